/*
 * Keeps a control WebSocket open to a relay and turns the relay's "open" messages into netx::Conn
 * streams for the accept callback. Link::New checks the configuration and builds the State; Run
 * then repeats State::Session, with growing waits, while the switch is on. A session proves its
 * key by signing a challenge, then reads control messages, and OpenData starts a task with its own
 * WebSocket for an accepted "open". Relay bytes pass through DataLink::Copy and a pipe to
 * RelayConn::Read, while RelayConn::Write sends straight to the WebSocket. State::mu guards the
 * status fields and the running session's cancel function; the counters are atomics shared with
 * the streams.
 */
#include "internal/dvrlink/link.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <random>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/dvrproto/control.h"
#include "internal/dvrproto/proto.h"
#include "internal/netx/websocket.h"

// The build gives the default (LURAM_RELAY_URL in the top CMakeLists.txt).
#ifndef LURAM_RELAY_URL
#error "LURAM_RELAY_URL: the build names the built-in relay base URL"
#endif

namespace luram::dvrlink {
namespace {

constexpr size_t kControlLimit = 64 * 1024;
constexpr size_t kDataLimit = 1 << 20;
constexpr size_t kWritePiece = 64 * 1024;
constexpr size_t kCopyBuffer = 64 * 1024;
constexpr size_t kReasonBytes = 120;

// Counters shared with the data links, which may outlive a session and are
// owned by the relay surface once handed over.
struct Counters {
  // Goes up once a data dial has succeeded, whereas active goes up before the dial. Both come down
  // together in DataLink::Close.
  std::atomic<int64_t> streams{0};
  std::atomic<int64_t> streams_total{0};
  std::atomic<int64_t> bytes_in{0};
  std::atomic<int64_t> bytes_out{0};
  std::atomic<int> active{0};  // data links open or dialling
};

// One data link: the WebSocket, the pipe its bytes go through to the
// consumer, and the close bookkeeping. Shared by the consumer's connection
// and the copier task.
struct DataLink {
  std::unique_ptr<netx::WebSocket> ws;
  std::unique_ptr<netx::Conn> pr;  // read by the consumer
  std::unique_ptr<netx::Conn> pw;  // fed by the copier
  std::shared_ptr<Counters> counters;
  std::once_flag closed;

  // May be called repeatedly: by the consumer, by RelayConn's destructor and by ~Link. The once
  // flag lets the counters drop a single time, while the three closes run on each call.
  void Close() {
    std::call_once(closed, [this] {
      counters->streams.fetch_sub(1);
      counters->active.fetch_sub(1);
    });
    pr->Close();
    pw->Close();
    ws->CloseNow();
  }

