// A tunnel client for tests, speaking the page's side of the protocol over
// any connection: the magic and hello, SRP sign-in with its own client
// computations, sealed messages, requests, credit and cancel. It does only
// what a test tells it, so a test can also send what a page never would.
//
// Thread-safety: one task reads (Next) while another may send; sends are
// serialised by the client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/netx/conn.h"
#include "internal/webtunnel/record.h"
#include "internal/webtunnel/sealer.h"

namespace luram::webtunnel::testing {

class SRPClient;

class TunnelClient {
 public:
  // Reads on conn give up after read_timeout, so a silent server fails a
  // test instead of hanging it. A sign-in derives its key with 210,000
  // rounds, which on a build machine running many sanitized tests at once
  // has taken over 10 s: the limit is for hangs, not for speed.
  explicit TunnelClient(netx::Conn& conn, std::chrono::milliseconds read_timeout = std::chrono::seconds(60));
  ~TunnelClient();

  // The magic and one clear record in one write.
  base::Error SendMagicAnd(std::string_view payload);
  base::Error SendClear(std::string_view payload);
  // One clear record parsed as JSON.
  base::Result<nlohmann::json> ReadClearJSON();

  // The local-mode hello; "" when the server answered {"t":"ok","trusted":true},
  // else the refusal code (or the error text).
  std::string OpenLocal();
  // SRP sign-in with this password (iter and salt from the challenge); ""
  // when the tunnel is open and sealed, else the refusal code, "server_auth"
  // when M2 does not match, or an error text.
  std::string SignIn(std::string_view password);
  // The two halves of SignIn: the hello, "" once the challenge came (else
  // the refusal code); then the proof with this password.
  std::string Hello();
  std::string Prove(std::string_view password);
  // The challenge of the last sign-in.
  const nlohmann::json& challenge() const { return challenge_; }

  // A message of the open tunnel, sealed when signed in.
  base::Error Send(std::string_view msg);
  base::Error SendJSON(const nlohmann::json& j);
  base::Error Request(uint32_t id, std::string_view method, std::string_view path,
                      const nlohmann::json& headers = nullptr, std::string_view body = {});
  base::Error Credit(uint32_t id, int64_t n);
  base::Error Cancel(uint32_t id);

  struct Msg {
    char type = 0;
    nlohmann::json json;  // for type 0x01
    uint32_t id = 0;      // for data and end
    std::string data;     // for data
  };
  // The next message from the server (opened when sealed).
  base::Result<Msg> Next();

  // A whole response of stream id: the head's JSON and the body, returning
  // credit every 256 KiB read; pings are answered, other messages skipped.
  struct Response {
    nlohmann::json head;
    std::string body;       // left empty when not kept
    size_t body_bytes = 0;  // counted either way
    bool ended = false;
  };
  base::Result<Response> ReadResponse(uint32_t id, bool keep_body = true);

 private:
  netx::Conn& conn_;
  std::chrono::milliseconds read_timeout_;
  RecordReader reader_;
  std::mutex wmu_;
  std::unique_ptr<RecordSealer> out_;
  std::unique_ptr<RecordSealer> in_;
  nlohmann::json challenge_;
  std::unique_ptr<SRPClient> srp_;  // of the last hello
  std::string rec_, plain_;         // the reader's, reused
};

}  // namespace luram::webtunnel::testing
