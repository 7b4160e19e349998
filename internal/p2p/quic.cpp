/*
 * Runs a QUIC server endpoint over a shared UDP mux, with ngtcp2 for the protocol and GnuTLS for
 * the handshake. One loop thread, Core::Run, reads datagrams, routes them to connections by
 * connection ID, drives their timers and lets them write; ngtcp2 reports back through the
 * callbacks, which update connection and stream state. The handles given to callers read and
 * change that same state under the core mutex, sleep on condition variables and wake the loop.
 * Listen starts the loop, Accept hands out connections whose handshake is done, and Close stops
 * the loop and waits for it.
 */
#include "internal/p2p/quic.h"
#include "internal/p2p/quic_core.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/thread.h"
#include "internal/p2p/wire.h"

namespace luram::p2p {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr size_t kQuicReadsPerTurn = 256;  // datagrams of any kind read before the writes get their turn
// Datagrams are read in batches without the lock (the probe and STUN
// handlers log and send on the way), then fed to the library under it.
constexpr size_t kQuicReadBatch = 16;
// Room for the largest UDP payload, so no datagram is cut. The loop's buffer is 16 such slots, 1
// MiB in all.
constexpr size_t kQuicReadSlot = 64 * 1024;
constexpr int kQuicSocketBuffer = 4 * 1024 * 1024;
// Our own TLS 1.3 suites and groups; the middlebox compatibility mode has no
// place in QUIC.
constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// Nanoseconds of the steady clock since its epoch. LastHeard turns such a value back into a
// time_point, so clock and unit must stay the same in both places.
ngtcp2_tstamp QuicNow() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

// The duration must not be negative: the cast to unsigned would turn -1 ns into a timeout of
// centuries.
uint64_t QuicNanos(base::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The caller's hold on a hook set by OnPeerGone. Dropping it marks the hook as no longer live,
// under the hook's own mutex and not the core's.
class GoneWatch final : public netx::Watch {
 public:
  explicit GoneWatch(std::shared_ptr<GoneHook> h) : h_(std::move(h)) {}
  ~GoneWatch() override {
    std::scoped_lock lock(h_->mu);
    h_->live = false;
  }

 private:
  std::shared_ptr<GoneHook> h_;
};

}  // namespace

std::string QuicRandom(size_t n) {
  std::string out(n, '\0');
  gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), n);
  return out;
}

namespace {

QuicConnState& ConnOf(void* user_data) { return *static_cast<QuicConnState*>(user_data); }

// Gives null for a stream that has been closed and erased, or was never recorded; the callbacks
// below test for it before they touch the stream.
QuicStream* StreamOf(QuicConnState& c, int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

int OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  return 0;
}

void OnRandVoid(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx) { (void)OnRand(dest, len, ctx); }

// Makes a further connection ID for ngtcp2 and routes it to this connection. The reset token is
// derived from the ID and the endpoint's secret, the same way as the first one in NewConn.
int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  QuicConnState& c = ConnOf(user_data);
  std::string id = QuicRandom(cidlen);
  ngtcp2_cid_init(cid, reinterpret_cast<const uint8_t*>(id.data()), cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reinterpret_cast<const uint8_t*>(c.core->reset_secret.data()),
                                                   c.core->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // by_cid holds shared pointers but the callback gets a plain one, so the owning pointer is
  // looked up in conns. A connection not yet listed there fails the callback.
  auto self = std::find_if(c.core->conns.begin(), c.core->conns.end(), [&](const auto& p) { return p.get() == &c; });
  if (self == c.core->conns.end()) return NGTCP2_ERR_CALLBACK_FAILURE;
  c.core->by_cid[id] = *self;
  c.cids.push_back(id);
  return 0;
}

int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  QuicConnState& c = ConnOf(user_data);
  std::string id(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c.core->by_cid.erase(id);
  std::erase(c.cids, id);
  return 0;
}

// Queues the connection for Accept. Until this runs no caller has a handle to it, and a shutdown
// treats it as unfinished.
int OnHandshakeDone(ngtcp2_conn*, void* user_data) {
  QuicConnState& c = ConnOf(user_data);
  c.handshake_done = true;
  auto self = std::find_if(c.core->conns.begin(), c.core->conns.end(), [&](const auto& p) { return p.get() == &c; });
  if (self != c.core->conns.end()) c.core->ready.push_back(*self);
  c.core->accept_cv.notify_all();
  return 0;
}

int OnStreamOpen(ngtcp2_conn* qc, int64_t id, void* user_data) {
  QuicConnState& c = ConnOf(user_data);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<QuicStream>();
  s->id = id;
  // The stream gets two owners: the map, through which later callbacks find it, and the incoming
  // queue, from which AcceptStream takes it.
  c.streams[id] = s;
  ngtcp2_conn_set_stream_user_data(qc, id, s.get());
  c.incoming.push_back(s);
  c.cv.notify_all();
  return 0;
}

int OnStreamData(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                 void* user_data, void*) {
  QuicConnState& c = ConnOf(user_data);
  QuicStream* s = StreamOf(c, id);
  if (!s || s->user_closed) {
    // Nobody reads these: their credit goes back at once.
    ngtcp2_conn_extend_max_stream_offset(qc, id, len);
    ngtcp2_conn_extend_max_offset(qc, len);
    return 0;
  }
  // All buffered bytes were read, so the buffer starts again from zero instead of growing behind
  // rpos.
  if (s->rpos > 0 && s->rpos == s->rbuf.size()) {
    s->rbuf.clear();
    s->rpos = 0;
  }
  s->rbuf.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rfin = true;
  s->rcv.notify_all();
  c.core->CheckGone(*s, c);
  return 0;
}

// Frees queued chunks that are acknowledged in full. With chunks of 1000 and 500 bytes from base
// 0, an acknowledgement up to 1200 drops the first and moves base to 1000; the second stays until
// 1500 is reached.
int OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data, void*) {
  QuicConnState& c = ConnOf(user_data);
  QuicStream* s = StreamOf(c, id);
  if (!s) return 0;
  const uint64_t upto = offset + len;
  uint64_t base = s->base;
  while (!s->chunks.empty() && base + s->chunks.front().size() <= upto) {
    base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  c.core->Release(c, *s, base);
  return 0;
}

// Runs when ngtcp2 is done with the stream in both directions. A caller's handle may still hold
// it, so it is marked gone and its sleepers are woken instead of being left to wait.
int OnStreamClose(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t, void* user_data, void*) {
  QuicConnState& c = ConnOf(user_data);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  // This copy keeps the stream alive past the erase below, which may drop the last other
  // reference.
  std::shared_ptr<QuicStream> s = it->second;
  c.streams.erase(it);
  s->gone = true;
  s->chunks.clear();
  // Nothing more will be acknowledged, so everything still counted for the stream goes back to the
  // budgets at once.
  c.core->Release(c, *s, s->end);
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
    // A side that had already finished cleanly keeps its result: a received FIN still reads as end
    // of stream, and an error set earlier is not replaced.
    if (!s->rfin && !s->rerr) s->rerr = base::Errorf("quic: stream reset by the peer");
    if (!s->fin_sent && !s->werr) s->werr = base::Errorf("quic: stream reset");
  }
  s->rcv.notify_all();
  s->wcv.notify_all();
  c.core->CheckGone(*s, c);
  // 64 limits the streams open at once, not the streams of a connection.
  if (!ngtcp2_conn_is_local_stream(qc, id)) ngtcp2_conn_extend_max_streams_bidi(qc, 1);
  return 0;
}