  // Moves the relay's bytes into the pipe until either side ends.
  void Copy() {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      auto got = ws->ReadStream(buf.data(), buf.size());
      if (!got || *got == 0) break;
      // A failed pipe write means the consumer's side has gone, so there is no point in reading
      // more from the relay.
      if (pw->Write(std::string_view(buf.data(), *got))) break;
    }
    // Ends just the pipe's write side; the rest of the link stays up until Close.
    pw->CloseWrite();
  }
};

class RelayConn final : public netx::Conn {
 public:
  RelayConn(std::shared_ptr<DataLink> link, netx::Addr remote) : link_(std::move(link)), remote_(std::move(remote)) {
    set_marks(netx::Marks{.relayed = true});
  }
  // A consumer that drops the connection without calling Close still gives its slot in active
  // back.
  ~RelayConn() override { link_->Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    auto got = link_->pr->Read(buf, n);
    // Counts what the consumer has taken out of the pipe, not what has arrived from the relay.
    if (got) link_->counters->bytes_in.fetch_add(static_cast<int64_t>(*got));
    return got;
  }
  base::Error Write(std::string_view data) override {
    // Splits the data into binary messages of at most 64 KiB: 150000 bytes go out as 65536, 65536
    // and 18928. bytes_out grows after each piece, so a failure midway leaves the pieces already
    // sent counted.
    while (!data.empty()) {
      size_t n = std::min(data.size(), kWritePiece);
      if (auto err = link_->ws->WriteMessage(netx::WSType::kBinary, data.substr(0, n))) return err;
      link_->counters->bytes_out.fetch_add(static_cast<int64_t>(n));
      data.remove_prefix(n);
    }
    return {};
  }
  void Close() override { link_->Close(); }
  // Sends the WebSocket close frame and leaves the pipe alone, so reading can go on.
  base::Error CloseWrite() override { return link_->ws->WriteClose(netx::kWSCloseNormal, ""); }
  void SetReadDeadline(netx::Deadline t) override { link_->pr->SetReadDeadline(t); }
  // Writes wait only on the relay's flow control; the stream's own peer
  // sets the pace.
  void SetWriteDeadline(netx::Deadline) override {}
  netx::Addr LocalAddr() const override { return netx::Addr{"relay", "", 0}; }
  netx::Addr RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<DataLink> link_;
  netx::Addr remote_;
};

// The remote address of a stream: the client's IP with port 0, or "relay:0"
// when the relay gave no IP address.
netx::Addr RemoteOf(const std::string& ip) {
  std::string canonical = netx::CanonicalIP(ip);
  if (!canonical.empty()) return netx::Addr{"tcp", canonical, 0};
  return netx::Addr{"relay", "", 0, "relay:0"};
}

// Cuts by bytes and may split a multi-byte character. StatusJSON copes with that through its
// replace handler, where a strict dump would throw.
std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

base::Duration UniformJitter(base::Duration half) {
  // One generator per thread, so no lock is needed. The result lies between 0 and half, both
  // included.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  if (half <= base::Duration::zero()) return base::Duration::zero();
  std::uniform_int_distribution<int64_t> d(0, half.count());
  return base::Duration(d(rng));
}

// The session ended because the link was switched off as it started.
const base::Error& ErrSwitchedOff() {
  // A single shared instance, which Run recognises with base::Is to tell this ending from a real
  // failure.
  static const base::Error e = base::Errorf("relay: switched off");
  return e;
}

// Accepts ws and wss in any letter case, and needs a host: "relay:443/x" gives the authority
// "relay:443" and the host "relay", while ":443" gives an empty host and is refused. User
// information before an "@" is refused too.
bool ValidBase(std::string_view url) {
  std::string lower = base::Lower(url);
  size_t skip = lower.starts_with("wss://") ? 6 : lower.starts_with("ws://") ? 5 : 0;
  if (skip == 0) return false;
  std::string_view rest = url.substr(skip);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // Without a closing bracket find gives npos, and npos + 1 is 0, so the host becomes empty and
    // is refused. "[]" fails on its size.
    host = host.substr(0, host.find(']') + 1);
    return host.size() > 2 && host.back() == ']';
  }
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

}  // namespace

std::string RetryText(base::Duration wait) {
  const auto step = std::chrono::milliseconds(100);
  // Rounds to the nearest tenth of a second by whole-number division: 1240 ms becomes 1200 ms and
  // 1250 ms becomes 1300 ms.
  auto rounded = (wait + step / 2) / step * step;
  return base::FormatDuration(rounded);
}

