// The splicer turns the successive connections of one ingest into one
// continuous transport stream. After a reconnection it drops replayed
// content, finds the join point of a restarted encoder by the content of the
// PES packets it has already emitted, restamps PCR, PTS and DTS so that time
// runs on without a jump, and renumbers continuity counters so that players
// see no discontinuity. Every reconnection ends in one SpliceEvent.
//
// One connection gets the same treatment where its clock breaks: a step
// back is a replay, dropped, only when its content was written; new
// content on any clock (an encoder restart, announced or not) is a new
// timeline, restamped to run on; a forward step too long to be content
// is told for the engine to judge by the time its bytes took. One PCR off
// its neighbours breaks nothing until the next confirms it. Each ends in
// one SpliceEvent marked in_stream.
//
// The programme is the first the PAT lists; its clock and picture are on
// the PIDs its latest PMT names.
//
// Thread-safety: none. A splicer belongs to its engine's run task; OnSplice
// is called synchronously from Feed on that task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/tsproc/packet.h"
#include "internal/tsproc/psi.h"

namespace luram::tsproc {

// A content fingerprint of one PES: a streaming hash over its payload bytes,
// taken eight at a time in four interleaved chains, that depends only on the
// bytes and not on how the packets cut them. It lives only as long as the
// process.
class PESHash {
 public:
  struct Result {
    uint64_t hash;
    int64_t pts;
  };

  // Starts over on p; becomes active when p starts a PES.
  void Start(const uint8_t* p);
  // Continues over the payload of a further packet of the same PES.
  void Add(const uint8_t* p);
  // The fingerprint, when the PES had a PTS and at least 64 payload bytes.
  std::optional<Result> Finish() const;
  void Reset() { *this = PESHash(); }

 private:
  static constexpr uint64_t kSeed = 14695981039346656037ull;
  void Hash(const uint8_t* b, const uint8_t* end);
  // Word k of the payload goes to chain k mod 4.
  void Word(uint64_t w);

  bool active_ = false;
  uint64_t h_[4] = {kSeed, kSeed + 1, kSeed + 2, kSeed + 3};
  int lane_ = 0;
  uint64_t part_ = 0;  // the bytes of an unfinished word, first byte lowest
  int part_n_ = 0;
  int64_t pts_ = 0;
  bool has_pts_ = false;
  int64_t n_ = 0;
};

// What the splicer has emitted, by content: the output PTS of each of the
// last kSize PES fingerprints.
class ContentIndex {
 public:
  static constexpr size_t kSize = 8192;

  // A fingerprint seen with two different PTS values (a still picture)
  // keeps pts -1 and is useless for alignment.
  struct Entry {
    int64_t pts;
    int n;
  };

  void Add(uint64_t h, int64_t pts);
  const Entry* Lookup(uint64_t h) const;
  size_t Len() const { return m_.size(); }

 private:
  std::unordered_map<uint64_t, Entry> m_;
  std::vector<uint64_t> fifo_;
  size_t head_ = 0;
};

enum class SpliceKind : int { kFresh = 0, kAligned = 1, kNewTimeline = 2, kNoPCR = 3 };
// "fresh", "aligned", "new_timeline" or "no_pcr" (any other value too).
std::string_view String(SpliceKind k);

struct SpliceEvent {
  SpliceKind kind = SpliceKind::kFresh;
  double gap_seconds = -1;  // negative when the splicer cannot tell
  int64_t dropped_bytes = 0;
  // The clock broke inside one connection rather than at a reconnection.
  bool in_stream = false;
};

// 48 MiB of input without a usable PCR ends a skip; a PCR up to 120 s from
// the last one is the same timeline.
inline constexpr int64_t kDefaultMaxSkipBytes = 48 << 20;
inline constexpr int64_t kDefaultBurstMax = 120 * kPCRHz;

struct SplicerSettings {
  std::function<void(const SpliceEvent&)> on_splice;  // may be empty
  int64_t max_skip_bytes = kDefaultMaxSkipBytes;
  int64_t burst_max = kDefaultBurstMax;  // 27 MHz ticks
};

class Splicer {
 public:
  explicit Splicer(SplicerSettings settings = {});

  // Takes the next bytes read from the current connection (b may be reused
  // by the caller at once) and returns a new buffer of whole output packets,
  // possibly empty.
  std::vector<uint8_t> Feed(std::span<const uint8_t> b);
  // The same, appending the output packets to out.
  void Feed(std::span<const uint8_t> b, std::vector<uint8_t>& out);
  // The same without a copy: b holds Held() followed by the next read, and
  // the output packets are written over it, from its start. The returned
  // bytes are the output: the front of b, or, while a reconnection is being
  // spliced, the splicer's own buffer (valid until the next call). Not to be
  // mixed with Feed on one connection.
  std::span<const uint8_t> FeedInPlace(std::span<uint8_t> b);
  // The start of a packet cut by the end of the last read, which the next
  // FeedInPlace must be given first.
  std::span<const uint8_t> Held() const { return reader_.HeldBytes(); }

