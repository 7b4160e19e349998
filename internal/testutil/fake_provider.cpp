/*
 * Plays an IPTV provider over a local HTTP server whose handler is Answer. Answer counts the
 * request under its path, then tries a fixed order: the account, a handler, a stream, a live
 * playlist, a live segment, and last a 404. Routes, counters and live windows share mu_, which
 * Answer takes and AnswerXtream and Playlist rely on. Stream bodies do without that lock: Play
 * only builds a function, which works on its own copy of the plan and ends when release_ closes.
 */
#include "internal/testutil/fake_provider.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/url_escape.h"
#include "internal/tsproc/packet.h"

namespace luram::testutil {

// With -hls_list_size 0 ffmpeg keeps every segment in index.m3u8, so reading that one file finds
// the whole clip. segments and durations grow together, which Playlist needs as it indexes both
// with one number.
HLSClip MakeHLSClip(const std::string& dir, const ClipOptions& o, double seg_seconds) {
  std::string args = fmt::format(
      "-f lavfi -i {}=size={}:rate={}:duration={} -f lavfi -i sine=frequency={}:duration={} "
      "-c:v libx264 -preset ultrafast -tune zerolatency -g {} -pix_fmt yuv420p -c:a aac -b:a 64k "
      "-f hls -hls_time {} -hls_list_size 0 -hls_segment_filename {}/seg%03d.ts {}/index.m3u8",
      o.source, o.size, o.fps, o.seconds, o.tone_hz, o.seconds, o.gop, seg_seconds, dir, dir);
  HLSClip clip;
  if (!RunFFmpeg(args)) return clip;
  std::istringstream index(ReadFile(dir + "/index.m3u8"));
  double dur = 0;
  for (std::string line; std::getline(index, line);) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      // Kept for the segment name, which follows on a later line. stod stops at the comma:
      // "#EXTINF:1.000000," gives 1.
      dur = std::stod(line.substr(8));
    } else if (!line.empty() && line[0] != '#') {
      std::string data = ReadFile(dir + "/" + line);
      clip.segments.emplace_back(data.begin(), data.end());
      clip.durations.push_back(dur);
    }
  }
  return clip;
}