std::string StatusJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["state"] = s.state;
  j["url"] = s.url;
  if (s.since) j["since"] = *s.since;
  if (!s.last_error.empty()) j["lastError"] = s.last_error;
  j["streams"] = s.streams;
  j["streamsTotal"] = s.streams_total;
  j["bytesIn"] = s.bytes_in;
  j["bytesOut"] = s.bytes_out;
  j["reconnects"] = s.reconnects;
  if (!s.listing_error.empty()) j["listingError"] = s.listing_error;
  // Indent -1 gives one line. The replace handler swaps invalid UTF-8 for the replacement
  // character.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Link::State {
  Config cfg;
  std::string room;
  std::string base;
  // Can be read without mu, but a decision that also changes the state reads it again under mu, so
  // that it cannot overwrite "disabled".
  std::atomic<bool> enabled{false};
  base::ClockSignal wake;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::atomic<int64_t> reconnects{0};

  mutable std::mutex mu;
  std::string state;
  std::optional<base::Time> since;
  std::string last_error;
  // Set by Session and cleared by Run after the session has ended; empty means there is nothing to
  // cancel. Guarded by mu.
  base::CancelFunc ctl_cancel;
  std::optional<base::Time> last_drop_log;

  // Data links: their tasks, and the open ones to close when the Link goes.
  base::TaskGroup data_tasks;
  std::mutex links_mu;
  // Weak, so that the list does not keep a finished stream alive.
  std::list<std::weak_ptr<DataLink>> links;

  const base::Clock& clock() const { return cfg.clock ? *cfg.clock : base::SystemClock(); }
  void Log(const std::string& line) const {
    if (cfg.logf) cfg.logf(line);
  }

  // Call with mu held.
  void SetStateLocked(const std::string& next, const std::string& reason) {
    // since moves only when the state really changes. An empty reason keeps the old last_error, so
    // "connecting" after a failure still shows what went wrong until the link is online or
    // disabled.
    if (next != state) since = clock().Now();
    state = next;
    if (!reason.empty()) last_error = reason;
    if (next == "online" || next == "disabled") last_error.clear();
  }
  void SetState(const std::string& next, const std::string& reason = "") {
    std::scoped_lock lock(mu);
    SetStateLocked(next, reason);
  }

  netx::WSDialConfig DialConfig(size_t read_limit) const {
    netx::WSDialConfig d;
    d.headers = {{"User-Agent", "Luram-Server/" + cfg.version}};
    d.tls.ca_pem = cfg.dial.ca_pem;
    d.options.read_limit = read_limit;
    return d;
  }

  base::Error Session(const base::Context& parent);
  void OpenData(const base::Context& session, std::string id, std::string ip);
};

namespace {

base::Result<dvrproto::Control> ReadControl(netx::WebSocket& ws) {
  auto msg = ws.ReadMessage();
  if (!msg) return base::Fail(msg.error());
  if (msg->type != netx::WSType::kText) return base::Fail(base::Errorf("unexpected binary control frame"));
  return dvrproto::DecodeControl(msg->data);
}

base::Error WriteControl(netx::WebSocket& ws, const dvrproto::Control& c, base::Duration timeout) {
  ws.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
  auto err = ws.WriteMessage(netx::WSType::kText, dvrproto::EncodeControl(c));
  // Cleared again so that the limit for this message does not hit later writes.
  ws.SetWriteDeadline(netx::kNoDeadline);
  return err;
}

// The dial's error as the status shows it: a refused upgrade is its status.
base::Error DialError(const base::Error& err) {
  if (const auto* refused = base::As<netx::WSUpgradeRefused>(err)) return base::Errorf("http {}", refused->status);
  return err;
}

}  // namespace

