// The relay's server side of TLS over one TCP socket, for the relay's own
// files only. OpenSSL makes the connection, reading and writing the socket
// itself whenever it is ready: no record passes through buffers of the
// stream's own. Once a TLS 1.3 handshake is over, the stream frees
// OpenSSL's connection object and seals and opens the records itself with
// the connection's traffic keys (TlsRecords): that object holds 13 KiB for
// as long as it lives, and the relay holds tens of thousands of links that
// are idle nearly all the time. An idle link then holds the keys alone; a
// record's buffer lives while it is on its way. A TLS 1.2 connection keeps
// OpenSSL's object, which releases its record buffers between records.
//
// It is an Asio stream as Beast's HTTP and WebSocket take it, with the
// handshake, shutdown and teardown of Asio's SSL stream and the deadline
// calls of Beast's TCP stream (beast::get_lowest_layer of it is itself).
// No operation throws: every failure is an error code.
//
// Thread-safety: one read and one write at a time (they may overlap), and
// every call from the socket's strand.
#pragma once

#include <array>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "internal/relay/tls_records.h"

struct bio_st;
struct bio_method_st;
struct ssl_st;
struct ssl_ctx_st;

namespace luram::relay::detail {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using tcp = boost::asio::ip::tcp;

  // A server end over socket with ctx's certificate and settings. A stream
  // OpenSSL could not make fails its handshake.
  TlsStream(tcp::socket socket, ssl_ctx_st* ctx);

  // Readies a server context for streams: no session tickets (they would
  // be sent after the handshake, under the keys the stream takes over, and
  // a link that waits for days has no use for resuming), and the traffic
  // secrets handed to the stream that makes them. Call before any stream
  // is made with ctx.
  static void Configure(ssl_ctx_st* ctx);

  // Whether the records are the stream's own now (a TLS 1.3 connection
  // whose handshake is over).
  bool OwnRecords() const { return s_ && s_->rec != nullptr; }
  TlsStream(TlsStream&&) = default;
  TlsStream& operator=(TlsStream&&) = default;
  ~TlsStream() = default;

  executor_type get_executor() { return s_->socket.get_executor(); }
  tcp::socket& socket() { return s_->socket; }

  // Every operation pending now or started before the next call fails with
  // beast::error::timeout once d has passed (as Beast's TCP stream does).
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return Start<Call::kHandshake, false>(nullptr, 0, std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Start<Call::kShutdown, false>(nullptr, 0, std::forward<Token>(token));
  }

  // Reads into the first buffer of the sequence that is not empty, and
  // writes from the first one, as Asio's SSL stream does.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer b = First<boost::asio::mutable_buffer>(buffers);
    return Start<Call::kRead, true>(b.data(), b.size(), std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    boost::asio::const_buffer b = First<boost::asio::const_buffer>(buffers);
    return Start<Call::kWrite, true>(const_cast<void*>(b.data()), b.size(), std::forward<Token>(token));
  }

