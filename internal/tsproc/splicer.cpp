#include "internal/tsproc/splicer.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace luram::tsproc {

namespace {

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

inline uint64_t Mix(uint64_t h, uint64_t w) { return std::rotl((h ^ w) * kMul, 31); }

// Little-endian, so that a word assembled from the bytes left over by one
// packet equals the word the next packet would have loaded.
inline uint64_t Load64(const uint8_t* b) {
  uint64_t w;
  std::memcpy(&w, b, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}
// A restamped timeline starts 40 ms after the last output PCR; 40 ms is also
// the PCR interval assumed before one was measured.
constexpr int64_t kStitchTicks = 1'080'000;
constexpr int64_t kMaxPCRStep = 13'500'000;       // 0.5 s
constexpr int64_t kMaxContentStep = 270'000'000;  // 10 s
// PCRs come at most 100 ms apart; a step beyond a second is the clock's.
constexpr int64_t kMaxArrivedStep = 27'000'000;
// A PCR this little behind the last one is a muxer's jitter or one stray
// value ahead, not a replay: dropping content up to a stray PCR would cost
// more than the small step back it leaves in the output.
constexpr int64_t kReplaySlack = 27'000'000;  // 1 s
constexpr int kMaxAlignTries = 500;
// A replay shows content that was written at its first whole PES; a step
// back whose first few are all new is a new timeline (an encoder restart).
constexpr int kStepBackTries = 8;
// Packets held behind a suspect PCR before it is taken without a second.
constexpr size_t kMaxSuspectBytes = 1 << 20;
constexpr size_t kMaxAlignBytes = 16 << 20;
constexpr int64_t kMaxAlignPTSSpan = 1'800'000;  // 20 s of 90 kHz ticks

}  // namespace

std::string_view String(SpliceKind k) {
  switch (k) {
    case SpliceKind::kFresh:
      return "fresh";
    case SpliceKind::kAligned:
      return "aligned";
    case SpliceKind::kNewTimeline:
      return "new_timeline";
    default:
      return "no_pcr";
  }
}

void PESHash::Word(uint64_t w) {
  h_[lane_] = Mix(h_[lane_], w);
  lane_ = (lane_ + 1) & 3;
}

void PESHash::Hash(const uint8_t* b, const uint8_t* end) {
  n_ += end - b;
  if (part_n_ > 0) {
    while (part_n_ < 8 && b < end) part_ |= uint64_t{*b++} << (8 * part_n_++);
    if (part_n_ < 8) return;
    Word(part_);
    part_ = 0;
    part_n_ = 0;
  }
  // The chains live in registers for the whole run of words, named from the
  // one the next word goes to; four independent chains, so that the
  // multiplications overlap. A payload is no multiple of 32 bytes, so the
  // run starts on any chain.
  if (const auto words = static_cast<size_t>(end - b) / 8; words > 0) {
    const int l0 = lane_, l1 = (lane_ + 1) & 3, l2 = (lane_ + 2) & 3, l3 = (lane_ + 3) & 3;
    uint64_t h0 = h_[l0], h1 = h_[l1], h2 = h_[l2], h3 = h_[l3];
    size_t left = words;
    for (; left >= 4; left -= 4, b += 32) {
      h0 = Mix(h0, Load64(b));
      h1 = Mix(h1, Load64(b + 8));
      h2 = Mix(h2, Load64(b + 16));
      h3 = Mix(h3, Load64(b + 24));
    }
    if (left >= 1) h0 = Mix(h0, Load64(b));
    if (left >= 2) h1 = Mix(h1, Load64(b + 8));
    if (left >= 3) h2 = Mix(h2, Load64(b + 16));
    b += 8 * left;
    h_[l0] = h0, h_[l1] = h1, h_[l2] = h2, h_[l3] = h3;
    lane_ = static_cast<int>((static_cast<size_t>(lane_) + words) & 3);
  }
  while (b < end) part_ |= uint64_t{*b++} << (8 * part_n_++);
}

void PESHash::Start(const uint8_t* p) {
  Reset();
  int s = PESPayloadStart(p);
  if (s < 0) return;
  active_ = true;
  PESTimes t = PESTimestamps(p);
  pts_ = t.pts;
  has_pts_ = t.has_pts;
  Hash(p + s, p + kPacketSize);
}

void PESHash::Add(const uint8_t* p) {
  if (!active_) return;
  int a = PayloadOffset(p);
  if (a >= 0) Hash(p + a, p + kPacketSize);
}

std::optional<PESHash::Result> PESHash::Finish() const {
  if (!active_ || !has_pts_ || n_ < 64) return std::nullopt;
  uint64_t lanes[4] = {h_[0], h_[1], h_[2], h_[3]};
  if (part_n_ > 0) lanes[lane_] = Mix(lanes[lane_], part_);
  uint64_t h = Mix(Mix(Mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
  // The length tells apart payloads that differ only by trailing zero bytes.
  h ^= static_cast<uint64_t>(n_);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return Result{h, pts_};
}

void ContentIndex::Add(uint64_t h, int64_t pts) {
  auto [it, inserted] = m_.try_emplace(h, Entry{pts, 0});
  if (!inserted && it->second.pts != pts) it->second.pts = -1;
  it->second.n++;
  if (fifo_.size() < kSize) {
    fifo_.push_back(h);
    return;
  }
  uint64_t old = fifo_[head_];
  fifo_[head_] = h;
  head_ = (head_ + 1) % kSize;
  auto o = m_.find(old);
  if (--o->second.n == 0) m_.erase(o);
}

const ContentIndex::Entry* ContentIndex::Lookup(uint64_t h) const {
  auto it = m_.find(h);
  return it == m_.end() ? nullptr : &it->second;
}

Splicer::Splicer(SplicerSettings settings) : settings_(std::move(settings)) {
  std::memset(out_cc_, -1, sizeof out_cc_);
}

std::vector<uint8_t> Splicer::Feed(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  Feed(b, out);
  return out;
}

void Splicer::Feed(std::span<const uint8_t> b, std::vector<uint8_t>& out) {
  out.reserve(out.size() + pending_out_.size() + reader_.Held() + b.size());
  out.insert(out.end(), pending_out_.begin(), pending_out_.end());
  pending_out_.clear();
  out_ = &out;
  reader_.Feed(b, [this](const uint8_t* p) { Process(p); });
  out_ = nullptr;
}

std::span<const uint8_t> Splicer::FeedInPlace(std::span<uint8_t> b) {
  // The held bytes are at the front of b: the walk starts afresh there.
  reader_.Reset();
  if (skipping_ || aligning_ || suspect_ || !pending_out_.empty()) {
    // Packets may be dropped or held back, and held ones come out later
    // all at once: the output can outgrow the input, so it goes apart.
    in_copy_.assign(b.begin(), b.end());
    spill_.clear();
    Feed(in_copy_, spill_);
    return spill_;
  }
  // Neither skipping nor aligning, every whole packet is emitted as it
  // comes and the write position never passes the read position.
  in_place_ = b.data();
  in_place_len_ = 0;
  reader_.Feed(b, [this](const uint8_t* p) { Process(p); });
  in_place_ = nullptr;
  return b.first(in_place_len_);
}

void Splicer::Reconnected() {
  // What a suspect PCR held back belongs to the connection that ended.
  FlushSuspect();
  // A period that the cut leaves open still ends in its one event, and what
  // it held back counts as dropped. A replay that never caught up claims no
  // hole: the period that finds the join measures it from the last emitted
  // PCR. An alignment cut short leaves the hole unknown.
  if (aligning_) {
    skipped_ += static_cast<int64_t>(align_buf_.size());
    skipping_ = false;
    Report({SpliceKind::kNewTimeline, -1, skipped_});
  } else if (skipping_) {
    skipping_ = false;
    Report({SpliceKind::kNoPCR, 0, skipped_});
  }
  reader_.Reset();
  skipped_ = 0;
  replay_known_ = false;
  check_content_ = false;
  // Only a stream that has shown a PCR can be spliced.
  skipping_ = have_in_;
  pending_ = SpliceKind::kFresh;
  in_stream_ = false;
  aligning_ = false;
  no_align_ = false;
  align_buf_.clear();
  align_pes_.Reset();
  // The PES cut by the reconnection is incomplete: it must not be indexed.
  emit_pes_.Reset();
}

void Splicer::Discontinuity() {
  FlushSuspect();
  reader_.Reset();
  announced_ = true;
}

void Splicer::ObservePSI(const uint8_t* p) {
  // The programme is the PAT's first: the PMTs of the others in a
  // multiplex name clocks of their own.
  if (!psi_.Observe(p).pmt || PID(p) != psi_.FirstPMTPID()) return;
  std::optional<PMTInfo> pmt = ParsePMT(p);
  if (!pmt) return;
  // A restreamer that fails over to a backup encoder moves the programme
  // to new PIDs: a PCR PID kept from the first would leave the clock
  // standing, and a skip waiting for it would wait for good.
  if (pmt->pcr_pid >= 0) pcr_pid_ = pmt->pcr_pid;
  if (pmt->content_pid >= 0 && pmt->content_pid != content_pid_) {
    const int tracked = TrackedPID();
    content_pid_ = pmt->content_pid;
    // A PES of the old PID is not continued by the new one's packets.
    if (TrackedPID() != tracked) {
      emit_pes_.Reset();
      align_pes_.Reset();
    }
  }
}

void Splicer::Process(const uint8_t* p) {
  ObservePSI(p);
  if (aligning_) {
    AlignFeed(p);
    return;
  }
  PCRValue pcr = PCR(p);
  if (pcr.present) {
    int pid = PID(p);
    if (pcr_pid_ < 0) {
      pcr_pid_ = pid;
    } else if (pid != pcr_pid_) {
      pcr.present = false;
    }
  }
  if (suspect_) {
    if (pcr.present) {
      ResolveSuspect(p, pcr.value);
    } else {
      suspect_buf_.insert(suspect_buf_.end(), p, p + kPacketSize);
      if (suspect_buf_.size() >= kMaxSuspectBytes) ResolveSuspect(nullptr, 0);
    }
    return;
  }
  if (pcr.present && !skipping_ && have_in_ && !InStream(p, pcr.value)) return;
  if (pcr.present) announced_ = false;
  if (pcr.present && skipping_) {
    int64_t d = SignedDelta(pcr.value - in_ticks_, kPCRWrap);
    const int64_t burst = settings_.burst_max;
    if (std::exchange(check_content_, false) && CanAlign()) {
      // Announced, a timeline is believed unless its first pictures were
      // written: it is restamped to run on at once when they are new.
      BeginAlign(p, pcr.value, kStepBackTries, true);
      return;
    }
    if (d > 0 && d <= burst) {
      EndSkip(pending_, GapFor(d));
    } else if (d <= 0 && d >= -burst) {
      // A step back is a replay only when its content was written: an
      // encoder that restarts on a clock near the old one sends new
      // content, which is kept.
      if (!replay_known_ && CanAlign()) {
        BeginAlign(p, pcr.value, kStepBackTries, true);
        return;
      }
      CountSkip();  // replayed content
      return;
    } else if (CanAlign()) {
      BeginAlign(p, pcr.value, kMaxAlignTries, false);
      return;
    } else {
      Stitch(pcr.value);
      EndSkip(SpliceKind::kNewTimeline, -1);
    }
  }
  if (skipping_) {
    CountSkip();
    return;
  }
  Emit(p, pcr);
}

bool Splicer::InStream(const uint8_t* p, int64_t pcr) {
  const int64_t d = SignedDelta(pcr - in_ticks_, kPCRWrap);
  if (d >= -kReplaySlack && d < kMaxArrivedStep) return true;
  const bool announced = announced_ || DiscontinuityIndicator(p);
  if (!announced && !std::exchange(trust_pcr_, false)) {
    // One PCR is not a timeline: a muxer's stray value would otherwise
    // become the reference, and the true clock after it a step back.
    suspect_ = true;
    suspect_pcr_ = pcr;
    suspect_buf_.assign(p, p + kPacketSize);
    return false;
  }
  if (announced) {
    // The source says its clock starts anew: whatever the step, what
    // follows is restamped to run on, unless it is content already
    // written (a loop that flags every pass), which is a replay.
    if (CanAlign()) {
      StartSkip();
      check_content_ = true;
      return true;
    }
    Stitch(pcr);
    Report({SpliceKind::kNewTimeline, -1, 0, true});
    return true;
  }
  if (d >= -kReplaySlack && d < kMaxContentStep) return true;
  if (d > 0 && d <= settings_.burst_max) {
    // The clock runs on past content that never came, or changed while
    // the bytes kept coming: the engine tells which by the time they took.
    Report({SpliceKind::kFresh, GapFor(d), 0, true});
    return true;
  }
  // A step back into what was written, or a jump beyond the window: the
  // rest of this connection is spliced as a new one would be.
  StartSkip();
  return true;
}

void Splicer::StartSkip() {
  skipping_ = true;
  skipped_ = 0;
  pending_ = SpliceKind::kFresh;
  in_stream_ = true;
  replay_known_ = false;
  // The PES running at the break may be cut by it: it is not indexed.
  emit_pes_.Reset();
}

void Splicer::FlushSuspect() {
  if (!suspect_) return;
  out_ = &pending_out_;
  ResolveSuspect(nullptr, 0);
  out_ = nullptr;
}

void Splicer::ResolveSuspect(const uint8_t* p, int64_t pcr) {
  suspect_ = false;
  std::vector<uint8_t> held;
  held.swap(suspect_buf_);
  const int64_t d = p ? SignedDelta(pcr - suspect_pcr_, kPCRWrap) : 0;
  if (d >= -kReplaySlack && d < kMaxArrivedStep) {
    trust_pcr_ = true;
  } else {
    // A stray: written where the clock around it runs.
    SetPCR(held.data(), Mod(in_ticks_ + (pcr_step_ > 0 ? pcr_step_ : kStitchTicks), kPCRWrap));
  }
  for (size_t i = 0; i + kPacketSize <= held.size(); i += kPacketSize) Process(held.data() + i);
  trust_pcr_ = false;
  if (p) Process(p);
  held.clear();
  if (suspect_buf_.empty()) suspect_buf_.swap(held);  // keeps the storage
}

void Splicer::Stitch(int64_t pcr) { offset_ = have_out_ ? Mod(out_ticks_ - pcr + kStitchTicks, kPCRWrap) : 0; }

double Splicer::GapFor(int64_t d) const {
  int64_t step = pcr_step_ < 1 ? kStitchTicks : pcr_step_;
  double gap = static_cast<double>(d - step) / kPCRHz;
  return gap < 0 ? 0 : gap;
}

void Splicer::CountSkip() {
  skipped_ += kPacketSize;
  if (skipped_ >= settings_.max_skip_bytes) {
    skipping_ = false;
    replay_known_ = false;
    have_in_ = false;
    // The PCR may have moved to another PID: the next one, wherever it is,
    // is followed and restamped like every other timestamp.
    pcr_pid_ = -1;
    Report({SpliceKind::kNoPCR, -1, skipped_});
  }
}

void Splicer::EndSkip(SpliceKind kind, double gap) {
  skipping_ = false;
  replay_known_ = false;
  Report({kind, gap, skipped_});
}

void Splicer::Report(SpliceEvent e) {
  e.in_stream = e.in_stream || in_stream_;
  if (settings_.on_splice) settings_.on_splice(e);
}

void Splicer::Emit(const uint8_t* p, PCRValue pcr) {
  if (pcr.present) {
    int64_t out_pcr = Mod(pcr.value + offset_, kPCRWrap);
    if (have_out_) {
      int64_t d = SignedDelta(out_pcr - out_ticks_, kPCRWrap);
      if (d > 0) {
        if (d < kMaxPCRStep) pcr_step_ = d;
        if (d < kMaxArrivedStep) arrived_ticks_ += d;
        if (d < kMaxContentStep) content_ticks_ += d;
      }
    }
    in_ticks_ = pcr.value;
    out_ticks_ = out_pcr;
    have_in_ = true;
    have_out_ = true;
  }

  uint8_t* c;
  if (in_place_) {
    c = in_place_ + in_place_len_;
    if (c != p) std::memmove(c, p, kPacketSize);
    in_place_len_ += kPacketSize;
  } else {
    size_t at = out_->size();
    out_->insert(out_->end(), p, p + kPacketSize);
    c = out_->data() + at;
  }
  const int pid = PID(c);

  if (offset_ != 0) {
    if (pcr.present) SetPCR(c, out_ticks_);
    if (pid != 0) ShiftPES(c, Mod(offset_, kPCRWrap) / 300);
  }

  // The remembered counters survive reconnections, so the output counters
  // run on across every splice.
  if (pid != kNullPID) {
    int8_t& last = out_cc_[pid];
    if (last < 0) {
      last = static_cast<int8_t>(CC(c));
    } else {
      int cc = HasPayload(c) ? (last + 1) & 0x0F : last;
      c[3] = static_cast<uint8_t>((c[3] & 0xF0) | cc);
      last = static_cast<int8_t>(cc);
    }
  }

  if (content_pid_ < 0 && IsVideoPESStart(c)) content_pid_ = pid;

  if (pid == TrackedPID()) {
    if (PUSI(c)) {
      // The copy is already shifted: the index holds output PTS.
      if (auto r = emit_pes_.Finish()) index_.Add(r->hash, r->pts);
      emit_pes_.Start(c);
    } else {
      emit_pes_.Add(c);
    }
  }
}

void Splicer::BeginAlign(const uint8_t* p, int64_t pcr, int max_tries, bool replay) {
  aligning_ = true;
  align_max_tries_ = max_tries;
  align_replay_ = replay;
  align_buf_.clear();
  align_pes_.Reset();
  align_tries_ = 0;
  align_first_pcr_ = pcr;
  align_have_pts_ = false;
  AlignFeed(p);
}

void Splicer::AlignFeed(const uint8_t* p) {
  align_buf_.insert(align_buf_.end(), p, p + kPacketSize);
  if (PID(p) == TrackedPID()) {
    if (PUSI(p)) {
      if (auto r = align_pes_.Finish()) {
        const ContentIndex::Entry* e = index_.Lookup(r->hash);
        if (e && align_replay_) {
          // A step back onto content that was written: a replay, dropped
          // up to the last output on the clock it came with. Where else
          // the content was written (a still, the same clip aired twice)
          // does not matter.
          replay_known_ = true;
          FlushAlign();
          return;
        }
        if (e && e->pts >= 0) {
          AlignHit(e->pts, r->pts);
          return;
        }
        ++align_tries_;
        if (!align_have_pts_) {
          align_first_pts_ = r->pts;
          align_have_pts_ = true;
        } else if (std::llabs(SignedDelta(r->pts - align_first_pts_, kPTSWrap)) > kMaxAlignPTSSpan) {
          AlignMiss();
          return;
        }
      }
      align_pes_.Start(p);
    } else {
      align_pes_.Add(p);
    }
  }
  if (align_tries_ >= align_max_tries_ || align_buf_.size() >= kMaxAlignBytes) AlignMiss();
}

void Splicer::AlignHit(int64_t index_pts, int64_t pts) {
  offset_ = Mod(index_pts - pts, kPTSWrap) * 300;
  pending_ = SpliceKind::kAligned;
  // The input PCR that corresponds to the last output PCR: what the held
  // packets replay up to it is dropped, the first PCR beyond it ends the skip.
  in_ticks_ = Mod(out_ticks_ - offset_, kPCRWrap);
  have_in_ = true;
  FlushAlign();
}

void Splicer::AlignMiss() {
  Stitch(align_first_pcr_);
  // The held packets run on from their own first PCR, not from the last
  // one taken before the jump.
  in_ticks_ = align_first_pcr_;
  skipping_ = false;
  Report({SpliceKind::kNewTimeline, -1, skipped_});
  FlushAlign();
}

void Splicer::FlushAlign() {
  std::vector<uint8_t> held;
  held.swap(align_buf_);
  aligning_ = false;
  // A further jump among the held packets is restamped, not aligned again.
  no_align_ = true;
  for (size_t i = 0; i + kPacketSize <= held.size(); i += kPacketSize) Process(held.data() + i);
  no_align_ = false;
  held.clear();
  align_buf_.swap(held);  // keeps the storage for the next alignment
}

}  // namespace luram::tsproc