// Runs one control connection from dial to end and blocks meanwhile. It relies on New having
// checked that the key is set and the certificate chain is not empty.
base::Error Link::State::Session(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  struct CancelAtEnd {
    base::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};
  {
    std::scoped_lock lock(mu);
    // SetEnabled(false) may have run between Run's look at the switch and
    // here, finding no session to cancel: the switch is read again under
    // the lock that guards the cancel function.
    if (!enabled.load()) return ErrSwitchedOff();
    ctl_cancel = cancel;
    SetStateLocked("connecting", "");
  }
  const Timing& t = cfg.timing;
  std::unique_ptr<netx::WebSocket> ws;
  {
    // The dial's context is a child of ctx, so switching off also ends a dial in progress.
    auto [dial_ctx, dial_cancel] = base::WithTimeout(ctx, t.control_dial);
    auto dialled = netx::DialWebSocket(dial_ctx, base + "/v1/server?room=" + room, DialConfig(kControlLimit));
    dial_cancel();
    if (!dialled) return DialError(dialled.error());
    ws = std::move(*dialled);
  }
  // Every return closes the WebSocket at once, without a closing handshake.
  netx::WebSocket* raw = ws.get();
  // This is what ends a blocked ReadControl on cancellation, as the socket has no read deadline
  // once the relay is ready. The handle is declared after ws and so is destroyed before it.
  auto close_on_end = ctx.OnDone([raw] { raw->CloseNow(); });

  ws->SetReadDeadline(std::chrono::steady_clock::now() + t.control_read);
  auto challenge = ReadControl(*ws);
  if (!challenge) return challenge.error();
  if (challenge->t != "challenge" || challenge->nonce.empty()) return base::Errorf("no challenge");
  // The signature covers the room together with the relay's nonce, which is why an empty nonce is
  // turned down above.
  auto sig = dvrproto::Sign(cfg.key, dvrproto::ControlMessage(room, challenge->nonce));
  if (!sig) return sig.error();
  dvrproto::Control auth{.t = "auth",
                         .v = dvrproto::kProtocolVersion,
                         .cert = dvrproto::EncodeStd(cfg.chain_der.front()),
                         .sig = dvrproto::EncodeStd(*sig),
                         .version = cfg.version};
  if (auto err = WriteControl(*ws, auth, t.control_write)) return err;
  // A new deadline, so that the time spent on the challenge and on signing does not shorten the
  // wait for the answer.
  ws->SetReadDeadline(std::chrono::steady_clock::now() + t.control_read);
  auto ready = ReadControl(*ws);
  if (!ready) return ready.error();
  if (ready->t != "ready") return base::Errorf("refused: {}", ready->code.empty() ? ready->t : ready->code);
  // An idle control link may be silent for long; from here the pings below decide whether it is
  // alive.
  ws->SetReadDeadline(netx::kNoDeadline);
  {
    // Switched off while the relay answered: "disabled" stays.
    std::scoped_lock lock(mu);
    if (!enabled.load()) return ErrSwitchedOff();
    SetStateLocked("online", "");
  }
  Log(fmt::format("relay/online url={} room={}", cfg.url, room.substr(0, 12)));

  // A failed ping cancels ctx, which closes the socket, which makes ReadControl in the loop below
  // fail and so ends the session.
  base::Thread keepalive("relay-ping", [&, ctx = ctx, cancel = cancel] {
    while (base::SleepFor(ctx, t.ping_interval)) {
      if (raw->Ping(ctx, t.pong_wait)) {
        cancel();
        return;
      }
    }
  });
  base::Error end;
  for (;;) {
    auto msg = ReadControl(*ws);
    if (!msg) {
      end = msg.error();
      break;
    }
    // An "open" without an id and messages of other types are passed over.
    if (msg->t == "open" && !msg->id.empty()) {
      OpenData(ctx, msg->id, msg->ip);
    } else if (msg->t == "error") {
      end = base::Errorf("relay error: {}", msg->code.empty() ? msg->message : msg->code);
      break;
    }
  }
  // Must come before Join: the ping thread sleeps until ctx is done, and it uses raw, so it has to
  // finish before ws is destroyed.
  cancel();
  keepalive.Join();
  return end;
}

