#include "internal/webtunnel/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/endian/conversion.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/webtunnel/messages.h"
#include "internal/webtunnel/record.h"
#include "internal/webtunnel/sealer.h"

namespace luram::webtunnel {
namespace {

using ojson = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr size_t kMaxStreams = 16;
constexpr int64_t kInitialCredit = 1 << 20;
constexpr int64_t kChunk = 256 * 1024;
// Pong and busy replies waiting for the reply task; past this the reader
// waits, so a flood of requests cannot grow memory.
constexpr size_t kReplyQueue = 32;

constexpr char kMsgJSON = 0x01;
constexpr char kMsgData = 0x02;
constexpr char kMsgEnd = 0x03;
constexpr char kMsgCancel = 0x04;

constexpr const char* kJSONType = "application/json; charset=utf-8";

std::string Dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string IDBytes(uint32_t id) {
  std::string out(4, '\0');
  boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(out.data()), id);
  return out;
}

// The id of a message at least 4 bytes long.
uint32_t ReadID(std::string_view b) {
  return boost::endian::load_big_u32(reinterpret_cast<const unsigned char*>(b.data()));
}

std::string AsciiCase(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AllowedMethod(const std::string& m) {
  static const std::set<std::string> methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  return methods.contains(m);
}

// "content-type" as "Content-Type"; a name with bytes outside a token stays.
std::string CanonicalHeader(std::string_view name) {
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 extra.find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A request of the page, with its body already whole in the message.
class TunnelRequest final : public httpx::ServerRequest {
 public:
  TunnelRequest(Init init, std::string body) : httpx::ServerRequest(std::move(init)), body_(std::move(body)) {}

 protected:
  base::Result<size_t> ReadBodyRaw(char* buf, size_t n) override {
    size_t take = std::min(n, body_.size() - pos_);
    std::copy_n(body_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string body_;
  size_t pos_ = 0;
};

class Tunnel;

struct Stream {
  uint32_t id = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex mu;
  int64_t credit = kInitialCredit;
  base::Signal wake;
};

struct Reply {
  bool busy = false;  // else a pong
  uint32_t id = 0;
};

class Tunnel {
 public:
  Tunnel(const Config& cfg, netx::Conn& conn, RecordReader& reader, Session session, std::unique_ptr<RecordSealer> in,
         std::unique_ptr<RecordSealer> out)
      : cfg_(cfg),
        conn_(conn),
        reader_(reader),
        session_(std::move(session)),
        in_(std::move(in)),
        out_(std::move(out)) {}

  base::Error Run(const base::Context& parent);

  // Sends one message made of parts (type byte, id, body) as one record.
  base::Error Send(std::initializer_list<std::string_view> parts);
  base::Error SendJSON(const ojson& j) {
    std::string text = Dump(j);
    return Send({std::string_view(&kMsgJSON, 1), text});
  }
  base::Error SendID(const char& type, uint32_t id, std::string_view body = {}) {
    std::string ids = IDBytes(id);
    return Send({std::string_view(&type, 1), ids, body});
  }

  // Waits for credit; at most want bytes granted.
  base::Result<int64_t> Take(Stream& s, int64_t want);

 private:
  void Dispatch(const std::string& payload);
  void OnControl(const ControlMsg& m);
  void ServeStream(const std::shared_ptr<Stream>& s, const ControlMsg& m);
  void KeepAlive();
  void Replies();
  void SendBusy(uint32_t id);
  void Log(const std::string& line) {
    if (cfg_.logf) cfg_.logf(line);
  }

  const Config& cfg_;
  netx::Conn& conn_;
  RecordReader& reader_;
  const Session session_;
  std::unique_ptr<RecordSealer> in_;   // reader's only
  std::unique_ptr<RecordSealer> out_;  // under wmu_

  base::Context ctx_;
  std::mutex wmu_;
  std::string wbuf_;  // under wmu_
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  base::TaskGroup stream_tasks_;
  std::atomic<int64_t> last_recv_{0};
  std::atomic<bool> pong_waiting_{false};
  base::Queue<Reply> replies_{kReplyQueue};

  friend class RespWriter;
};

// The response writer of one stream: the head as a "res" message, the body
// as data messages of at most one chunk, each sent only under credit.
class RespWriter final : public httpx::ResponseWriter {
 public:
  // A HEAD reply is its head alone: what the handler writes is dropped.
  RespWriter(Tunnel& t, Stream& s, bool head) : t_(t), s_(s), head_(head) {}

  httpx::Headers& header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    std::map<std::string, std::string> h;
    for (const auto& [name, value] : header_.All()) {
      std::string lower = AsciiCase(name, false);
      auto [it, fresh] = h.try_emplace(lower, value);
      if (!fresh) it->second += ", " + value;
    }
    ojson hj = ojson::object();
    for (const auto& [name, value] : h) hj[name] = value;
    // A lost head shows up on the next write, or ends the tunnel.
    (void)t_.SendJSON(ojson{{"t", "res"}, {"id", s_.id}, {"st", status}, {"h", hj}});
  }

  base::Error Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (head_) return {};
    while (!data.empty()) {
      auto granted = t_.Take(s_, std::min<int64_t>(static_cast<int64_t>(data.size()), kChunk));
      if (!granted) return granted.error();
      size_t n = static_cast<size_t>(*granted);
      if (auto err = t_.SendID(kMsgData, s_.id, data.substr(0, n))) {
        s_.cancel();
        return err;
      }
      data.remove_prefix(n);
    }
    return {};
  }

  // Every Write is sent at once.
  bool CanFlush() const override { return true; }

  bool wrote() const { return wrote_; }
  void Discard() { header_ = httpx::Headers(); }

 private:
  Tunnel& t_;
  Stream& s_;
  const bool head_;
  httpx::Headers header_;
  bool wrote_ = false;
};

base::Error Tunnel::Send(std::initializer_list<std::string_view> parts) {
  std::scoped_lock lock(wmu_);
  // The record is built in one buffer kept across writes: the header, then
  // the message sealed (or in the clear) straight behind it.
  size_t len = out_ ? 16 : 0;
  for (auto p : parts) len += p.size();
  // Refused before sealing, so that the counter stays in step.
  if (len > kMaxRecord) return ErrRecordTooLarge();
  wbuf_.clear();
  AppendRecordHeader(wbuf_, static_cast<uint32_t>(len));
  if (out_) {
    out_->SealAppend(wbuf_, parts);
  } else {
    for (auto p : parts) wbuf_.append(p);
  }
  conn_.SetWriteDeadline(base::SteadyDeadline(cfg_.write_timeout));
  base::Error err = conn_.Write(wbuf_);
  // A write that failed part-way leaves the peer inside a record (and the
  // counter moved on): nothing after it could be read, so the tunnel ends.
  if (err) conn_.Close();
  return err;
}

base::Result<int64_t> Tunnel::Take(Stream& s, int64_t want) {
  for (;;) {
    if (auto err = s.ctx.Err()) return base::Fail(err);
    {
      std::scoped_lock lock(s.mu);
      if (s.credit > 0) {
        int64_t g = std::min(s.credit, want);
        s.credit -= g;
        return g;
      }
    }
    if (base::WaitAny(s.ctx, base::kForever, {&s.wake}) != 0) return base::Fail(s.ctx.Err());
  }
}

base::Error Tunnel::Run(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  last_recv_ = Steady::now().time_since_epoch().count();
  base::Thread keep("wt-keepalive", [this] { KeepAlive(); });
  base::Thread replies("wt-replies", [this] { Replies(); });
  base::Error result;
  std::string rec, plain;  // reused from record to record
  for (;;) {
    if (auto err = ReadRecordInto(reader_, rec)) {
      result = err;
      break;
    }
    if (in_ && in_->OpenInto(rec, plain)) {
      result = base::Errorf("webtunnel: record authentication failed");
      break;
    }
    last_recv_ = Steady::now().time_since_epoch().count();
    Dispatch(in_ ? plain : rec);
  }
  cancel();
  conn_.Close();
  stream_tasks_.Wait();
  replies_.Close();
  replies.Join();
  keep.Join();
  return result;
}

void Tunnel::Dispatch(const std::string& payload) {
  if (payload.empty()) return;
  if (payload[0] == kMsgJSON) {
    if (auto m = ParseControlMsg(std::string_view(payload).substr(1))) OnControl(*m);
    return;
  }
  if (payload[0] == kMsgCancel && payload.size() >= 5) {
    uint32_t id = ReadID(std::string_view(payload).substr(1, 4));
    std::shared_ptr<Stream> s;
    {
      std::scoped_lock lock(mu_);
      auto it = streams_.find(id);
      if (it != streams_.end()) s = it->second;
    }
    if (s) s->cancel();
  }
}

void Tunnel::OnControl(const ControlMsg& m) {
  if (m.t == "ping") {
    // One pong stands for every ping that came while it waited.
    if (!pong_waiting_.exchange(true)) replies_.Push(ctx_, Reply{false, 0});
    return;
  }
  if (m.t == "credit") {
    std::shared_ptr<Stream> s;
    {
      std::scoped_lock lock(mu_);
      auto it = streams_.find(m.id);
      if (it != streams_.end()) s = it->second;
    }
    if (!s || m.n <= 0) return;
    {
      std::scoped_lock lock(s->mu);
      s->credit =
          s->credit > std::numeric_limits<int64_t>::max() - m.n ? std::numeric_limits<int64_t>::max() : s->credit + m.n;
    }
    s->wake.Notify();
    return;
  }
  if (m.t != "req") return;
  std::shared_ptr<Stream> s;
  {
    std::scoped_lock lock(mu_);
    if (streams_.contains(m.id)) return;
    if (streams_.size() < kMaxStreams) {
      s = std::make_shared<Stream>();
      s->id = m.id;
      auto [sctx, scancel] = base::WithCancel(ctx_);
      s->ctx = sctx;
      s->cancel = scancel;
      streams_[m.id] = s;
    }
  }
  if (!s) {
    replies_.Push(ctx_, Reply{true, m.id});
    return;
  }
  stream_tasks_.Go("wt-stream", [this, s, m] { ServeStream(s, m); });
}

void Tunnel::ServeStream(const std::shared_ptr<Stream>& s, const ControlMsg& m) {
  std::string method = m.m.empty() ? "GET" : AsciiCase(m.m, true);
  RespWriter w(*this, *s, method == "HEAD");
  auto bad = [&](const char* message) {
    w.header().Set("Content-Type", kJSONType);
    w.WriteHeader(400);
    (void)w.Write(Dump(ojson{{"error", {{"code", "bad_request"}, {"message", message}}}}));
  };
  if (!AllowedMethod(method) || !m.p.starts_with("/") || m.p.starts_with("//")) {
    bad("invalid method or path");
  } else if (httpx::ServerRequest::CheckTarget(m.p)) {
    bad("invalid path");
  } else {
    httpx::ServerRequest::Init init;
    init.method = method;
    init.target = m.p;
    for (const auto& [name, value] : m.h) init.headers.Set(CanonicalHeader(name), value);
    init.headers.Set("Host", "luram-server");
    if (!m.body.empty() && !init.headers.Has("Content-Type")) {
      init.headers.Set("Content-Type", "application/json");
    }
    init.content_length = static_cast<int64_t>(m.body.size());
    init.remote_addr = PeerAddr(session_.peer);
    init.local_addr.network = "webtunnel";
    init.context = WithSession(s->ctx, session_);
    TunnelRequest req(std::move(init), m.body);
    bool panicked = false;
    try {
      if (cfg_.handler) cfg_.handler(w, req);
    } catch (const HandlerAbort&) {
      panicked = true;
    } catch (const std::exception& e) {
      panicked = true;
      Log(fmt::format("web: handler panic on {} {}: {}", m.m, m.p, e.what()));
    } catch (...) {
      panicked = true;
      Log(fmt::format("web: handler panic on {} {}: unknown exception", m.m, m.p));
    }
    if (panicked && !w.wrote()) {
      w.Discard();
      w.WriteHeader(500);
    }
  }
  if (!w.wrote()) w.WriteHeader(200);
  if (!s->ctx.IsDone()) (void)SendID(kMsgEnd, s->id);
  s->cancel();
  std::scoped_lock lock(mu_);
  streams_.erase(s->id);
}

void Tunnel::SendBusy(uint32_t id) {
  if (SendJSON(ojson{{"t", "res"}, {"id", id}, {"st", 429}, {"h", {{"content-type", kJSONType}}}})) {
    return;
  }
  if (SendID(kMsgData, id, R"({"error":{"code":"busy","message":"too many requests in flight"}})")) {
    return;
  }
  (void)SendID(kMsgEnd, id);
}

void Tunnel::Replies() {
  while (auto r = replies_.Pop(ctx_)) {
    if (r->busy) {
      SendBusy(r->id);
    } else {
      pong_waiting_ = false;
      (void)SendJSON(ojson{{"t", "pong"}});
    }
  }
}

void Tunnel::KeepAlive() {
  const auto check_every = cfg_.idle_timeout / 6;
  auto next_ping = Steady::now() + cfg_.ping_every;
  auto next_check = Steady::now() + check_every;
  for (;;) {
    auto next = std::min(next_ping, next_check);
    if (ctx_.WaitDone(std::max<base::Duration>(next - Steady::now(), base::Duration::zero()))) {
      return;
    }
    auto now = Steady::now();
    if (now >= next_ping) {
      (void)SendJSON(ojson{{"t", "ping"}});
      next_ping = now + cfg_.ping_every;
    }
    if (now >= next_check) {
      auto silent = now.time_since_epoch() - Steady::duration(last_recv_.load());
      if (silent > cfg_.idle_timeout) {
        // Ends the read loop, which ends the tunnel.
        conn_.Close();
        return;
      }
      next_check = now + check_every;
    }
  }
}

}  // namespace

netx::Addr PeerAddr(const std::string& peer) {
  netx::Addr a;
  size_t colon = peer.rfind(':');
  if (colon != std::string::npos && colon + 1 < peer.size()) {
    std::string host = peer.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    std::string ip = netx::CanonicalIP(host);
    std::string_view port = std::string_view(peer).substr(colon + 1);
    bool digits =
        port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ip.empty() && digits && std::stoi(std::string(port)) <= 65535) {
      a.network = "tcp";
      a.ip = ip;
      a.port = std::stoi(std::string(port));
      return a;
    }
  }
  a.network = peer;
  return a;
}

std::string TrustString(Trust t) {
  switch (t) {
    case Trust::kLan:
      return "lan";
    case Trust::kTrusted:
      return "trusted";
    default:
      return "remote";
  }
}

Limiter::Limiter(int max, base::Duration window, base::Duration lock, const base::Clock& clock)
    : max_(max), window_(window), lock_(lock), clock_(clock) {}

bool Limiter::Locked() {
  std::scoped_lock lock(mu_);
  return clock_.Now() < until_;
}

bool Limiter::Fail() {
  std::scoped_lock lock(mu_);
  base::Time now = clock_.Now();
  while (!fails_.empty() && now - fails_.front() >= window_) fails_.pop_front();
  fails_.push_back(now);
  if (static_cast<int>(fails_.size()) >= max_) {
    until_ = now + lock_;
    fails_.clear();
  }
  return now < until_;
}

std::shared_ptr<Limiter> NewLimiter(const base::Clock& clock) {
  return std::make_shared<Limiter>(10, std::chrono::minutes(15), std::chrono::minutes(15), clock);
}

const base::ContextKey<Session> kSessionKey{"webtunnel session"};

base::Context WithSession(const base::Context& ctx, Session s) {
  return base::WithValue(ctx, kSessionKey, std::move(s));
}

std::optional<Session> SessionFrom(const base::Context& ctx) {
  if (const Session* s = ctx.Value(kSessionKey)) return *s;
  return std::nullopt;
}

std::unique_ptr<Server> NewServer(Config cfg) {
  using std::chrono::seconds;
  if (!cfg.limiter) cfg.limiter = NewLimiter();
  if (!cfg.home_limiter) cfg.home_limiter = NewLimiter();
  if (cfg.max_tunnels <= 0) cfg.max_tunnels = 64;
  if (cfg.max_handshakes <= 0) cfg.max_handshakes = 32;
  if (cfg.max_handshakes_per_peer <= 0) cfg.max_handshakes_per_peer = 8;
  if (cfg.ping_every <= base::Duration::zero()) cfg.ping_every = seconds(25);
  if (cfg.idle_timeout <= base::Duration::zero()) cfg.idle_timeout = seconds(90);
  if (cfg.handshake_timeout <= base::Duration::zero()) cfg.handshake_timeout = seconds(30);
  if (cfg.write_timeout <= base::Duration::zero()) cfg.write_timeout = seconds(60);
  if (!cfg.random) cfg.random = CryptoRandom();
  return std::unique_ptr<Server>(new Server(std::move(cfg)));
}

Server::~Server() = default;

// One handshake under way that counts against the budgets. A newcomer that
// takes its place closes its connection, under the handshake's own lock, so
// that the connection cannot be closed after its Serve has returned.
struct Server::Handshake {
  std::mutex mu;
  netx::Conn* conn = nullptr;  // nullptr once its Serve no longer needs it closed
  std::string key;
  bool hello = false;  // a whole hello came; under the server's mu_
};

// A handshake's place: counted against its address's share, and against
// the total unless it is the trusted surface's, until it opens or ends. Over
// the total it first takes the place of the oldest handshake of the address
// holding the most, this one's own included.
class Server::PeerSlot {
 public:
  PeerSlot(Server& s, std::string key, netx::Conn& conn, bool budgeted) : s_(s) {
    hs_ = std::make_shared<Handshake>();
    hs_->conn = &conn;
    hs_->key = std::move(key);
    std::shared_ptr<Handshake> victim;
    {
      std::scoped_lock lock(s_.mu_);
      auto mine = s_.per_peer_.find(hs_->key);
      if (mine != s_.per_peer_.end() && mine->second >= s_.cfg_.max_handshakes_per_peer) return;
      if (budgeted) {
        if (static_cast<int>(s_.handshakes_.size()) >= s_.cfg_.max_handshakes) victim = s_.TakeVictimLocked();
        id_ = s_.next_handshake_++;
        s_.handshakes_.emplace(id_, hs_);
      }
      ++s_.per_peer_[hs_->key];
      counted_ = true;
    }
    if (victim) {
      std::scoped_lock lock(victim->mu);
      if (victim->conn) victim->conn->Close();
    }
  }
  ~PeerSlot() { Release(); }
  // False: the address holds its whole share already.
  bool admitted() const { return counted_; }
  // The hello came: the handshake is under way, not merely open.
  void Spoke() {
    std::scoped_lock lock(s_.mu_);
    hs_->hello = true;
  }
  void Release() {
    {
      // Once this returns, no newcomer closes the connection any more.
      std::scoped_lock lock(hs_->mu);
      hs_->conn = nullptr;
    }
    if (!counted_) return;
    counted_ = false;
    std::scoped_lock lock(s_.mu_);
    // Not in the map any more when a newcomer took its place.
    if (id_ == 0 || s_.handshakes_.erase(id_) != 0) s_.DropShareLocked(hs_->key);
  }

