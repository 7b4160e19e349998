// A fake Stalker-middleware portal of our own on loopback, for tests of the
// Stalker source. It answers the box's API requests (handshake with a new
// token each time, get_profile, get_modules, get_events, create_link, log)
// on one endpoint path and 404 on every other path, serves play requests on
// paths of the test's choosing, and checks every request against the box's
// query and header tables: what breaks them is kept as a problem text. Each
// request is logged with its arrival time. Scripted answers replace the
// default one for the next request of an action.
//
// Thread-safety: set-up calls may come before or while the client runs;
// every method may be called from any task. The destructor stops every
// connection.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testutil/http_server.h"

namespace luram::testutil {

struct PortalOptions {
  std::string endpoint{"/stalker_portal/server/load.php"};  // the path that answers
  std::string mac{"00:1A:79:12:34:56"};
  std::string stb_type{"MAG250"};
  std::string timezone{"Europe/Paris"};
  // The path of the Referer every API request must carry, on the fake's
  // own URL.
  std::string referer_path{"/c/"};
  // JSON texts of the get_profile answer's members; "" leaves one out.
  std::string watchdog_timeout{};
  std::string profile_status{"0"};
};

struct PortalRequest {
  std::chrono::steady_clock::time_point at;
  std::string path;
  std::string action;                        // "handshake", "get_profile", ...; "play" for a play request
  std::map<std::string, std::string> query;  // decoded
  SeenRequest seen;
  // The Authorization header's token ("" without one).
  std::string Bearer() const;
};

class FakePortal {
 public:
  explicit FakePortal(PortalOptions o = {});
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  std::string URL(const std::string& path) const { return server_->URL(path); }
  std::string HostPort() const { return server_->HostPort(); }
  const PortalOptions& options() const { return o_; }

  // A 200 answer {"js": js} (js a JSON text).
  static Reply JS(const std::string& js);

  // The next request of action gets r instead of the default answer.
  void Queue(const std::string& action, Reply r);
  // The next handshake answers with this JSON value as its token; text is
  // the token as the box must send it back.
  void QueueToken(const std::string& json_value, const std::string& text);
  // The "cmd" of create_link answers, one per request; the last repeats.
  // Default: "ffmpeg " + URL("/play/1.ts").
  void Links(std::vector<std::string> cmds);
  // Play requests to path.
  void Play(const std::string& path, Handler h);

  std::vector<PortalRequest> Log() const;
  // The requests that broke the tables, one text each.
  std::vector<std::string> Problems() const;
  // Every token handed out, in order.
  std::vector<std::string> Tokens() const;
  int Count(const std::string& action) const;

 private:
  Reply Answer(const SeenRequest& r);
  Reply Api(PortalRequest& req, std::vector<std::string>& problems);
  void CheckApi(const PortalRequest& req, std::vector<std::string>& problems) const;

  const PortalOptions o_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::deque<std::pair<std::string, std::string>> queued_tokens_;
  std::vector<std::string> links_;
  size_t link_n_ = 0;
  std::map<std::string, Handler> play_;
  std::vector<PortalRequest> log_;
  std::vector<std::string> problems_;
  std::vector<std::string> tokens_;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace luram::testutil