namespace {

std::map<std::string, std::string> QueryValues(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) out[Unescape(pair.substr(0, eq), true)] = Unescape(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// n counts from 0: with two replies, n = 0, 1, 2 picks the first, the second, the second. replies
// must not be empty, or size() - 1 wraps; AnswerXtream checks that before each call.
const Reply& InTurn(const std::vector<Reply>& replies, int n) {
  return replies[std::min(static_cast<size_t>(n), replies.size() - 1)];
}

}  // namespace

Reply UserInfoReply(std::string json) {
  Reply r = TextReply(200, "OK", std::move(json));
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

Reply CloudflareBlockReply() {
  Reply r = TextReply(403, "Forbidden", "<html><title>Attention Required! | Cloudflare</title>error code: 1005</html>");
  r.headers.push_back({"Server", "cloudflare"});
  r.headers.push_back({"CF-RAY", "8a1b2c3d4e5f-AMS"});
  return r;
}

FakeProvider::FakeProvider(HTTPServerOptions options) {
  server_ = std::make_unique<HTTPServer>([this](const SeenRequest& r) { return Answer(r); }, std::move(options));
}

// release_ closes before Stop, so that a body pausing or holding in Play wakes and returns instead
// of sitting out its wait.
FakeProvider::~FakeProvider() {
  release_.Close();
  server_->Stop();
}

void FakeProvider::Stream(const std::string& path, std::vector<StreamPlan> plans) {
  std::scoped_lock lock(mu_);
  streams_[path] = std::move(plans);
}

void FakeProvider::Live(const std::string& path, HLSClip clip, LiveOptions o) {
  std::scoped_lock lock(mu_);
  live_[path] = LiveState{std::move(clip), std::move(o)};
}

void FakeProvider::Master(const std::string& path, const std::vector<std::pair<int64_t, std::string>>& variants) {
  std::string text = "#EXTM3U\n";
  for (const auto& [bw, media] : variants) {
    text += fmt::format("#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH={},RESOLUTION=160x90\n{}\n", bw, media);
  }
  Handle(path, [text](const SeenRequest&) { return TextReply(200, "OK", text); });
}

void FakeProvider::Handle(const std::string& path, Handler h) {
  std::scoped_lock lock(mu_);
  handlers_[path] = std::move(h);
}

void FakeProvider::Xtream(XtreamAccount account) {
  std::scoped_lock lock(mu_);
  xtream_ = std::move(account);
}

int FakeProvider::PlayerAPIHits() const {
  std::scoped_lock lock(mu_);
  return api_hits_;
}

int FakeProvider::LiveHits(const std::string& stream_id) const {
  std::scoped_lock lock(mu_);
  auto it = live_hits_.find(stream_id);
  return it == live_hits_.end() ? 0 : it->second;
}

// Under mu_.
std::optional<Reply> FakeProvider::AnswerXtream(const std::string& path, const std::string& query) {
  if (!xtream_) return std::nullopt;
  const XtreamAccount& a = *xtream_;
  if (path == "/player_api.php") {
    // Counted before the credentials are checked, so a refused request uses up a turn too: after
    // one wrong password, the first good request gets the second answer if there is one.
    int n = api_hits_++;
    auto q = QueryValues(query);
    if (q["username"] != a.username || q["password"] != a.password || a.api.empty()) {
      return UserInfoReply(R"({"user_info":{"auth":0}})");
    }
    return InTurn(a.api, n);
  }
  if (!path.starts_with("/live/")) return std::nullopt;
  std::vector<std::string> segs;
  // 6 is the length of "/live/". The path is split before it is unescaped, so an escaped slash
  // stays inside its part: "/live/u/a%2Fb/7.ts" gives "u", "a/b" and "7.ts".
  for (size_t at = 6; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    segs.push_back(Unescape(std::string_view(path).substr(at, slash - at), false));
    at = slash + 1;
  }
  if (segs.size() != 3 || !segs[2].ends_with(".ts")) return TextReply(404, "Not Found", "no such stream");
  std::string id = segs[2].substr(0, segs[2].size() - 3);
  int n = live_hits_[id]++;
  if (segs[0] != a.username || segs[1] != a.password) return TextReply(401, "Unauthorized", "bad credentials");
  auto it = a.live.find(id);
  if (it == a.live.end() || it->second.empty()) return TextReply(404, "Not Found", "no such stream");
  return InTurn(it->second, n);
}

int FakeProvider::Hits(const std::string& path) const {
  std::scoped_lock lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

namespace {

// How long one pass of ts lasts on its clock: from its first PCR to its
// last, and one PCR interval more. 0 without two PCRs.
int64_t ClockSpan(const std::vector<uint8_t>& ts) {
  std::vector<int64_t> pcrs;
  for (size_t i = 0; i + tsproc::kPacketSize <= ts.size(); i += tsproc::kPacketSize) {
    if (tsproc::PCRValue v = tsproc::PCR(ts.data() + i); v.present) pcrs.push_back(v.value);
  }
  if (pcrs.size() < 2) return 0;
  // The last interval stands for the gap up to the next pass: PCRs 0, 10 and 20 give 20 + 10 = 30,
  // so the second pass starts at 30.
  return pcrs.back() - pcrs.front() + (pcrs.back() - pcrs[pcrs.size() - 2]);
}

// ts with every PCR moved by d (27 MHz) and every PTS and DTS by d / 300.
std::vector<uint8_t> Restamped(const std::vector<uint8_t>& ts, int64_t d) {
  std::vector<uint8_t> out = ts;
  for (size_t i = 0; i + tsproc::kPacketSize <= out.size(); i += tsproc::kPacketSize) {
    uint8_t* pkt = out.data() + i;
    if (pkt[0] != tsproc::kSyncByte) continue;
    if (tsproc::PCRValue v = tsproc::PCR(pkt); v.present) tsproc::SetPCR(pkt, v.value + d);
    // PID 0 carries the program association table, not PES. PTS and DTS tick at 90 kHz and the PCR
    // at 27 MHz, so d = 27,000,000 (one second) shifts them by 90,000.
    if (tsproc::PID(pkt) != 0) tsproc::ShiftPES(pkt, tsproc::Mod(d, tsproc::kPCRWrap) / 300);
  }
  return out;
}

}  // namespace

Reply FakeProvider::Play(const StreamPlan& p) {
  if (p.status != 200) return TextReply(p.status, "Refused", "refused");
  Reply r;
  r.headers.push_back({"Content-Type", "video/mp2t"});
  // p is copied because the plan in streams_ may be replaced while the body is still being sent. A
  // false from write means the client is gone and ends the body.
  r.stream = [this, p](const BodyWriter& write) {
    const int64_t span = p.loop && !p.frozen ? ClockSpan(p.bytes) : 0;
    std::vector<uint8_t> pass = p.bytes;
    for (int64_t k = 1;; k++) {
      for (size_t i = 0; i < pass.size(); i += p.chunk) {
        size_t n = std::min(p.chunk, pass.size() - i);
        if (!write(std::string_view(reinterpret_cast<const char*>(pass.data()) + i, n))) return;
        if (p.pace > base::Duration::zero() && release_.Wait(base::Context(), p.pace)) return;
      }
      if (!p.loop || p.bytes.empty()) break;
      // Made from the original bytes, not from the pass before, so what the division by 300 drops
      // does not add up. With span 30, the second and third passes move by 30 and 60.
      if (span > 0) pass = Restamped(p.bytes, k * span);
    }
    // Silent: the client's stall timer has to notice.
    while (p.hold && write("") && !release_.Wait(base::Context(), std::chrono::milliseconds(20))) {
    }
  };
  return r;
}

// Needs mu_ held, as it changes s. With window and start 5, advance 200 ms and 20 segments, 1.1 s
// after the first request gives 5 steps: out = 10, from = 5, and segments 5 to 9 are listed. A
// zero advance keeps the window at start.
std::string FakeProvider::Playlist(const std::string& path, LiveState& s) {
  auto now = std::chrono::steady_clock::now();
  if (!s.started) {
    s.started = true;
    s.first = now;
  }
  size_t total = s.clip.segments.size();
  size_t out = total;
  if (!s.o.end_list) {
    auto steps = s.o.advance > base::Duration::zero() ? (now - s.first) / s.o.advance : 0;
    out = std::min(total, s.o.start + static_cast<size_t>(steps));
  }
  size_t from = s.o.end_list || out <= s.o.window ? 0 : out - s.o.window;
  // Only the last part of the path is used, so the client resolves "live.m3u8.5.ts" beside the
  // playlist, and Answer can take the name apart again.
  std::string name = path.substr(path.rfind('/') + 1);
  std::string text =
      fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n", s.o.target, from);
  for (size_t i = from; i < out; i++) {
    text += fmt::format("#EXTINF:{:.3f},\n{}.{}.ts\n", s.clip.durations[i], name, i);
  }
  if (s.o.end_list) text += "#EXT-X-ENDLIST\n";
  return text;
}

Reply FakeProvider::Answer(const SeenRequest& r) {
  size_t q = r.target.find('?');
  std::string path = r.target.substr(0, q);
  std::unique_lock lock(mu_);
  hits_[path]++;
  // Goes first, so once an account is set every path under "/live/" is answered here, and a route
  // of another kind set there is not reached.
  if (auto x = AnswerXtream(path, q == std::string::npos ? "" : r.target.substr(q + 1))) return *x;
  if (auto h = handlers_.find(path); h != handlers_.end()) {
    // The handler is copied and mu_ released before the call, so that it may itself use methods
    // that lock mu_, such as Hits or Handle.
    Handler handler = h->second;
    lock.unlock();
    return handler(r);
  }
  if (auto s = streams_.find(path); s != streams_.end() && !s->second.empty()) {
    size_t n = static_cast<size_t>(hits_[path] - 1);
    return Play(s->second[std::min(n, s->second.size() - 1)]);
  }
  if (auto l = live_.find(path); l != live_.end()) {
    Reply reply = TextReply(200, "OK", Playlist(path, l->second));
    reply.headers.push_back({"Content-Type", "application/vnd.apple.mpegurl"});
    return reply;
  }
  // A segment: "<playlist path>.<seq>.ts".
  if (path.ends_with(".ts")) {
    std::string stem = path.substr(0, path.size() - 3);
    size_t dot = stem.rfind('.');
    if (dot != std::string::npos) {
      auto l = live_.find(stem.substr(0, dot));
      if (l != live_.end()) {
        int64_t seq = std::stoll(stem.substr(dot + 1));
        const LiveState& s = l->second;
        // The window is not looked at: a segment that has slid out, or is not listed yet, is still
        // served unless it is in missing or outside the clip.
        if (s.o.missing.count(seq) || seq < 0 || static_cast<size_t>(seq) >= s.clip.segments.size()) {
          return TextReply(404, "Not Found", "gone");
        }
        const auto& seg = s.clip.segments[static_cast<size_t>(seq)];
        Reply reply = TextReply(200, "OK", std::string(seg.begin(), seg.end()));
        reply.headers.push_back({"Content-Type", "video/mp2t"});
        reply.delay = s.o.segment_delay;
        return reply;
      }
    }
  }
  return TextReply(404, "Not Found", "no such stream");
}

}  // namespace luram::testutil