void Link::State::OpenData(const base::Context& session, std::string id, std::string ip) {
  const Timing& t = cfg.timing;
  // Takes the slot first and checks afterwards, so simultaneous callers cannot pass the limit
  // together. fetch_add gives the count before the increase: with a limit of 4 and 4 links active
  // it returns 4, and the slot is handed back.
  if (counters->active.fetch_add(1) >= t.max_data_links) {
    counters->active.fetch_sub(1);
    bool log = false;
    {
      std::scoped_lock lock(mu);
      base::Time now = clock().Now();
      // At most one line per drop_log_every, however many requests are dropped. The line is
      // written after mu is released.
      if (!last_drop_log || now - *last_drop_log >= t.drop_log_every) {
        last_drop_log = now;
        log = true;
      }
    }
    if (log) Log(fmt::format("relay/data_dropped limit={}", t.max_data_links));
    return;
  }
  auto sig = dvrproto::Sign(cfg.key, dvrproto::DataMessage(room, id));
  if (!sig) {
    counters->active.fetch_sub(1);
    return;
  }
  std::string url = base + "/v1/data?" + dvrproto::DataQuery(id, room, *sig);
  // The task uses this, which stays valid because ~Link waits for data_tasks. In the task the
  // session's context bounds just the dial, so a stream may go on after its control link has
  // ended.
  data_tasks.Go("relay-data", [this, session, url = std::move(url), ip = std::move(ip)] {
    auto [dial_ctx, dial_cancel] = base::WithTimeout(session, cfg.timing.data_dial);
    auto dialled = netx::DialWebSocket(dial_ctx, url, DialConfig(kDataLimit));
    dial_cancel();
    if (!dialled) {
      counters->active.fetch_sub(1);
      // The query carries the signature: the text names no URL.
      Log(fmt::format("relay/data_failed err={}", Cut(DialError(dialled.error()).Message(), kReasonBytes)));
      return;
    }
    auto link = std::make_shared<DataLink>();
    link->ws = std::move(*dialled);
    auto [pr, pw] = netx::Pipe(kCopyBuffer);
    link->pr = std::move(pr);
    link->pw = std::move(pw);
    link->counters = counters;
    counters->streams.fetch_add(1);
    counters->streams_total.fetch_add(1);
    {
      std::scoped_lock lock(links_mu);
      // Pruned at each addition, or the list would grow with every stream ever opened.
      links.remove_if([](const std::weak_ptr<DataLink>& w) { return w.expired(); });
      links.push_back(link);
    }
    if (cfg.accept) {
      // accept runs on this task and Copy starts after it returns, so a callback that waits here
      // for the relay's bytes would wait in vain.
      cfg.accept(std::make_unique<RelayConn>(link, RemoteOf(ip)), ip);
    } else {
      link->Close();
    }
    link->Copy();
  });
}

Link::Link(std::unique_ptr<State> s) : s_(std::move(s)) {}

Link::~Link() {
  std::list<std::shared_ptr<DataLink>> open;
  {
    std::scoped_lock lock(s_->links_mu);
    for (auto& w : s_->links) {
      if (auto l = w.lock()) open.push_back(std::move(l));
    }
  }
  // Closed before the wait, since the copier tasks run until their sockets or pipes end, and
  // outside links_mu, which the collecting loop above has released.
  for (auto& l : open) l->Close();
  s_->data_tasks.Wait();
}

std::string_view BuiltInURL() { return LURAM_RELAY_URL; }

base::Result<std::unique_ptr<Link>> Link::New(Config cfg) {
  if (cfg.url.empty()) cfg.url = BuiltInURL();
  if (!ValidBase(cfg.url)) return base::Fail(base::Errorf("relay URL must be ws(s)://host: {}", base::Quote(cfg.url)));
  if (cfg.key == nullptr || cfg.chain_der.empty()) {
    return base::Fail(base::Errorf("relay: API certificate without a signing key"));
  }
  // The chain was checked for being empty above, so front() has an element to return.
  if (cfg.fingerprint.empty()) cfg.fingerprint = dvrproto::Fingerprint(cfg.chain_der.front());
  auto room = dvrproto::NormalizeRoom(cfg.fingerprint);
  if (!room) return base::Fail(room.error());
  Timing& t = cfg.timing;
  if (t.min_backoff <= base::Duration::zero()) t.min_backoff = std::chrono::seconds(1);
  if (t.max_backoff <= base::Duration::zero()) t.max_backoff = std::chrono::seconds(60);
  if (!cfg.jitter) cfg.jitter = UniformJitter;
  auto s = std::make_unique<State>();
  s->room = *room;
  // Trailing slashes go from base because the request paths add their own; cfg.url keeps the given
  // form for the status. These fields are read before cfg is moved into the state.
  s->base = cfg.url;
  while (!s->base.empty() && s->base.back() == '/') s->base.pop_back();
  s->enabled.store(cfg.enabled);
  s->cfg = std::move(cfg);
  s->SetState(s->cfg.enabled ? "connecting" : "disabled");
  return std::unique_ptr<Link>(new Link(std::move(s)));
}

