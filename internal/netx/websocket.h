// WebSocket (RFC 6455) over any Conn, both ends: the client dials ws:// and
// wss:// URLs, the server side takes a connection that the HTTP server
// handed over after the upgrade request (httpx::UpgradeWebSocket checks the
// request and calls AcceptWebSocket). No extension is offered or accepted,
// so there is no compression.
//
// The reader answers pings at once, takes pongs, answers the peer's close
// and closes with the RFC's code on a bad frame (1002), bad UTF-8 in a text
// message or a close reason (1007) and a message over the read limit (1009).
//
// Thread-safety: one task reads (ReadMessage, or Read of the stream view)
// while any number of tasks write: each message goes out as one frame,
// whole, under a lock, so writers never interleave. Ping, Close, CloseNow
// and the deadline setters may be called from any task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/netx/conn.h"
#include "internal/netx/tls.h"

namespace luram::netx {

// Close codes this layer sends or reports.
inline constexpr int kWSCloseNormal = 1000;
inline constexpr int kWSCloseGoingAway = 1001;
inline constexpr int kWSCloseProtocolError = 1002;
inline constexpr int kWSCloseUnsupportedData = 1003;
inline constexpr int kWSCloseNoStatus = 1005;  // received without a code
inline constexpr int kWSCloseInvalidData = 1007;
inline constexpr int kWSClosePolicy = 1008;
inline constexpr int kWSCloseTooBig = 1009;
inline constexpr int kWSCloseInternal = 1011;

enum class WSType { kText = 1, kBinary = 2 };

struct WSMessage {
  WSType type = WSType::kBinary;
  std::string data{};
};

// The peer closed the WebSocket (a close frame came), or this end closed it
// for a fault of the peer's: the code and reason sent or received. The
// error reads "websocket: close 1009 (message too big)" and the like.
struct WSClosed {
  int code = kWSCloseNoStatus;
  std::string reason{};
  std::string Message() const;
};

// The server refused the upgrade: its status (403, 404, 503...).
struct WSUpgradeRefused {
  int status = 0;
  std::string Message() const;  // "websocket: upgrade refused: status 403"
};

struct WSOptions {
  // The largest message the reader takes whole (ReadMessage) or streams
  // (the stream view); a longer one closes with 1009.
  size_t read_limit = 1 << 20;
};

class WebSocket {
 public:
  enum class Role { kClient, kServer };