int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user_data, void*) {
  QuicConnState& c = ConnOf(user_data);
  QuicStream* s = StreamOf(c, id);
  if (!s) return 0;
  // Bytes already in rbuf remain readable: Read looks at the buffer before it looks at rerr.
  if (!s->rerr) s->rerr = base::Errorf("quic: stream reset by the peer");
  s->rcv.notify_all();
  c.core->CheckGone(*s, c);
  return 0;
}

// ALPN is settled once the ClientHello is read: a peer without our
// protocol fails the handshake there.
int AlpnHook(gnutls_session_t session, unsigned int, unsigned int, unsigned int, const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  const QuicConnState& c = ConnOf(ref->user_data);
  gnutls_datum_t got{};
  if (gnutls_alpn_get_selected_protocol(session, &got) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  std::string_view p(reinterpret_cast<const char*>(got.data), got.size);
  if (p != c.core->opts.alpn) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return ConnOf(ref->user_data).qc; }

}  // namespace

// Moves the watch to the core's list when nothing more can come from the peer or go to it. A FIN
// counts only if no received byte is still unread. The hook is not called here, since the lock is
// held; the loop fires it later without the lock. Moving it out also means that it is queued once.
void Core::CheckGone(QuicStream& s, const QuicConnState& c) {
  if (!s.watch) return;
  const bool gone = (s.rfin && s.rpos == s.rbuf.size()) || s.rerr || s.werr || c.ended;
  if (gone) this->gone.push_back(std::move(s.watch));
}

// Advances the stream's base and takes the freed bytes off the connection's and the endpoint's
// counts. Going from 1000 to 3000 frees 2000; a base at or below the present one frees nothing.
// The std::min calls keep the unsigned counts from wrapping below zero.
void Core::Release(QuicConnState& c, QuicStream& s, uint64_t base) {
  const uint64_t freed = base > s.base ? base - s.base : 0;
  s.base = std::max(s.base, base);
  c.held -= std::min(c.held, freed);
  held -= std::min(held, freed);
  s.wcv.notify_all();
  if (!freed) return;
  // Writers of other streams that wait for room of a connection or of the
  // endpoint look again.
  for (const auto& w : room_waiters) w->wcv.notify_all();
  // Waiters that still find no room put themselves back on the list in Write.
  room_waiters.clear();
}

void Core::Send(const uint8_t* data, size_t len, const ngtcp2_path& path) {
  // Under the lock: no waiting for room; a dropped packet is sent again as
  // a lost one.
  (void)mux->WriteTo(std::string_view(reinterpret_cast<const char*>(data), len), path.remote.addr, path.remote.addrlen,
                     FromSockaddr(path.local.addr).ip.Unmap(), false);
}

// Answers a first packet with a close without creating a connection. The IDs are swapped, because
// the sender's source ID is the destination of the reply. The client shows the reason as the
// peer's words, so it travels to the other side.
void Core::SendRefusal(const ngtcp2_pkt_hd& hd, const Path& path, std::string_view reason) {
  uint8_t buf[kQuicMaxPacket];
  auto n = ngtcp2_crypto_write_connection_close(buf, NGTCP2_MAX_UDP_PAYLOAD_SIZE, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED,
                                                reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  if (n <= 0) return;
  sockaddr_storage ss;
  socklen_t len = SockaddrFor(path.remote, &ss);
  (void)mux->WriteTo(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)),
                     reinterpret_cast<sockaddr*>(&ss), len, path.local.ip, false);
}

