// The relay's plain HTTP endpoints, apart from the wire: the signed push
// and web-announce requests of servers, the page listing that the browser
// page polls, and the page's own files. The event loops read a request
// whole, hand it here and write the buffered answer back.
//
// Thread-safety: an Endpoints may serve any number of requests at once; a
// request and its writer belong to one caller.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/httpx/handler.h"
#include "internal/relay/options.h"

namespace luram::relay {

class APNs;
class Directory;

// A request whose body was read whole before it is served.
class BufferedRequest final : public httpx::ServerRequest {
 public:
  BufferedRequest(Init init, std::string body);

 protected:
  base::Result<size_t> ReadBodyRaw(char* buf, size_t n) override;

 private:
  std::string body_;
  size_t pos_ = 0;
};

// An answer kept in memory until the event loop writes it.
class BufferedWriter final : public httpx::ResponseWriter {
 public:
  httpx::Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

 private:
  httpx::Headers headers_;
  int status_ = 0;
  std::string body_;
};

// Whether a page socket's Origin header may open a stream: absent (a tool,
// not a browser), or naming the host the request was sent to (Host), as
// the relay's own page does. Scheme and a default port aside, the two
// must be equal, letter case aside.
bool OriginAllowed(std::string_view origin, bool has_origin, std::string_view host);

// A JSON answer {"error": text} with this status.
void JSONError(httpx::ResponseWriter& w, int status, std::string_view text);

struct EndpointDeps {
  Directory* directory = nullptr;
  APNs* apns = nullptr;  // null: push is not offered
  const base::Clock* clock = nullptr;
  Limits limits;
  std::function<void(const std::string&)> logf;  // never empty
};

// A push request that passed its checks, to be delivered off the event
// loop: run delivers it (blocking, under ctx) and writes the answer into
// the request's writer.
struct LaterPush {
  std::string room;
  std::function<void(const base::Context& ctx)> run;
  explicit operator bool() const { return static_cast<bool>(run); }
};

class Endpoints {
 public:
  explicit Endpoints(EndpointDeps deps) : d_(std::move(deps)) {}

  // Answers r into w, or, for a push request that passed its checks,
  // returns its delivery instead.
  LaterPush Serve(httpx::ServerRequest& r, BufferedWriter& w);

 private:
  LaterPush Push(httpx::ServerRequest& r, BufferedWriter& w);
  void Announce(httpx::ServerRequest& r, BufferedWriter& w);
  void Rooms(httpx::ServerRequest& r, BufferedWriter& w);
  // Counts a signed request against its room and address: false, with the
  // answer written, when the address signs for its share of other rooms
  // already or holds its share of requests (429), or when the nonce was
  // seen within the request window (409).
  bool Admit(httpx::ServerRequest& r, BufferedWriter& w, const std::string& room, const std::string& nonce, int64_t ts,
             base::Time now);
  // A refusal's log line, at most one per kRefusedLogEvery with the number
  // left out: a shared address's homes retry every few seconds.
  void RefusedLog(const std::string& line);

  // How long the page hears of a refused announce under its tag.
  static constexpr auto kRefusalNoted = std::chrono::minutes(2);
  static constexpr auto kRefusedLogEvery = std::chrono::seconds(10);

  EndpointDeps d_;
  std::mutex log_mu_;
  std::chrono::steady_clock::time_point logged_refusal_{};
  uint64_t refusals_left_out_ = 0;
};

}  // namespace luram::relay