  // The WebSocket's closing handshake ends with the TLS one, as over Asio's
  // SSL stream.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
    stream.async_shutdown(std::forward<Handler>(handler));
  }

 private:
  enum class Call { kHandshake, kRead, kWrite, kShutdown };
  enum class Want { kNothing, kRead, kWrite };

  struct State {
    explicit State(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    ~State();
    tcp::socket socket;
    boost::asio::steady_timer timer;
    ssl_st* ssl = nullptr;
    uint32_t deadline = 0;  // which expires_after the timer serves
    bool expired = false;
    bool eof = false;    // the peer closed its side
    int last_errno = 0;  // of the socket call OpenSSL made last

    // The traffic secrets OpenSSL derived, until the records are taken.
    struct Secrets {
      std::array<uint8_t, TlsRecords::kMaxSecret> client{}, server{};
      uint8_t client_size = 0, server_size = 0;
    };
    std::unique_ptr<Secrets> secrets;

    // Once the handshake is over: the stream's own records, ssl is gone.
    std::unique_ptr<TlsRecords> rec;
    // The record being read: its header, then its body, whose content is
    // handed out from plain_at to plain_end.
    uint8_t header[TlsRecords::kHeader] = {};
    size_t header_size = 0;
    std::unique_ptr<uint8_t[]> body;
    size_t body_size = 0, body_got = 0, plain_at = 0, plain_end = 0;
    bool peer_closed = false;      // its close_notify came
    bool key_update_owed = false;  // the peer asked for our next keys
    // The largest content of a record we send: less when the client
    // negotiated a maximum fragment length (RFC 6066).
    size_t max_plain = TlsRecords::kMaxPlain;
    // A KeyUpdate message whose first bytes came in an earlier record.
    uint8_t handshake[5] = {};
    uint8_t handshake_size = 0;
    // The records opened in this turn of the loop.
    int turn_records = 0;
    // Records that carried no data: in a row, and KeyUpdates in the second
    // that began at key_update_window (steady nanoseconds).
    int empty_run = 0;
    int key_updates = 0;
    int64_t key_update_window = 0;
    // The records being written: out_plain bytes of the caller's, sent
    // once out_sent reaches out_size.
    std::unique_ptr<uint8_t[]> out;
    size_t out_size = 0, out_sent = 0, out_plain = 0;
    bool close_sent = false;
    boost::beast::error_code read_error, write_error;  // sticky once set
  };

  // One attempt at call: kNothing when it is over (ec and n say how),
  // else what the socket must be ready for before the next attempt.
  // fresh: the operation's first attempt.
  static Want Step(State& s, Call call, void* data, size_t size, bool fresh, boost::beast::error_code& ec, size_t& n);
  // Step once the records are the stream's own.
  static Want StepRecords(State& s, Call call, void* data, size_t size, bool fresh, boost::beast::error_code& ec,
                          size_t& n);
  // Reads records until one gives data (copied to data, at most size
  // bytes), the reading ends, the socket is empty or the turn's share of
  // records is spent. data null: the shutdown's reading, which drops the
  // data and goes on until the peer's close_notify.
  static Want ReadRecords(State& s, void* data, size_t size, boost::beast::error_code& ec, size_t& n);
  // The content of a handshake record: KeyUpdates, perhaps in pieces.
  // Fails the reading on anything else.
  static bool HandshakeContent(State& s, const uint8_t* content, size_t size, boost::beast::error_code& ec);
  // Ends the reading with a fatal alert of description, sent when no
  // record of ours is half way out (nothing may follow it).
  static boost::beast::error_code Fatal(State& s, int reason, uint8_t description);
  static Want SendOut(State& s, boost::beast::error_code& ec);
  // After the handshake: the records become the stream's own when OpenSSL
  // holds nothing more and the suite is one TlsRecords seals.
  static void TakeRecords(State& s);
  static void KeyLog(const ssl_st* ssl, const char* line);
  // Whether call can only wait for the peer's bytes: a read (or the
  // handshake, where the client speaks first) with nothing of the peer's
  // held by OpenSSL.
  static bool Idle(const State& s, Call call, size_t size);

  template <Call kCall, bool kSized>
  struct Op {
    State* s;
    void* data;
    size_t size;
    bool waited = false;
    bool done = false;
    boost::beast::error_code ec{};
    size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code wait_ec = {}) {
      if (!done) {
        Want want = Want::kNothing;
        if (wait_ec) {
          ec = s->expired ? boost::beast::error::timeout : wait_ec;
        } else if (s->expired) {
          ec = boost::beast::error::timeout;
        } else if (!waited && Idle(*s, kCall, size)) {
          // OpenSSL would take its record buffer before finding the socket
          // empty, and keep it while the link waits.
          want = Want::kRead;
        } else {
          want = Step(*s, kCall, data, size, !waited, ec, n);
        }
        if (want != Want::kNothing) {
          waited = true;
          s->socket.async_wait(want == Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write, std::move(self));
          return;
        }
        done = true;
        // Never complete from inside the initiating call.
        if (!waited) return boost::asio::post(std::move(self));
      }
      if constexpr (kSized) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }
  };

  template <Call kCall, bool kSized, class Token>
  auto Start(void* data, size_t size, Token&& token) {
    using Signature =
        std::conditional_t<kSized, void(boost::beast::error_code, size_t), void(boost::beast::error_code)>;
    return boost::asio::async_compose<Token, Signature>(Op<kCall, kSized>{s_.get(), data, size}, token, s_->socket);
  }

  template <class Buffer, class Sequence>
  static Buffer First(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  // OpenSSL's way to the socket (a BIO of ours: the socket's own send
  // and recv, which never raise SIGPIPE).
  static bio_method_st* Method();
  static int BioRead(bio_st* b, char* out, int len);
  static int BioWrite(bio_st* b, const char* in, int len);
  static long BioCtrl(bio_st* b, int cmd, long num, void* ptr);

  std::shared_ptr<State> s_;
};

}  // namespace luram::relay::detail