// Builds the ngtcp2 connection and its TLS session and ties them together. The result is not yet
// in conns or by_cid; Admit lists it. On failure it returns null, and the admission slot moved
// into c is dropped along with c.
std::shared_ptr<QuicConnState> Core::NewConn(const ngtcp2_pkt_hd& hd, const Path& path, std::shared_ptr<Admission> slot,
                                             ngtcp2_tstamp now) {
  auto c = std::make_shared<QuicConnState>();
  c->core = this;
  c->slot = std::move(slot);
  c->heard = now;
  // Addresses are stored without the IPv4-in-IPv6 mapping, and the port comes from the mux.
  // ReadPacket forms its path in the same way: a mismatch would look to ngtcp2 like a peer that
  // moved to another path.
  c->remote = UnmapAP(path.remote);
  c->local = path.local.valid() ? UnmapAP(path.local) : mux->LocalAddr();
  c->local.port = mux->LocalAddr().port;

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = OnRandVoid;
  cb.get_new_connection_id = OnNewCid;
  cb.remove_connection_id = OnRemoveCid;
  cb.handshake_completed = OnHandshakeDone;
  cb.stream_open = OnStreamOpen;
  cb.recv_stream_data = OnStreamData;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.handshake_timeout = QuicNanos(opts.handshake_timeout);
  // The ceilings for ngtcp2's window tuning equal the initial windows set below, so a connection
  // never gets more receive credit outstanding than the options allow.
  settings.max_window = opts.conn_window;
  settings.max_stream_window = opts.stream_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The client compares this with the destination ID of its own first packet and fails the
  // handshake if they differ.
  params.original_dcid = hd.dcid;
  params.initial_max_streams_bidi = static_cast<uint64_t>(opts.max_streams);
  // Peers may open no one-way streams; the handles deal only with two-way ones.
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_remote = opts.stream_window;
  params.initial_max_stream_data_bidi_local = opts.stream_window;
  params.initial_max_data = opts.conn_window;
  params.max_idle_timeout = QuicNanos(opts.idle_timeout);

  std::string scid_bytes = QuicRandom(kQuicCidLen);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, reinterpret_cast<const uint8_t*>(scid_bytes.data()), scid_bytes.size());
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   reinterpret_cast<const uint8_t*>(reset_secret.data()),
                                                   reset_secret.size(), &scid) == 0) {
    params.stateless_reset_token_present = 1;
  }

  sockaddr_storage lss, rss;
  socklen_t llen = SockaddrFor(c->local, &lss), rlen = SockaddrFor(c->remote, &rss);
  ngtcp2_path p{{reinterpret_cast<sockaddr*>(&lss), llen}, {reinterpret_cast<sockaddr*>(&rss), rlen}, nullptr};
  if (ngtcp2_conn_server_new(&c->qc, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, c.get()) != 0) {
    return nullptr;
  }
  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    ngtcp2_conn_del(c->qc);
    c->qc = nullptr;
    c->tls = nullptr;
    return nullptr;
  }
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(opts.alpn.data()),
                            static_cast<unsigned>(opts.alpn.size())};
  // ngtcp2's GnuTLS glue reaches the connection through this reference, set as the session pointer
  // below. It lives inside c, which is on the heap, so its address stays valid as shared pointers
  // to c are passed around.
  c->ref.get_conn = GetConn;
  c->ref.user_data = c.get();
  if (gnutls_priority_set_direct(c->tls, kQuicPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
      gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred) != 0 ||
      gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    // The pointers are cleared after the frees because other code takes a non-null pointer as
    // something still to use or release.
    gnutls_deinit(c->tls);
    ngtcp2_conn_del(c->qc);
    c->tls = nullptr;
    c->qc = nullptr;
    return nullptr;
  }
  gnutls_handshake_set_hook_function(c->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, AlpnHook);
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->qc, c->tls);
  ngtcp2_conn_set_keep_alive_timeout(c->qc, QuicNanos(opts.keep_alive));

  const std::string odcid(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  // Two IDs lead here from the start: the one the client made up for its first packets, and the
  // one chosen above, which it uses after the first reply. Forget removes them from by_cid.
  c->cids = {odcid, scid_bytes};
  return c;
}

// Sorts one datagram, with the lock held: a known destination ID goes to its connection, an
// unsupported version gets a list of ours, and a possible first packet is put in knocks for Admit.
// Anything else is dropped without an answer.
void Core::OnDatagram(const uint8_t* data, size_t len, const Path& path, ngtcp2_tstamp now,
                      std::vector<Knock>& knocks) {
  // Anyone may send anything here: what the decoders below would assert on
  // or read past is dropped first.
  if (!QuicHeaderFits(std::string_view(reinterpret_cast<const char*>(data), len))) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kQuicCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram as large as a first packet earns an answer, so that
    // the answer amplifies nothing.
    if (len < kQuicMinInitial) return;
    uint8_t buf[kQuicMaxPacket];
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    // Source and destination IDs are passed in swapped order, so that the client recognises the
    // reply as meant for it.
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                  versions, 1);
    if (n <= 0) return;
    sockaddr_storage ss;
    socklen_t sl = SockaddrFor(path.remote, &ss);
    (void)mux->WriteTo(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)),
                       reinterpret_cast<sockaddr*>(&ss), sl, path.local.ip, false);
    return;
  }
  if (rv != 0) return;
  const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid.find(key); it != by_cid.end()) {
    // A copy, not a reference into the map: reading the packet can run OnRemoveCid, which erases
    // entries of by_cid.
    std::shared_ptr<QuicConnState> c = it->second;
    ReadPacket(*c, data, len, path, now);
    return;
  }
  // While closing, known connections are still served, but no new one begins.
  if (closing) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // Admission takes the service's lock and may log: not under ours.
  knocks.push_back(Knock{std::string(reinterpret_cast<const char*>(data), len), path});
}

