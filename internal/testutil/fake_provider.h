// A fake IPTV provider of our own on loopback, for tests of the ingest: it
// serves transport streams the way providers do (connections that are cut,
// go silent, loop the same content or are refused), live HLS playlists
// over ffmpeg-made segments (a sliding window that advances in real time,
// segments that fail, variants in a master playlist), and an Xtream-style
// account (player_api.php and the live stream paths, which check the
// credentials the way the client escaped them).
//
// Thread-safety: routes are set up before the client starts; Hits and
// Requests may be read from any task. The destructor stops every connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/testutil/ffmpeg.h"
#include "internal/testutil/http_server.h"

namespace luram::testutil {

// How one connection to a stream is answered.
struct StreamPlan {
  int status = 200;              // another status: that answer with a short text body
  std::vector<uint8_t> bytes{};  // the body, sent in chunks
  // Send the bytes again and again until the client goes, each pass with its
  // clock (PCR, PTS, DTS) running on from the pass before, as a live
  // channel's would; with frozen, the very same bytes each time, as a source
  // frozen at the provider sends them.
  bool loop = false;
  bool frozen = false;
  bool hold = false;  // then stay silent until the client goes
  size_t chunk = 16 * 1024;
  base::Duration pace{};  // pause between chunks
};

// Segments that ffmpeg cut from one clip.
struct HLSClip {
  std::vector<std::vector<uint8_t>> segments;
  std::vector<double> durations;  // seconds, from ffmpeg's playlist
};
// An H.264 + AAC clip cut into HLS segments of about seg_seconds (the clip's
// GOP decides the cuts); empty on failure.
HLSClip MakeHLSClip(const std::string& dir, const ClipOptions& o, double seg_seconds);

struct LiveOptions {
  size_t window = 5;                                        // segments listed at once
  size_t start = 5;                                         // segments already out at the first request
  base::Duration advance = std::chrono::milliseconds(200);  // real time per new segment
  double target = 1;                                        // EXT-X-TARGETDURATION
  bool end_list = false;                                    // the whole clip at once, with the end marker
  std::set<int64_t> missing{};                              // sequence numbers answered 404
  base::Duration segment_delay{};                           // before each segment's answer
};

// An Xtream-style account. player_api.php with these credentials gets the
// answers in turn (the last one repeats); with others the provider's own
// verdict, {"user_info":{"auth":0}}. The live path of a stream id,
// "/live/<username>/<password>/<id>.ts", gets its answers in turn (a
// redirect to a CDN, a refusal); with other credentials 401, for an unknown
// id 404.
struct XtreamAccount {
  std::string username;
  std::string password;
  std::vector<Reply> api{};
  std::map<std::string, std::vector<Reply>> live{};
};

// player_api.php answers: a 200 with this JSON text, and the block page of a
// Cloudflare challenge (status 403, the markers the provider layer knows).
Reply UserInfoReply(std::string json);
Reply CloudflareBlockReply();

class FakeProvider {
 public:
  explicit FakeProvider(HTTPServerOptions options = {});
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::string URL(const std::string& path) const { return server_->URL(path); }
  std::string HostPort() const { return server_->HostPort(); }

  // A plain stream at path: connection n gets plans[n], the last one repeats.
  void Stream(const std::string& path, std::vector<StreamPlan> plans);
  // A live media playlist at path (ending in ".m3u8"); its segments are
  // served beside it as "<path>.<seq>.ts". The window advances from the first
  // request on, and stops at the end of the clip.
  void Live(const std::string& path, HLSClip clip, LiveOptions o = {});
  // A master playlist at path listing (bandwidth, media playlist path).
  void Master(const std::string& path, const std::vector<std::pair<int64_t, std::string>>& variants);
  // Any answer of the test's own.
  void Handle(const std::string& path, Handler h);
  // Serves the Xtream account (one per provider).
  void Xtream(XtreamAccount account);

  // Requests to player_api.php and to the live path of a stream id, with
  // the right credentials or not.
  int PlayerAPIHits() const;
  int LiveHits(const std::string& stream_id) const;

  // Requests seen for a path (query excluded).
  int Hits(const std::string& path) const;
  std::vector<SeenRequest> Requests() const { return server_->Requests(); }

 private:
  struct LiveState {
    HLSClip clip;
    LiveOptions o;
    bool started = false;
    std::chrono::steady_clock::time_point first{};
  };
  Reply Answer(const SeenRequest& r);
  std::optional<Reply> AnswerXtream(const std::string& path, const std::string& query);
  Reply Play(const StreamPlan& p);
  std::string Playlist(const std::string& path, LiveState& s);

  base::Event release_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<StreamPlan>> streams_;
  std::map<std::string, LiveState> live_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> hits_;
  std::optional<XtreamAccount> xtream_;
  int api_hits_ = 0;
  std::map<std::string, int> live_hits_;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace luram::testutil
