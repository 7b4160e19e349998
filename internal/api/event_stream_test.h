// A client of the server's event stream for the App's tests: it follows
// GET /v1/events over HTTPS on a task of its own and hands the test each
// block as it arrives, with a timeout, so that a test can wait for the
// event it expects and see that no other came. Tests only.
//
// Thread-safety: one test task drives it; the reader task only fills the
// queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/httpx/client.h"

namespace luram::api::apptest {

// One block of an event stream: an event (kind and its JSON) or a comment.
struct Block {
  std::string kind;     // "" for a comment
  std::string comment;  // the comment's text after ":"
  nlohmann::json data;
};

// A client of GET /v1/events: a reader task parses the stream into blocks,
// so that the test can wait for the next one with a timeout. Destroying it
// leaves the stream and joins the reader.
class EventStream {
 public:
  static constexpr base::Duration kWait = std::chrono::seconds(10);

  EventStream(const std::string& ca_pem, const std::string& url, const std::string& token) {
    httpx::ClientOptions o;
    o.ca_pem = ca_pem;
    client_ = httpx::Client::New(o);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    httpx::Request req;
    req.url = url;
    req.headers.Add("Authorization", "Bearer " + token);
    auto resp = client_->Do(ctx_, req);
    if (!resp) {
      ADD_FAILURE() << resp.error().Message();
      return;
    }
    resp_ = std::move(*resp);
    reader_ = base::Thread("sse-reader", [this] { Read(); });
  }
  ~EventStream() { Leave(); }

  int status() const { return resp_ ? resp_->status() : 0; }
  std::string Header(const std::string& name) const { return resp_ ? resp_->headers().Get(name) : ""; }

  std::optional<Block> Next(base::Duration timeout = std::chrono::seconds(5)) {
    return blocks_.Pop(base::Context(), timeout);
  }
  // The next event of kind, skipping the others.
  std::optional<Block> NextOf(const std::string& kind, base::Duration timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto b = Next(base::SteadyRemaining(deadline))) {
      if (b->kind == kind) return b;
    }
    return std::nullopt;
  }
  // The next event that pred accepts, skipping the others.
  std::optional<Block> NextWhere(const std::function<bool(const Block&)>& pred, base::Duration timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto b = Next(base::SteadyRemaining(deadline))) {
      if (pred(*b)) return b;
    }
    return std::nullopt;
  }

  void Leave() {
    if (cancel_) cancel_();
    reader_.Join();
    if (resp_) resp_->Close();
    resp_.reset();
    client_.reset();
  }

 private:
  void Read() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      auto n = resp_->Read(chunk, sizeof chunk);
      if (!n || *n == 0) break;
      buf.append(chunk, *n);
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
        Parse(buf.substr(0, end));
        buf.erase(0, end + 2);
      }
    }
    blocks_.Close();
  }
  void Parse(const std::string& text) {
    Block b;
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (line.starts_with("event: ")) b.kind = line.substr(7);
      if (line.starts_with("data: ")) b.data = nlohmann::json::parse(line.substr(6), nullptr, false);
      if (line.starts_with(":")) b.comment = line.substr(1);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    (void)blocks_.TryPush(std::move(b));
  }

  std::shared_ptr<httpx::Client> client_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<httpx::Response> resp_;
  base::Queue<Block> blocks_{1024};
  base::Thread reader_;
};

}  // namespace luram::api::apptest