void Link::SetEnabled(bool on) {
  // Setting the switch to the value it already has changes nothing and wakes nobody.
  if (s_->enabled.exchange(on) == on) return;
  {
    std::scoped_lock lock(s_->mu);
    if (on) {
      s_->SetStateLocked("connecting", "");
    } else {
      // Session stores its cancel function under the same lock after reading the switch again.
      // Either it sees the link switched off, or this call finds a session to cancel.
      if (s_->ctl_cancel) s_->ctl_cancel();
      s_->SetStateLocked("disabled", "");
    }
  }
  // Wakes Run from its wait for the switch as well as from a retry wait.
  s_->wake.Notify();
}

bool Link::Enabled() const { return s_->enabled.load(); }

Status Link::Status() const {
  // Qualified because the method's own name hides the type inside Link.
  dvrlink::Status out;
  out.enabled = s_->enabled.load();
  out.url = s_->cfg.url;
  {
    std::scoped_lock lock(s_->mu);
    out.state = s_->state;
    if (s_->since) out.since = base::UnixSeconds(*s_->since);
    out.last_error = s_->last_error;
  }
  // Read one by one outside mu, so the numbers need not belong to the same instant.
  out.streams = s_->counters->streams.load();
  out.streams_total = s_->counters->streams_total.load();
  out.bytes_in = s_->counters->bytes_in.load();
  out.bytes_out = s_->counters->bytes_out.load();
  out.reconnects = s_->reconnects.load();
  return out;
}

// Blocks until ctx is done, and the Link must outlive the call.
void Link::Run(const base::Context& ctx) {
  State& s = *s_;
  const Timing& t = s.cfg.timing;
  base::Duration b = t.min_backoff;
  while (!ctx.IsDone()) {
    if (!s.enabled.load()) {
      s.wake.Sleep(ctx, s.clock(), base::kForever);
      // Switching off and on starts again from the shortest wait.
      b = t.min_backoff;
      continue;
    }
    const base::Time t0 = s.clock().Now();
    base::Error err = s.Session(ctx);
    {
      std::scoped_lock lock(s.mu);
      s.ctl_cancel = nullptr;
    }
    if (ctx.IsDone()) return;
    if (base::Is(err, ErrSwitchedOff())) continue;
    // A session that lasted long enough counts as a success, so the next failure is retried
    // quickly.
    if (s.clock().Now() - t0 > t.long_session) b = t.min_backoff;
    std::string reason = err ? Cut(err.Message(), kReasonBytes) : "closed";
    {
      // Under the lock SetEnabled takes: a session ended by switching off
      // records no "offline" and no reconnect.
      std::scoped_lock lock(s.mu);
      if (!s.enabled.load()) continue;
      s.SetStateLocked("offline", reason);
      // With the state, so that a status reading "offline" counts it.
      s.reconnects.fetch_add(1);
    }
    const base::Duration half = b / 2;
    // With the default jitter the wait lies between half of b and all of b: for 8 s, between 4 and
    // 8 s.
    const base::Duration wait = half + s.cfg.jitter(half);
    s.Log(fmt::format("relay/offline reason={} retry_in={}", reason, RetryText(wait)));
    s.wake.Sleep(ctx, s.clock(), wait);
    if (ctx.IsDone()) return;
    // Doubles up to the cap: from 1 s with a cap of 60 s the steps are 1, 2, 4, 8, 16, 32 and 60.
    b = std::min(2 * b, t.max_backoff);
  }
}

}  // namespace luram::dvrlink