  // A new connection starts; call before feeding its first byte (not for the
  // first connection).
  void Reconnected();
  // The source announces that what it sends next is a new timeline (an HLS
  // discontinuity): its first PCR is restamped to follow the last output,
  // unless its clock runs on from the last one anyway or its first pictures
  // were already written (then it is a replay). Call before feeding its
  // first byte; the packet cut before it is dropped.
  void Discontinuity();

  // The content time emitted so far (the sum of PCR steps below 10 s).
  double ContentSeconds() const { return static_cast<double>(content_ticks_) / kPCRHz; }
  // The content time that arrived: the sum of the PCR's small steps, so a
  // step of the clock counts for nothing. A stream whose clock steps while
  // its bytes keep real-time pace arrives at real time; one that skips
  // ahead after a pause has the pause missing.
  double ArrivedSeconds() const { return static_cast<double>(arrived_ticks_) / kPCRHz; }
  // Whether input is being dropped or held back to find a join: content
  // that arrives meanwhile is not new.
  bool Splicing() const { return skipping_ || aligning_ || suspect_; }

  SplicerSettings& settings() { return settings_; }

 private:
  void Process(const uint8_t* p);
  // Follows the program's current PMT: the clock and the picture are on
  // the PIDs the latest one names.
  void ObservePSI(const uint8_t* p);
  // Checks a PCR of the running connection against the last one taken:
  // reports a hole or a restamp, or starts a skip as after a reconnection.
  // False when it holds the packet back: one PCR off the clock is not
  // taken before the next one confirms it.
  bool InStream(const uint8_t* p, int64_t pcr);
  // The PCR after a suspect one: the held packets go on, with the suspect
  // PCR taken when p confirms it, or written where the clock runs when it
  // was a stray. p == nullptr: nothing came to confirm it.
  void ResolveSuspect(const uint8_t* p, int64_t pcr);
  // The same between reads (a cut, an announced timeline): what it lets
  // go comes first out of the next Feed.
  void FlushSuspect();
  // Drops input from here on as after a reconnection, inside this one.
  void StartSkip();
  bool CanAlign() const { return !no_align_ && have_out_ && index_.Len() > 0 && TrackedPID() >= 0; }
  // Restamps so that pcr is written 40 ms after the last output PCR.
  void Stitch(int64_t pcr);
  void Emit(const uint8_t* p, PCRValue pcr);
  void CountSkip();
  void EndSkip(SpliceKind kind, double gap);
  double GapFor(int64_t d) const;
  int TrackedPID() const { return content_pid_ >= 0 ? content_pid_ : pcr_pid_; }
  // max_tries: PES without a hit before the content counts as new. With
  // replay, a step back on the clock: any PES that was written makes it a
  // replay on that clock, whatever place the index knows for it.
  void BeginAlign(const uint8_t* p, int64_t pcr, int max_tries, bool replay);
  void AlignFeed(const uint8_t* p);
  void AlignHit(int64_t index_pts, int64_t pts);
  void AlignMiss();
  void FlushAlign();
  void Report(SpliceEvent e);

  SplicerSettings settings_;
  PacketReader reader_;
  std::vector<uint8_t>* out_ = nullptr;  // the buffer of the running Feed
  uint8_t* in_place_ = nullptr;          // the buffer of the running FeedInPlace
  size_t in_place_len_ = 0;              // output bytes written over it
  std::vector<uint8_t> in_copy_;         // FeedInPlace's input while splicing
  std::vector<uint8_t> spill_;           // FeedInPlace's output while splicing

  bool have_in_ = false;
  int64_t in_ticks_ = 0;
  bool have_out_ = false;
  int64_t out_ticks_ = 0;
  int64_t offset_ = 0;  // 27 MHz ticks added to every input PCR

  bool skipping_ = false;
  int64_t skipped_ = 0;
  SpliceKind pending_ = SpliceKind::kFresh;
  bool in_stream_ = false;  // the running skip began inside a connection
  bool announced_ = false;  // the next PCR starts an announced timeline
  // The content of the running skip was found among what was emitted: a
  // replay, dropped up to the last output without looking again.
  bool replay_known_ = false;
  // The running skip follows an announced timeline: its content is looked
  // up whatever its clock says.
  bool check_content_ = false;
  // A PCR off the clock of the one before, and the packets since, held
  // until the next PCR tells a jump from a stray.
  bool suspect_ = false;
  int64_t suspect_pcr_ = 0;
  std::vector<uint8_t> suspect_buf_;
  bool trust_pcr_ = false;            // the next PCR off the clock is a confirmed jump
  std::vector<uint8_t> pending_out_;  // output made between two Feeds

  int8_t out_cc_[8192];
  PSITracker psi_;
  int pcr_pid_ = -1;
  int content_pid_ = -1;
  int64_t pcr_step_ = 0;
  int64_t content_ticks_ = 0;
  int64_t arrived_ticks_ = 0;

  PESHash emit_pes_;
  ContentIndex index_;

  bool aligning_ = false;
  bool no_align_ = false;
  std::vector<uint8_t> align_buf_;
  PESHash align_pes_;
  int align_tries_ = 0;
  int align_max_tries_ = 0;
  bool align_replay_ = false;  // looking for a replay (a step back)
  int64_t align_first_pcr_ = 0;
  int64_t align_first_pts_ = 0;
  bool align_have_pts_ = false;
};

}  // namespace luram::tsproc
