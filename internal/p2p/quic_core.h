// The QUIC endpoint's state, shared by the units of its implementation (the
// event loop with the library's callbacks, the write loop, the handles);
// nothing outside them includes it.
//
// Thread-safety: everything here is guarded by Core::mu, and the library's
// state only ever runs under it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/thread.h"
#include "internal/p2p/quic.h"

namespace luram::p2p {

inline constexpr size_t kQuicMaxPacket = 1500;
inline constexpr size_t kQuicMaxChunk = 64 * 1024;

std::string QuicRandom(size_t n);

// Runs fn once unless the watch it belongs to was destroyed first; the
// destructor waits for a running fn.
struct GoneHook {
  std::mutex mu;
  std::function<void()> fn;
  bool live = true;
  void Fire() {
    std::scoped_lock lock(mu);
    if (!live || !fn) return;
    live = false;
    auto f = std::move(fn);
    f();
  }
};

struct QuicStream;
struct QuicConnState;

struct QuicEndpoint::Core {
  MuxConn* mux = nullptr;
  AdmitFunc admit;
  QuicOptions opts;
  gnutls_certificate_credentials_t cred = nullptr;
  std::string reset_secret = QuicRandom(32);
  int wake_fd = -1;

  mutable std::mutex mu;
  std::condition_variable accept_cv;
  std::deque<std::shared_ptr<QuicConnState>> ready;  // handshake done, not taken yet
  std::map<std::string, std::shared_ptr<QuicConnState>> by_cid;
  std::vector<std::shared_ptr<QuicConnState>> conns;
  std::vector<std::shared_ptr<GoneHook>> gone;  // to run once the lock is released
  bool closing = false, stopped = false;
  uint64_t held = 0;  // written bytes not yet acknowledged, over all connections
  // Streams whose writers wait for room beyond their own.
  std::vector<std::shared_ptr<QuicStream>> room_waiters;
  base::TaskGroup loop;

  ~Core() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd, &one, sizeof one);
  }

  // A first packet that needs admission, asked outside the lock.
  struct Knock {
    std::string datagram;
    Path path;
  };
  void Run();
  void OnDatagram(const uint8_t* data, size_t len, const Path& path, ngtcp2_tstamp now, std::vector<Knock>& knocks);
  void Admit(std::vector<Knock>& knocks);
  void SendRefusal(const ngtcp2_pkt_hd& hd, const Path& path, std::string_view reason);
  std::shared_ptr<QuicConnState> NewConn(const ngtcp2_pkt_hd& hd, const Path& path, std::shared_ptr<Admission> slot,
                                         ngtcp2_tstamp now);
  void ReadPacket(QuicConnState& c, const uint8_t* data, size_t len, const Path& path, ngtcp2_tstamp now);
  void Fail(QuicConnState& c, int liberr, ngtcp2_tstamp now);
  void WriteClose(QuicConnState& c, const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now);
  void End(QuicConnState& c, base::Error why);
  // False when the connection has more to send right away.
  bool WriteConn(QuicConnState& c, ngtcp2_tstamp now);
  void Send(const uint8_t* data, size_t len, const ngtcp2_path& path);
  void Forget(QuicConnState& c);
  void CheckGone(QuicStream& s, const QuicConnState& c);
  // Stream s no longer holds the bytes below its offset `base`: the room
  // goes back to its connection and to the endpoint, and writers waiting
  // for it wake.
  void Release(QuicConnState& c, QuicStream& s, uint64_t base);
  // Ends the sending side of s with why for its writer: the peer is told
  // unless it asked for it (peer_asked), and what waits is let go.
  void ResetWrite(QuicConnState& c, QuicStream& s, base::Error why, bool peer_asked);
};

using Core = QuicEndpoint::Core;

struct QuicStream {
  int64_t id = 0;
  // Received, not yet read: rbuf from rpos.
  std::string rbuf;
  size_t rpos = 0;
  bool rfin = false;
  base::Error rerr;
  // Written, not yet acknowledged: chunks from the stream offset base; sent
  // marks what the library has taken, end the last byte written. Chunks are
  // never changed once queued, as the library keeps pointers into them.
  std::deque<std::string> chunks;
  uint64_t base = 0, sent = 0, end = 0;
  bool fin_req = false, fin_sent = false;
  base::Error werr;
  bool gone = false;         // the library forgot the stream
  bool user_closed = false;  // Close ran
  netx::Deadline rdeadline = netx::kNoDeadline, wdeadline = netx::kNoDeadline;
  std::condition_variable rcv, wcv;
  std::shared_ptr<GoneHook> watch;
};

struct QuicConnState {
  Core* core = nullptr;  // outlives every connection the loop holds
  ngtcp2_conn* qc = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<Admission> slot;
  AddrPort remote, local;
  std::vector<std::string> cids;
  std::map<int64_t, std::shared_ptr<QuicStream>> streams;
  std::deque<std::shared_ptr<QuicStream>> incoming;
  std::condition_variable cv;
  enum class State { kOpen, kClosing, kDraining, kDead } state = State::kOpen;
  bool handshake_done = false;
  base::Error end_err;  // set once it ended
  bool ended = false;
  std::optional<std::pair<uint64_t, std::string>> close_req;
  std::string close_pkt;
  ngtcp2_path_storage close_path{};
  ngtcp2_tstamp gone_at = 0;
  ngtcp2_tstamp heard = 0;  // when a packet of the peer was last read
  size_t rr = 0;            // where the next write round starts among the streams
  uint64_t held = 0;        // written bytes not yet acknowledged, over its streams
};

}  // namespace luram::p2p