 private:
  Server& s_;
  std::shared_ptr<Handshake> hs_;
  uint64_t id_ = 0;  // in handshakes_, when budgeted
  bool counted_ = false;
};

std::shared_ptr<Server::Handshake> Server::TakeVictimLocked() {
  // A connection that has not even said hello goes before one waiting for
  // its proof (the owner's, while the page derives the key), then the
  // largest share before smaller ones, then the oldest: ids grow with
  // arrival, so the first found of a rank is the oldest.
  auto victim = handshakes_.end();
  std::pair<bool, int> worst{true, 0};
  for (auto it = handshakes_.begin(); it != handshakes_.end(); ++it) {
    auto share = per_peer_.find(it->second->key);
    std::pair<bool, int> rank{it->second->hello, share == per_peer_.end() ? 0 : -share->second};
    if (victim == handshakes_.end() || rank < worst) {
      victim = it;
      worst = rank;
    }
  }
  if (victim == handshakes_.end()) return nullptr;
  std::shared_ptr<Handshake> out = std::move(victim->second);
  handshakes_.erase(victim);
  DropShareLocked(out->key);
  return out;
}

void Server::DropShareLocked(const std::string& key) {
  auto it = per_peer_.find(key);
  if (it != per_peer_.end() && --it->second <= 0) per_peer_.erase(it);
}

int Server::Handshakes(const std::string& peer) const {
  std::scoped_lock lock(mu_);
  auto it = per_peer_.find(PeerKey(peer));
  return it == per_peer_.end() ? 0 : it->second;
}

int Server::Handshakes() const {
  std::scoped_lock lock(mu_);
  return static_cast<int>(handshakes_.size());
}

std::string Server::PeerKey(const std::string& peer) {
  netx::Addr a = PeerAddr(peer);
  return a.ip.empty() ? peer : a.ip;
}

base::Error Server::Serve(const base::Context& ctx, netx::Conn& conn, Trust trust, const std::string& peer,
                          const ServeOptions& opts) {
  ++active_;
  struct Leave {
    Server* s;
    netx::Conn& c;
    bool open = false;
    ~Leave() {
      c.Close();
      if (open) --s->open_;
      --s->active_;
    }
  } leave{this, conn};

  conn.SetDeadline(base::SteadyDeadline(cfg_.handshake_timeout));
  auto send_clear = [&conn](const ojson& j) { return WriteRecord(conn, Dump(j)); };
  auto refuse = [&](const std::string& code) {
    (void)send_clear(ojson{{"t", "err"}, {"code", code}});
    return base::Make(HandshakeError{code});
  };

  // One address holds only a few handshakes at once, whatever it sends, so
  // that it can neither hold the port nor keep many hellos' work running;
  // the rest are turned away before anything is read. The server's own
  // computer is no stranger: its handshakes take no place in the total.
  const bool trusted = trust == Trust::kTrusted;
  PeerSlot slot(*this, PeerKey(peer), conn, !trusted);
  if (!slot.admitted()) return refuse("busy");
  // Takes one of the open tunnels' places, until the connection ends.
  auto take_place = [&] {
    if (trusted) {
      ++open_;
    } else {
      int n = open_.load();
      do {
        if (n >= cfg_.max_tunnels) return false;
      } while (!open_.compare_exchange_weak(n, n + 1));
    }
    leave.open = true;
    return true;
  };

  RecordReader reader(conn);
  if (auto err = ReadMagic(reader)) return err;
  auto rec = ReadRecord(reader, kMaxHandshakeRecord);
  if (!rec) return rec.error();
  auto hello = ParseHandshakeMsg(*rec);
  if (!hello || hello->t != "hello") return refuse("auth_required");
  if (hello->v != 1) return refuse("bad_version");
  slot.Spoke();
  // Known full before any work is done; the place itself is taken only once
  // the handshake has succeeded, so hellos never hold one.
  if (!trusted && open_.load() >= cfg_.max_tunnels) return refuse("busy");

  Session session;
  std::unique_ptr<RecordSealer> in, out;
  if (hello->mode == "srp") {
    // Each surface has its own lockout: guessers from outside cannot lock
    // the home network out, nor the other way round.
    Limiter& limiter = opts.limiter ? *opts.limiter : trust == Trust::kRemote ? *cfg_.limiter : *cfg_.home_limiter;
    if (limiter.Locked()) return refuse("locked");
    std::pair<std::optional<Credential>, std::string> got;
    if (cfg_.credential) got = cfg_.credential(trust);
    if (!got.first) return refuse(got.second.empty() ? "no_password" : got.second);
    const Credential& cred = *got.first;
    auto A = ParseBigHex(hello->A, kMaxAHexDigits);
    if (!A) return refuse("auth_required");
    auto srp = NewSRPServer(cred.verifier, cfg_.random);
    if (!srp) return srp.error();
    if ((*srp)->SetA(*A)) return refuse("auth_required");
    if (auto err = send_clear(ojson{{"t", "srp"},
                                    {"s", HexBytes(cred.salt)},
                                    {"B", (*srp)->PublicB().Hex()},
                                    {"iter", cred.iter < 1 ? kDefaultIter : cred.iter},
                                    {"kind", cred.kind}})) {
      return err;
    }
    auto proof_rec = ReadRecord(reader, kMaxHandshakeRecord);
    if (!proof_rec) return proof_rec.error();
    // A proof that comes while a lock runs is not tried, however early its
    // handshake began: otherwise handshakes opened before the lock would
    // go on guessing through it.
    if (limiter.Locked()) return refuse("locked");
    base::Result<std::string> m2 = base::Fail(ErrSRPInvalid());
    auto proof = ParseHandshakeMsg(*proof_rec);
    if (proof && proof->t == "proof" && !proof->M1.empty()) {
      if (auto m1 = ParseHexBytes(proof->M1)) m2 = (*srp)->Verify(*m1);
    }
    if (!m2) {
      bool locked = limiter.Fail();
      if (cfg_.logf) {
        cfg_.logf(fmt::format("web: wrong password ({} session) from {}{}", cred.kind, peer,
                              locked ? " — locked for 15 min" : ""));
      }
      return refuse("bad_password");
    }
    if (!take_place()) return refuse("busy");
    if (auto err = send_clear(ojson{{"t", "ok"}, {"M2", HexBytes(*m2)}})) return err;
    auto [c2s, s2c] = SessionKeys((*srp)->SharedKey());
    auto opener = RecordSealer::New(c2s);
    auto sealer = RecordSealer::New(s2c);
    if (!opener) return opener.error();
    if (!sealer) return sealer.error();
    in = std::move(*opener);
    out = std::move(*sealer);
    session = Session{cred.kind, trust, peer};
  } else if (hello->mode == "local" && trusted) {
    (void)take_place();
    if (auto err = send_clear(ojson{{"t", "ok"}, {"trusted", true}})) return err;
    session = Session{"trusted", trust, peer};
  } else {
    return refuse("auth_required");
  }
  slot.Release();
  conn.SetDeadline(netx::kNoDeadline);
  if (opts.opened) opts.opened(session);
  Tunnel tunnel(cfg_, conn, reader, std::move(session), std::move(in), std::move(out));
  return tunnel.Run(ctx);
}

}  // namespace luram::webtunnel