// Decides on the first packets in two steps: all admission questions are asked without the lock,
// then the results are applied under it. Things may have changed in between, so closing and by_cid
// are looked at again for each packet.
void Core::Admit(std::vector<Knock>& knocks) {
  if (knocks.empty()) return;
  // Declared before the lock and so destroyed after it: slots left unused here are given back once
  // the mutex is free.
  std::vector<base::Result<std::shared_ptr<Admission>>> answers;
  answers.reserve(knocks.size());
  for (const auto& k : knocks) answers.push_back(admit(UnmapAP(k.path.remote)));
  std::scoped_lock lock(mu);
  for (size_t i = 0; i < knocks.size(); ++i) {
    if (closing) return;
    const auto* data = reinterpret_cast<const uint8_t*>(knocks[i].datagram.data());
    const size_t len = knocks[i].datagram.size();
    const Path& path = knocks[i].path;
    const ngtcp2_tstamp now = QuicNow();
    // Parsed anew because a knock keeps only the raw bytes and the path.
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) continue;
    // A first packet sent twice: the connection the first one made takes
    // the second (and the second slot goes unused).
    const std::string key(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
    if (auto it = by_cid.find(key); it != by_cid.end()) {
      std::shared_ptr<QuicConnState> c = it->second;
      ReadPacket(*c, data, len, path, now);
      continue;
    }
    if (!answers[i]) {
      SendRefusal(hd, path, answers[i].error().Message());
      continue;
    }
    auto c = NewConn(hd, path, std::move(*answers[i]), now);
    if (!c) continue;
    // Listing comes before the first read: the callbacks that read can trigger search conns for
    // the owning pointer, and OnNewCid fails if it is not there.
    conns.push_back(c);
    for (const auto& id : c->cids) by_cid[id] = c;
    ReadPacket(*c, data, len, path, now);
  }
}

// Feeds one packet to ngtcp2, which runs the callbacks above before it returns. They count on the
// caller's lock and take none themselves. An error ends in Fail.
void Core::ReadPacket(QuicConnState& c, const uint8_t* data, size_t len, const Path& path, ngtcp2_tstamp now) {
  if (c.state == QuicConnState::State::kClosing) {
    // A peer that missed the close hears it again.
    if (!c.close_pkt.empty()) {
      Send(reinterpret_cast<const uint8_t*>(c.close_pkt.data()), c.close_pkt.size(), c.close_path.path);
    }
    return;
  }
  // Draining and dead connections stay silent; their IDs may still be routed here until Forget
  // runs.
  if (c.state != QuicConnState::State::kOpen) return;
  sockaddr_storage lss, rss;
  AddrPort local = path.local.valid() ? UnmapAP(path.local) : mux->LocalAddr();
  local.port = mux->LocalAddr().port;
  socklen_t llen = SockaddrFor(local, &lss), rlen = SockaddrFor(UnmapAP(path.remote), &rss);
  ngtcp2_path p{{reinterpret_cast<sockaddr*>(&lss), llen}, {reinterpret_cast<sockaddr*>(&rss), rlen}, nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.qc, &p, &pi, data, len, now);
  if (rv != 0) {
    Fail(c, rv, now);
    return;
  }
  // Moves only after a read without error; this is the time that LastHeard reports.
  c.heard = now;
}

// Turns an ngtcp2 error into a state and a reason for the callers. The listed cases send nothing;
// others go through WriteClose, which tells the peer.
void Core::Fail(QuicConnState& c, int liberr, ngtcp2_tstamp now) {
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c.qc, &ccerr);
      c.state = QuicConnState::State::kDraining;
      // The connection lingers for three probe timeouts so that late packets still find it and are
      // ignored. With a timeout of 100 ms it is removed 300 ms from now.
      c.gone_at = now + 3 * ngtcp2_conn_get_pto(c.qc);
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        End(c, ErrPeerClosed());
      } else {
        End(c, base::Errorf("quic: closed by the peer with error {}", ccerr.error_code));
      }
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      c.state = QuicConnState::State::kDead;
      End(c, base::Errorf("quic: connection dropped"));
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      c.state = QuicConnState::State::kDead;
      End(c, ErrIdleTimeout());
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      c.state = QuicConnState::State::kDead;
      End(c, base::Errorf("quic: handshake timeout"));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    // A TLS failure reaches the peer as QUIC error 0x100 plus the alert number, so alert 40
    // becomes 0x128.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.qc), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  WriteClose(c, ccerr, now);
  End(c, base::Errorf("quic: {}", ngtcp2_strerror(liberr)));
}

// Acts once, on an open connection; later calls return at the first line. The packet and its path
// are kept because ReadPacket sends them again when the peer goes on talking.
void Core::WriteClose(QuicConnState& c, const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now) {
  if (c.state != QuicConnState::State::kOpen) return;
  c.state = QuicConnState::State::kClosing;
  c.gone_at = now + 3 * ngtcp2_conn_get_pto(c.qc);
  if (ngtcp2_conn_is_in_closing_period(c.qc) || ngtcp2_conn_is_in_draining_period(c.qc)) return;
  uint8_t buf[kQuicMaxPacket];
  ngtcp2_path_storage_zero(&c.close_path);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.qc, &c.close_path.path, &pi, buf, sizeof buf, &ccerr, now);
  if (n <= 0) {
    // With no packet to repeat there is no reason to linger, so the loop may remove the connection
    // at once.
    c.state = QuicConnState::State::kDead;
    return;
  }
  c.close_pkt.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  Send(buf, static_cast<size_t>(n), c.close_path.path);
}