  // conn carries the frames from its first byte on (the handshake is done).
  WebSocket(std::unique_ptr<Conn> conn, Role role, WSOptions options = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole text or binary message. Control frames are handled on
  // the way. Errors: WSClosed (the peer's close, answered; or a fault of the
  // peer's, closed with its code), the connection's (ErrTimeout leaves the
  // WebSocket usable; a read may go on).
  base::Result<WSMessage> ReadMessage();

  // Sends one message as one frame (masked from the client). Fails once a
  // close went out or the connection broke.
  base::Error WriteMessage(WSType type, std::string_view data);

  // Sends a ping and waits until the reader sees a pong for it (another task
  // must be reading), up to timeout or ctx's end.
  base::Error Ping(const base::Context& ctx, base::Duration timeout);

  // The closing handshake: sends a close frame with code and reason (once),
  // waits up to linger for the peer's close (read by the running reader, or
  // here when none runs), then closes the connection.
  // linger 0: no wait. The close frame itself is given a second to go out.
  void Close(int code = kWSCloseNormal, std::string_view reason = "", base::Duration linger = std::chrono::seconds(1));
  // Sends the close frame only; reading goes on until the peer's answer.
  base::Error WriteClose(int code, std::string_view reason);
  // Closes the connection at once, without a closing handshake; wakes every
  // blocked call.
  void CloseNow();

  // Changes the read limit for later messages.
  void SetReadLimit(size_t n) { limit_.store(n); }
  void SetReadDeadline(Deadline t) { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) { conn_->SetWriteDeadline(t); }
  Addr LocalAddr() const { return conn_->LocalAddr(); }
  Addr RemoteAddr() const { return conn_->RemoteAddr(); }
  Marks marks() const { return conn_->marks(); }

  // The byte-stream side of the reader, for the stream view: up to n bytes
  // of the payload of binary messages, message boundaries ignored; 0 once
  // the peer closed normally. A text message fails with WSClosed 1003.
  base::Result<size_t> ReadStream(char* buf, size_t n);

 private:
  struct Header {
    bool fin = false;
    int opcode = 0;
    uint64_t length = 0;
    bool masked = false;
    uint8_t mask[4] = {0, 0, 0, 0};
  };

  base::Error Fill(size_t need);
  base::Result<Header> ReadHeader();
  base::Result<size_t> ReadPayload(char* buf, size_t n);
  // Handles one control frame whose header was read; an error ends reading.
  base::Error HandleControl(const Header& h);
  // Finds the start of the next data frame of a message; a control frame on
  // the way is handled. continuation: a fragment of the message under way.
  base::Result<Header> NextDataHeader(bool continuation);
  base::Error Fail(int code, std::string reason);
  base::Error WriteFrame(int opcode, std::string_view payload);
  base::Error SendClose(int code, std::string_view reason);

  std::unique_ptr<Conn> conn_;
  const Role role_;
  std::atomic<size_t> limit_;

  // Reader state: one reader at a time.
  std::string in_;  // bytes read ahead of the frame reader
  size_t in_pos_ = 0;
  Header frame_;             // the data frame being read
  uint64_t left_ = 0;        // its payload bytes not read yet
  uint64_t mask_pos_ = 0;    // payload bytes unmasked so far
  bool in_message_ = false;  // a data message is under way
  uint64_t message_size_ = 0;
  std::string partial_;  // the message ReadMessage is reading
  WSType partial_type_ = WSType::kBinary;
  base::Error read_err_;  // set once, before read_closed_
  std::atomic<bool> read_closed_{false};
  std::atomic<bool> reading_{false};

  std::mutex write_mu_;
  bool close_sent_ = false;  // under write_mu_
  base::Error write_err_;    // under write_mu_

  std::mutex ping_mu_;
  uint64_t ping_seq_ = 0;
  uint64_t pong_seen_ = 0;
  base::Signal pong_;
  base::Event peer_closed_;
};

// The bytes of a message payload as a Conn: Read streams the payload of
// binary messages, Write sends pieces of at most max_write bytes, each one
// binary message. Close runs the closing handshake (1000); CloseWrite sends
// the close frame and reading goes on until the peer's answer. Deadlines,
// addresses and marks are the connection's.
std::unique_ptr<Conn> WebSocketConn(std::unique_ptr<WebSocket> ws, size_t max_write = 64 * 1024);

// The value of Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

// The server's end: writes the 101 answer for key (checked by the caller)
// with extra header lines ("Name: value\r\n" each, may be empty) on conn,
// the connection that the upgrade request came on, and returns the
// WebSocket.
base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(std::unique_ptr<Conn> conn, std::string_view key,
                                                         std::string_view extra_headers = "", WSOptions options = {});

struct WSDialConfig {
  // Header fields sent with the upgrade request (User-Agent, ...).
  std::vector<std::pair<std::string, std::string>> headers{};
  // For wss: the trust roots and client options. server_name is filled
  // from the URL's host when empty.
  TLSClientConfig tls{};
  WSOptions options{};
};

// Dials url ("ws://host[:port]/path?query" or "wss://..."), runs TLS for
// wss (checking the certificate against the host) and the upgrade, all
// within ctx (its deadline bounds the whole dial). A refused upgrade is
// WSUpgradeRefused with the status; other failures are the dial's, TLS's,
// or "websocket: bad handshake: ..." texts.
base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, std::string_view url,
                                                       const WSDialConfig& config);

}  // namespace luram::netx