// Marks the connection as over for its users and wakes everybody who sleeps on it. The first
// reason wins. The library objects are left alone, as a close may still have to be sent; Forget
// frees them.
void Core::End(QuicConnState& c, base::Error why) {
  if (c.ended) return;
  c.ended = true;
  c.end_err = std::move(why);
  // Gives up the connection's own hold on the admission slot. A QuicConnHandle has a separate one,
  // so the slot can live longer.
  c.slot.reset();
  c.cv.notify_all();
  for (auto& [id, s] : c.streams) {
    s->rcv.notify_all();
    s->wcv.notify_all();
    CheckGone(*s, c);
  }
}

// Cuts the connection off from the endpoint and frees the library objects. Handles may still share
// c, so the pointers are nulled and the streams marked gone, which those handles test under the
// lock. It does not touch conns; that is left to the caller, which is iterating over it.
void Core::Forget(QuicConnState& c) {
  for (const auto& id : c.cids) {
    auto it = by_cid.find(id);
    // An ID is removed only if it still leads to this connection, so another one's route is left
    // in place.
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  if (!c.ended) End(c, base::Errorf("quic: endpoint closed"));
  for (auto& [id, s] : c.streams) {
    s->gone = true;
    s->chunks.clear();
    Release(c, *s, s->end);
    s->rcv.notify_all();
  }
  c.streams.clear();
  c.incoming.clear();
  if (c.tls) gnutls_deinit(c.tls);
  if (c.qc) ngtcp2_conn_del(c.qc);
  c.tls = nullptr;
  c.qc = nullptr;
  c.state = QuicConnState::State::kDead;
}

// Each turn fires due hooks, sleeps until a datagram, a wake or the nearest timer, reads a bounded
// number of datagrams, then handles timers and writes. It ends in the turn after stopped is set,
// so that hooks queued by the final Forget calls still fire.
void Core::Run() {
  std::vector<char> buf(kQuicReadBatch * kQuicReadSlot);
  bool busy = false;
  for (;;) {
    std::vector<std::shared_ptr<GoneHook>> fire;
    // Nanoseconds: the pacer's gaps are microseconds, and a poll rounded
    // up to milliseconds would cap a stream at a send quantum per millisecond.
    int64_t timeout_ns = -1;
    {
      std::scoped_lock lock(mu);
      fire.swap(gone);
      if (stopped) {
        // Hooks run arbitrary callbacks that may take this mutex, so it is released around them.
        // It is locked again because the scoped_lock unlocks it when break leaves the block.
        mu.unlock();
        for (auto& h : fire) h->Fire();
        mu.lock();
        break;
      }
      const ngtcp2_tstamp now = QuicNow();
      ngtcp2_tstamp next = UINT64_MAX;
      for (const auto& c : conns) {
        // An open connection wakes the loop at its next ngtcp2 timer, one that is closing or
        // draining at the end of its linger time.
        if (c->state == QuicConnState::State::kOpen)
          next = std::min(next, ngtcp2_conn_get_expiry(c->qc));
        else
          next = std::min(next, c->gone_at);
      }
      // Work is left over from the last turn, or hooks are about to run and may change state: poll
      // only looks and does not sleep.
      if (busy || !fire.empty()) {
        timeout_ns = 0;
      } else if (next != UINT64_MAX) {
        // A timer 5 ms ahead gives 5,000,000 ns and one already due gives 0. The wait is capped at
        // 60 seconds, after which the loop simply computes it again.
        timeout_ns = next <= now ? 0 : static_cast<int64_t>(std::min<uint64_t>(next - now, 60'000'000'000));
      }
    }
    for (auto& h : fire) h->Fire();
    fire.clear();
    pollfd fds[2] = {{mux->fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns. When there is no timer the
    // value is not used, as ppoll gets a null pointer and waits without limit.
    timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000), static_cast<long>(timeout_ns % 1'000'000'000)};
    ::ppoll(fds, 2, timeout_ns < 0 ? nullptr : &ts, nullptr);
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // Reading resets the eventfd counter, so several wakes cost one turn. Left unread, it would
      // make every later poll return at once.
      [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
    }

    bool mux_closed = false;
    size_t budget = kQuicReadsPerTurn;
    for (bool more = true; more && !mux_closed;) {
      std::vector<Received> batch;
      while (batch.size() < kQuicReadBatch) {
        // Datagram number i of the batch lies in slot i of buf, which is how the loop under the
        // lock finds it again.
        auto got = mux->TryReadFrom(buf.data() + batch.size() * kQuicReadSlot, kQuicReadSlot, &budget);
        if (!got) {
          mux_closed = true;
          break;
        }
        if (!*got) break;
        batch.push_back(**got);
      }
      // A batch that is not full means that nothing more was ready. With 40 datagrams waiting the
      // batches are 16, 16 and 8, and the third ends the reading.
      more = batch.size() == kQuicReadBatch && budget > 0;
      std::vector<Knock> knocks;
      {
        std::scoped_lock lock(mu);
        for (size_t i = 0; i < batch.size(); ++i) {
          OnDatagram(reinterpret_cast<const uint8_t*>(buf.data() + i * kQuicReadSlot), batch[i].size, batch[i].path,
                     QuicNow(), knocks);
        }
      }
      // Called after the block has released the mutex, since Admit locks it itself.
      Admit(knocks);
    }

    std::scoped_lock lock(mu);
    ngtcp2_tstamp now = QuicNow();
    // A closed mux ends the endpoint just as Close does. Connections are dropped right after their
    // close packet, without the linger time, as nobody will read for them any more.
    if (closing || mux_closed) {
      for (const auto& c : conns) {
        // Only an established connection gets the application close with code 0; a close the user
        // asked for earlier keeps its own code and reason.
        if (c->state == QuicConnState::State::kOpen && !c->close_req && c->handshake_done) {
          c->close_req.emplace(0, "shutdown");
        }
        if (c->close_req) {
          WriteConn(*c, now);
        } else if (c->state == QuicConnState::State::kOpen) {
          // The handshake is unfinished here, so the peer gets a plain transport close with the
          // default error instead.
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_default(&ccerr);
          WriteClose(*c, ccerr, now);
        }
        Forget(*c);
      }
      conns.clear();
      by_cid.clear();
      ready.clear();
      // Set apart from closing because the mux may close with nobody having called Close; Accept
      // checks both. The continue leads to the top, where the last hooks fire and the loop ends.
      stopped = true;
      accept_cv.notify_all();
      continue;
    }
    busy = false;
    for (size_t i = 0; i < conns.size(); ++i) {
      // Holds the connection through this round, whatever the callbacks run by the timer and the
      // write do to other references.
      std::shared_ptr<QuicConnState> c = conns[i];
      if (c->state == QuicConnState::State::kOpen && ngtcp2_conn_get_expiry(c->qc) <= now) {
        int rv = ngtcp2_conn_handle_expiry(c->qc, now);
        if (rv != 0) Fail(*c, rv, now);
      }
      // False keeps the next poll from sleeping, so the connection gets another turn to write
      // soon, after the socket has been read again.
      if (!WriteConn(*c, now)) busy = true;
    }
    std::erase_if(conns, [&](const std::shared_ptr<QuicConnState>& c) {
      const bool done =
          c->state == QuicConnState::State::kDead || (c->state != QuicConnState::State::kOpen && c->gone_at <= now);
      if (done) Forget(*c);
      return done;
    });
  }
}

// ---- the handles

namespace {

// A stream as a plain connection. It shares ownership of the core, the connection and the stream,
// so its methods still have valid state after the endpoint has forgotten them. The addresses are
// copied on construction and can be read without the lock.
class QuicStreamConn final : public netx::Conn {
 public:
  QuicStreamConn(std::shared_ptr<Core> core, std::shared_ptr<QuicConnState> c, std::shared_ptr<QuicStream> s)
      : core_(std::move(core)), c_(std::move(c)), s_(std::move(s)) {
    local_ = netx::Addr{"quic", c_->local.ip.String(), c_->local.port};
    remote_ = netx::Addr{"quic", c_->remote.ip.String(), c_->remote.port};
  }
  ~QuicStreamConn() override { Close(); }

  // Blocks until there is something to report. Buffered bytes come first, so what arrived before a
  // FIN, a reset or the end of the connection is still delivered, even past the deadline. Zero
  // marks the end of the stream.
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(core_->mu);
    QuicStream& s = *s_;
    for (;;) {
      if (s.user_closed) return base::Fail(netx::ErrClosed());
      if (s.rpos < s.rbuf.size()) {
        const size_t k = std::min(n, s.rbuf.size() - s.rpos);
        std::memcpy(buf, s.rbuf.data() + s.rpos, k);
        s.rpos += k;
        if (s.rpos == s.rbuf.size()) {
          s.rbuf.clear();
          s.rpos = 0;
        } else if (s.rpos > 256 * 1024 && s.rpos * 2 > s.rbuf.size()) {
          // The read part is cut off only when it is large and more than half of the buffer, so
          // bytes are not moved on every read. With 300 KiB read, a 500 KiB buffer is cut and a
          // 700 KiB one is not.
          s.rbuf.erase(0, s.rpos);
          s.rpos = 0;
        }
        // The peer may send what was read, no more.
        if (c_->qc && !s.gone) {
          ngtcp2_conn_extend_max_stream_offset(c_->qc, s.id, k);
          ngtcp2_conn_extend_max_offset(c_->qc, k);
          // The new limits reach the peer only in a packet, and the loop is the one that writes
          // it.
          core_->Wake();
        }
        return k;
      }
      if (s.rfin) return size_t{0};
      if (s.rerr) return base::Fail(s.rerr);
      if (c_->ended) return base::Fail(c_->end_err);
      if (s.gone) return base::Fail(netx::ErrClosed());
      if (netx::Deadline::clock::now() >= s.rdeadline) return base::Fail(netx::ErrTimeout());
      if (s.rdeadline == netx::kNoDeadline) {
        s.rcv.wait(lock);
      } else {
        s.rcv.wait_until(lock, s.rdeadline);
      }
    }
  }

  // Copies data into chunks for the loop and returns when all of it is queued, not when it is sent
  // or acknowledged. It blocks while the budgets are full. An error may come after part of the
  // data was queued.
  base::Error Write(std::string_view data) override {
    std::unique_lock lock(core_->mu);
    QuicStream& s = *s_;
    while (!data.empty()) {
      if (s.user_closed || s.fin_req) return netx::ErrClosed();
      if (s.werr) return s.werr;
      if (c_->ended) return c_->end_err;
      if (s.gone) return netx::ErrClosed();
      // Room in the stream, in its connection and in the endpoint: a peer
      // that gives no credit holds no more than these.
      // The connection's reserve is its own whatever the endpoint holds.
      const QuicOptions& o = core_->opts;
      const uint64_t held = s.end - s.base;
      // With a total of 100 and 95 held, the shared part is 5. A connection that holds 4 of a
      // reserve of 10 may still take 6, so pool is 6. The reserves can thus push the endpoint past
      // its total.
      const uint64_t shared = core_->held < o.total_send_buffer ? o.total_send_buffer - core_->held : 0;
      const uint64_t reserve = c_->held < o.conn_reserve ? o.conn_reserve - c_->held : 0;
      const uint64_t pool = std::max(shared, reserve);
      if (held < o.send_buffer && c_->held < o.conn_send_buffer && pool > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(
            {data.size(), o.send_buffer - held, o.conn_send_buffer - c_->held, pool, kQuicMaxChunk}));
        s.chunks.emplace_back(data.substr(0, k));
        s.end += k;
        c_->held += k;
        core_->held += k;
        data.remove_prefix(k);
        core_->Wake();
        continue;
      }
      if (netx::Deadline::clock::now() >= s.wdeadline) {
        // The reply is cut short anyway: its queued bytes would hold the
        // budgets for as long as the peer keeps the connection.
        core_->ResetWrite(*c_, s, netx::ErrTimeout(), false);
        return netx::ErrTimeout();
      }
      // The stream has room of its own, so it waits for bytes of others and must be on the list
      // that Release wakes. When its own buffer is full, Release on this stream wakes it directly.
      if (held < o.send_buffer) core_->room_waiters.push_back(s_);
      if (s.wdeadline == netx::kNoDeadline) {
        s.wcv.wait(lock);
      } else {
        s.wcv.wait_until(lock, s.wdeadline);
      }
    }
    return {};
  }

  void Close() override {
    // The destructor calls Close too, so a second call must do nothing.
    if (closed_.exchange(true)) return;
    std::scoped_lock lock(core_->mu);
    QuicStream& s = *s_;
    // From now on OnStreamData returns credit for arriving bytes instead of storing them, and a
    // blocked Read or Write ends with ErrClosed once woken below.
    s.user_closed = true;
    if (c_->qc && s.rpos < s.rbuf.size()) {
      // Unread bytes count against the connection's window until returned.
      ngtcp2_conn_extend_max_offset(c_->qc, s.rbuf.size() - s.rpos);
      s.rbuf.clear();
      s.rpos = 0;
    }
    if (c_->qc && !s.gone && c_->state == QuicConnState::State::kOpen) {
      // What the peer still sends is unwanted; what we wrote still goes.
      ngtcp2_conn_shutdown_stream_read(c_->qc, s.id, 0);
      s.fin_req = true;
      core_->Wake();
    }
    s.rcv.notify_all();
    s.wcv.notify_all();
  }

  // Ends the sending side only: later writes fail with ErrClosed because of fin_req, while reads
  // go on.
  base::Error CloseWrite() override {
    std::scoped_lock lock(core_->mu);
    QuicStream& s = *s_;
    if (c_->ended) return c_->end_err;
    s.fin_req = true;
    s.wcv.notify_all();
    core_->Wake();
    return {};
  }

  void SetReadDeadline(netx::Deadline t) override {
    std::scoped_lock lock(core_->mu);
    s_->rdeadline = t;
    // A Read already asleep waits for the old deadline; waking it makes it look at the new one.
    // The write deadline works the same way.
    s_->rcv.notify_all();
  }
  void SetWriteDeadline(netx::Deadline t) override {
    std::scoped_lock lock(core_->mu);
    s_->wdeadline = t;
    s_->wcv.notify_all();
  }
  netx::Addr LocalAddr() const override { return local_; }
  netx::Addr RemoteAddr() const override { return remote_; }

  // Sets the stream's single watch, replacing an earlier one. CheckGone runs at once in case the
  // peer has already left; even then the callback is fired by the loop and not inside this call.
  std::unique_ptr<netx::Watch> OnPeerGone(netx::PeerWatcher&, std::function<void()> fn) override {
    auto h = std::make_shared<GoneHook>();
    h->fn = std::move(fn);
    std::scoped_lock lock(core_->mu);
    s_->watch = h;
    core_->CheckGone(*s_, *c_);
    if (!core_->gone.empty()) core_->Wake();
    return std::make_unique<GoneWatch>(h);
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<QuicConnState> c_;
  std::shared_ptr<QuicStream> s_;
  netx::Addr local_, remote_;
  std::atomic<bool> closed_{false};
};

// The caller's view of a connection. It keeps its own slot and remote address, so both can be
// given without the lock and after the connection has ended.
class QuicConnHandle final : public QuicConn {
 public:
  QuicConnHandle(std::shared_ptr<Core> core, std::shared_ptr<QuicConnState> c, std::shared_ptr<Admission> slot)
      : core_(std::move(core)), c_(std::move(c)), slot_(std::move(slot)), remote_(c_->remote) {}

  AddrPort RemoteAddr() const override { return remote_; }
  std::shared_ptr<Admission> Slot() const override { return slot_; }
  SteadyClock::time_point LastHeard() const override {
    std::scoped_lock lock(core_->mu);
    return SteadyClock::time_point(std::chrono::nanoseconds(c_->heard));
  }

  base::Result<std::unique_ptr<netx::Conn>> AcceptStream(const base::Context& ctx) override {
    // Registered before the lock is taken, because the callback takes the same mutex. It is also
    // destroyed after the lock, since locals go in reverse order.
    auto wake = ctx.OnDone([this] {
      std::scoped_lock lock(core_->mu);
      c_->cv.notify_all();
    });
    std::unique_lock lock(core_->mu);
    for (;;) {
      // Streams still queued are handed out even if the connection has ended; the end is reported
      // once the queue is empty.
      if (!c_->incoming.empty()) {
        auto s = std::move(c_->incoming.front());
        c_->incoming.pop_front();
        return std::unique_ptr<netx::Conn>(std::make_unique<QuicStreamConn>(core_, c_, std::move(s)));
      }
      if (c_->ended) return base::Fail(c_->end_err);
      if (ctx.IsDone()) return base::Fail(ctx.Err());
      c_->cv.wait(lock);
    }
  }

  // Only records the request; the loop does the closing. The first request wins, and one made
  // after the end is ignored.
  void CloseWithError(uint64_t code, std::string_view reason) override {
    std::scoped_lock lock(core_->mu);
    if (c_->ended || c_->close_req) return;
    c_->close_req.emplace(code, std::string(reason));
    core_->Wake();
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<QuicConnState> c_;
  std::shared_ptr<Admission> slot_;
  AddrPort remote_;
};

}  // namespace

// The mux is kept as a pointer and must outlive the endpoint. The identity is loaded before the
// thread starts, so a bad certificate or key is reported here and not at the first handshake.
base::Result<std::unique_ptr<QuicEndpoint>> QuicEndpoint::Listen(MuxConn& mux, AdmitFunc admit, QuicOptions opts) {
  auto core = std::make_shared<Core>();
  core->mux = &mux;
  core->admit = std::move(admit);
  core->opts = std::move(opts);
  if (gnutls_certificate_allocate_credentials(&core->cred) != 0) {
    core->cred = nullptr;
    return base::Fail(base::Errorf("quic: no TLS credentials"));
  }
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(core->opts.cert_pem.data()),
                            static_cast<unsigned>(core->opts.cert_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(core->opts.key_pem.data()),
                           static_cast<unsigned>(core->opts.key_pem.size())};
  // Only a negative value is an error; GnuTLS may return a positive number on success.
  if (int rv = gnutls_certificate_set_x509_key_mem2(core->cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0) {
    return base::Fail(base::Errorf("quic: identity does not load: {}", gnutls_strerror(rv)));
  }
  // A burst of a fast stream outruns the default socket buffers, and every
  // datagram they drop costs a retransmission and a smaller window. The
  // system caps what it grants; less is no failure.
  (void)mux.SetReadBuffer(kQuicSocketBuffer);
  (void)mux.SetWriteBuffer(kQuicSocketBuffer);
  core->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core->wake_fd < 0) return base::Fail(base::Errorf("quic: eventfd: {}", std::strerror(errno)));
  Core* raw = core.get();
  // Started last, since the loop uses the credentials and wake_fd. The plain pointer holds because
  // the endpoint keeps the core until Close has waited for the loop.
  core->loop.Go("p2p-quic", [raw] { raw->Run(); });
  return std::unique_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

QuicEndpoint::~QuicEndpoint() { Close(); }

base::Result<std::unique_ptr<QuicConn>> QuicEndpoint::Accept(const base::Context& ctx) {
  Core* core = core_.get();
  auto wake = ctx.OnDone([core] {
    std::scoped_lock lock(core->mu);
    core->accept_cv.notify_all();
  });
  std::unique_lock lock(core->mu);
  for (;;) {
    while (!core->ready.empty()) {
      auto c = std::move(core->ready.front());
      core->ready.pop_front();
      // A connection can end between its handshake and this call; it is passed over.
      if (c->ended) continue;
      // A separate reference for the handle, as End drops the one in the connection.
      auto slot = c->slot;
      return std::unique_ptr<QuicConn>(std::make_unique<QuicConnHandle>(core_, std::move(c), std::move(slot)));
    }
    if (core->closing || core->stopped) return base::Fail(netx::ErrClosed());
    if (ctx.IsDone()) return base::Fail(ctx.Err());
    core->accept_cv.wait(lock);
  }
}

// May be called again, as the destructor does. The wait comes after the lock is released because
// the loop needs the mutex to shut down. It must not be called from a hook: those run on the
// loop's thread, which would wait for itself.
void QuicEndpoint::Close() {
  {
    std::scoped_lock lock(core_->mu);
    if (!core_->closing) {
      core_->closing = true;
      core_->Wake();
    }
    core_->accept_cv.notify_all();
  }
  core_->loop.Wait();
}

// Adds up bytes received but not read and bytes queued but not acknowledged. If one connection has
// streams with 300 and 200 unacknowledged and another has 400, unacked is 900 and unacked_most is
// 500.
QuicStats QuicEndpoint::Stats() const {
  std::scoped_lock lock(core_->mu);
  QuicStats st;
  st.conns = static_cast<int>(core_->conns.size());
  for (const auto& c : core_->conns) {
    size_t conn_unacked = 0;
    for (const auto& [id, s] : c->streams) {
      st.unread += s->rbuf.size() - s->rpos;
      conn_unacked += static_cast<size_t>(s->end - s->base);
    }
    st.unacked += conn_unacked;
    st.unacked_most = std::max(st.unacked_most, conn_unacked);
  }
  return st;
}

// The options are held by value and copied for each endpoint, so one factory can be used several
// times.
TransportFactory QuicTransportFactory(QuicOptions opts) {
  return [opts](MuxConn& mux, AdmitFunc admit) -> base::Result<std::unique_ptr<QuicTransport>> {
    auto ep = QuicEndpoint::Listen(mux, std::move(admit), opts);
    if (!ep) return base::Fail(ep.error());
    return std::unique_ptr<QuicTransport>(std::move(*ep));
  };
}

}  // namespace luram::p2p
