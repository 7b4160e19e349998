/*
 * Runs a Link against a scripted relay over real loopback sockets and checks what can be seen from
 * outside: its Status, its log lines, the accepted connections and the requests the relay
 * received. The relay's handlers first verify the control link's signature and keep the resulting
 * verifier, and each later data link is checked against it before a test gets the socket. Links
 * run on a task of their own, so expectations about them are mostly polled for. Back-off and
 * log-rate tests move a manual clock by hand, while the others shorten the timings or make the
 * first wait so long that just one session takes place.
 */
#include "internal/dvrlink/link.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/sanitizers.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/dvrproto/control.h"
#include "internal/dvrproto/proto.h"
#include "internal/httpx/websocket.h"
#include "internal/netx/tcp.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/test_ca.h"

namespace luram::dvrlink {
namespace {

using namespace std::chrono_literals;
using dvrproto::Control;

// Built on the first call and then shared, because the relay compares the room of each control
// dial with this fingerprint. A Link built from another identity would fail that check.
const testutil::TestIdentity& Den() {
  static testutil::TestIdentity id("den");
  return id;
}

template <typename F>
bool Eventually(F pred, base::Duration limit = 5s) {
  // Measured on the real steady clock even where the Link runs on a manual one, since sockets and
  // tasks take real time. The predicate is tried before the time is looked at, so it runs at least
  // once, and one that turns true late still succeeds if it is seen before the limit is noticed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void Send(netx::WebSocket& ws, const Control& c) {
  // WriteMessage returns an error that tests true on failure, hence EXPECT_FALSE. A failed write
  // marks the test as failed but lets the script go on.
  EXPECT_FALSE(ws.WriteMessage(netx::WSType::kText, dvrproto::EncodeControl(c)));
}

Control Receive(netx::WebSocket& ws) {
  auto m = ws.ReadMessage();
  // A failed read and undecodable text both come back as a default Control, so callers recognise
  // failure by checking the fields they need.
  if (!m) return {};
  auto c = dvrproto::DecodeControl(m->data);
  return c ? *c : Control{};
}

// What the relay does, on our own WebSocket: a test scripts the control
// link; data links are checked against the key of the auth and handed to
// the test.
class FakeRelay {
 public:
  using Script = std::function<void(netx::WebSocket& ws, FakeRelay& relay)>;
  using DataFn = std::function<void(std::unique_ptr<netx::WebSocket> ws, const std::string& id)>;

  // stall: data upgrades wait for it, then are refused.
  // tls: serve wss with this certificate and key.
  explicit FakeRelay(Script script, DataFn data = nullptr, base::Event* stall = nullptr,
                     std::optional<testutil::CertAndKey> tls = std::nullopt)
      : script_(std::move(script)),
        data_(std::move(data)),
        stall_(stall),
        tls_(tls.has_value()),
        serving_([this](httpx::ResponseWriter& w, httpx::ServerRequest& r) { Serve(w, r); }, Options(tls)) {}

  std::string URL() const { return fmt::format("{}://127.0.0.1:{}/", tls_ ? "wss" : "ws", serving_.port()); }
  int control_dials() const { return control_dials_.load(); }
  int data_dials() const { return data_dials_.load(); }
  std::vector<std::string> user_agents() {
    std::scoped_lock lock(mu_);
    return user_agents_;
  }
  std::vector<std::string> data_queries() {
    std::scoped_lock lock(mu_);
    return data_queries_;
  }
  // Refuses the next control upgrades with this status (0: accept).
  std::atomic<int> refuse{0};

  // The challenge and its checks: true when the auth is the room's.
  bool Handshake(netx::WebSocket& ws, std::string nonce = "n0nce/+=") {
    Send(ws, {.t = "challenge", .nonce = nonce});
    Control auth = Receive(ws);
    auto cert = dvrproto::DecodeStd(auth.cert);
    auto sig = dvrproto::DecodeStd(auth.sig);
    // The version must be the one that Running, or the test itself, puts in the Config. Any
    // mismatch returns false without storing a verifier.
    if (auth.t != "auth" || auth.v != 1 || !cert || !sig || auth.version != "7.1.2") return false;
    // The room is derived from the certificate that was sent and not taken from the peer's word,
    // so the signature below ties key, room and this nonce together.
    const std::string room = dvrproto::Fingerprint(*cert);
    auto v = dvrproto::Verifier::FromCertificate(*cert);
    if (!v || !v->Verify(dvrproto::ControlMessage(room, nonce), *sig)) return false;
    // Taken after the verification, just to publish the result: Serve reads both fields while
    // handling data links, on other connections.
    std::scoped_lock lock(mu_);
    room_ = room;
    verifier_ = std::make_shared<dvrproto::Verifier>(*v);
    return true;
  }
  // Sends "ready" after a good auth.
  bool Ready(netx::WebSocket& ws) {
    // The verifier is stored before "ready" goes out, so a data link dialled because of a later
    // "open" already finds it in Serve.
    if (!Handshake(ws)) return false;
    Send(ws, {.t = "ready"});
    return true;
  }

 private:
  static httpx::ServerOptions Options(const std::optional<testutil::CertAndKey>& tls) {
    httpx::ServerOptions o;
    o.max_connections = 2048;
    o.max_connections_per_peer = 1024;
    if (tls) {
      netx::TLSServerConfig t;
      t.cert_pem = tls->cert_pem;
      t.key_pem = tls->key_pem;
      o.tls = t;
    }
    return o;
  }

  void Serve(httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    {
      std::scoped_lock lock(mu_);
      user_agents_.push_back(r.headers().Get("User-Agent"));
    }
    if (r.path() == "/v1/server") {
      // Counted before a possible refusal, so refused dials show up in control_dials() too; the
      // back-off tests depend on that.
      control_dials_.fetch_add(1);
      EXPECT_EQ(r.Query("room"), Den().Fingerprint());
      if (int status = refuse.load()) return httpx::PlainError(w, status, "busy");
      auto ws = httpx::UpgradeWebSocket(w, r);
      // The script runs inside the request handler, and the socket is destroyed once it returns. A
      // script that wants the session to last must therefore block, as with Hold.
      if (ws) script_(**ws, *this);
      return;
    }
    if (r.path() == "/v1/data") {
      // Counted before the signature check and the stall, so the number means requests that
      // arrived, not streams that opened.
      data_dials_.fetch_add(1);
      {
        std::scoped_lock lock(mu_);
        data_queries_.push_back(r.raw_query());
      }
      auto params = dvrproto::ParseDataQuery(r.raw_query());
      std::shared_ptr<dvrproto::Verifier> v;
      std::string room;
      {
        std::scoped_lock lock(mu_);
        // Copying the shared pointer under the lock lets the signature check below run without it,
        // even if another handshake replaces the verifier meanwhile.
        v = verifier_;
        room = room_;
      }
      // A data link that arrives before any good handshake finds no verifier and fails the test as
      // well.
      if (!params || !v || params->room != room || !v->Verify(dvrproto::DataMessage(room, params->id), params->sig)) {
        ADD_FAILURE() << "data link not signed for the room: " << r.raw_query();
        return httpx::PlainError(w, 403, "bad signature");
      }
      if (stall_) {
        // Ends when the event closes, the request's context ends or 20 s pass. In each case the
        // answer is 503 and no WebSocket is made.
        stall_->Wait(r.context(), 20s);
        return httpx::PlainError(w, 503, "stalled");
      }
      auto ws = httpx::UpgradeWebSocket(w, r);
      // Ownership goes to the test's function, so the stream lasts as long as that function keeps
      // the socket. Without a function the socket is dropped right after the upgrade.
      if (ws && data_) data_(std::move(*ws), params->id);
      return;
    }
    httpx::NotFound(w);
  }

  Script script_;
  DataFn data_;
  // Not owned: the event has to outlive the relay, so tests declare it first.
  base::Event* stall_;
  const bool tls_;
  std::atomic<int> control_dials_{0};
  std::atomic<int> data_dials_{0};
  std::mutex mu_;
  std::vector<std::string> user_agents_;
  std::vector<std::string> data_queries_;
  std::string room_;
  std::shared_ptr<dvrproto::Verifier> verifier_;
  // Declared last on purpose of order: it is constructed after the fields that Serve uses and
  // destroyed before them.
  testutil::ServingHTTP serving_;
};

// A Link under test with its log, run on a task of its own.
struct Running {
  explicit Running(Config cfg) {
    // These four fields are overwritten whatever the test put there. Identity and version have to
    // match what Handshake and Serve expect.
    cfg.chain_der = Den().ChainDER();
    cfg.key = Den().PrivateKey();
    cfg.version = "7.1.2";
    cfg.logf = [this](const std::string& line) {
      std::scoped_lock lock(mu);
      log.push_back(line);
    };
    auto l = Link::New(std::move(cfg));
    EXPECT_TRUE(l) << l.error().Message();
    link = std::move(*l);
    auto [c, cancel_fn] = base::WithCancel(base::Context());
    cancel = cancel_fn;
    // The task gets its own copy of the context, since the local one ends with the constructor.
    task = base::Thread("link-run", [this, c = c] { link->Run(c); });
  }
  ~Running() {
    // Cancelling first is what makes Run return; joining first would wait forever. The members
    // then go in reverse order, so the Link closes its open data links while the log and its
    // mutex, which logf uses, still exist.
    cancel();
    task.Join();
  }
  std::vector<std::string> Log() {
    std::scoped_lock lock(mu);
    // Returns a copy, because the Link's tasks may append to the log while a test looks through
    // it.
    return log;
  }
  int LogCount(std::string_view prefix) {
    int n = 0;
    for (const auto& l : Log()) n += l.starts_with(prefix);
    return n;
  }
  std::string State() { return link->Status().state; }

  std::mutex mu;
  std::vector<std::string> log;
  std::unique_ptr<Link> link;
  base::CancelFunc cancel;
  base::Thread task;
};

Timing Fast() {
  // The default ping interval of 30 s and pong wait of 20 s are far beyond the 5 s that Eventually
  // grants. The other timings keep their defaults.
  Timing t;
  t.ping_interval = 50ms;
  t.pong_wait = 100ms;
  return t;
}

// Holds the control link open until the test lets go.
struct Hold {
  base::Event release;
  void operator()(netx::WebSocket& ws) {
    while (!release.IsClosed()) {
      // The short deadline turns the blocking read into a poll: a timeout leads back to the look
      // at release, and any other error means the link has ended. Reading also keeps pings
      // answered. With a temporary, as in Hold{}(ws), nobody can close release, so it returns when
      // the socket fails.
      ws.SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
      auto m = ws.ReadMessage();
      if (!m && !base::Is(m.error(), netx::ErrTimeout())) return;
    }
  }
};

TEST(LinkNew, Refusals) {
  struct Case {
    std::string url;
    bool key;
    std::string fingerprint;
    std::string error;
  } cases[] = {
      {"http://relay.example", true, "", "relay URL must be ws(s)://host: \"http://relay.example\""},
      {"wss://", true, "", "relay URL must be ws(s)://host: \"wss://\""},
      {"ws://:80/x", true, "", "relay URL must be ws(s)://host: \"ws://:80/x\""},
      {"wss://relay.example", false, "", "relay: API certificate without a signing key"},
      {"wss://relay.example", true, "abc", "room must be a 64-hex SHA-256 certificate fingerprint"},
  };
  for (const auto& c : cases) {
    Config cfg{.url = c.url, .fingerprint = c.fingerprint};
    cfg.chain_der = Den().ChainDER();
    if (c.key) cfg.key = Den().PrivateKey();
    auto l = Link::New(cfg);
    ASSERT_FALSE(l) << c.url;
    EXPECT_EQ(l.error().Message(), c.error);
  }
  // Surrounding blanks, a newline and capitals in the room must be accepted, unlike the "abc"
  // above. The url is left empty here so that the built-in one shows up in the Status.
  Config cfg{.fingerprint = "  " + base::Upper(Den().Fingerprint()) + "\n"};
  cfg.chain_der = Den().ChainDER();
  cfg.key = Den().PrivateKey();
  auto l = Link::New(cfg);
  ASSERT_TRUE(l) << l.error().Message();
  Status s = (*l)->Status();
  EXPECT_EQ(s.url, LURAM_RELAY_URL);
  EXPECT_EQ(s.state, "disabled");
  EXPECT_TRUE(s.since.has_value());
  // lastError and listingError are empty and must be missing from the text, not written as empty
  // strings. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(StatusJSON(s), fmt::format(R"({{"enabled":false,"state":"disabled","url":")" LURAM_RELAY_URL R"(",)"
                                       R"("since":{},"streams":0,"streamsTotal":0,"bytesIn":0,"bytesOut":0,)"
                                       R"("reconnects":0}})",
                                       *s.since));
}

TEST(Link, RetryTextRoundsToATenthOfASecond) {
  struct Case {
    base::Duration wait;
    const char* text;
  } cases[] = {{650ms, "700ms"}, {1449ms, "1.4s"}, {1500ms, "1.5s"}, {30s, "30s"}, {59'960ms, "1m0s"}, {40ms, "0s"}};
  // Halves round up, so 650 ms gives 700ms while 1449 ms falls to 1.4s. Rounding comes before the
  // split into units: 59,960 ms becomes 60 s and is written 1m0s, and 40 ms rounds down to 0s.
  for (const auto& c : cases) EXPECT_EQ(RetryText(c.wait), c.text);
}

TEST(Link, OnlineThenStreamsBothWays) {
  base::Event open_sent;
  FakeRelay relay(
      [&](netx::WebSocket& ws, FakeRelay& r) {
        // An ASSERT in a script leaves just the lambda, which ends the control session; the test
        // body goes on.
        ASSERT_TRUE(r.Ready(ws));
        // Ignored: an open without an id, and other types.
        Send(ws, {.t = "open", .ip = "198.51.100.1"});
        Send(ws, {.t = "whatever", .limits = dvrproto::Limits{128, 65536, 600}});
        // The id holds a space, a slash and a plus so that the query check below proves the
        // escaping: it must arrive as s+1%2F%2B.
        Send(ws, {.t = "open", .id = "s 1/+", .ip = "203.0.113.9"});
        Send(ws, {.t = "open", .id = "s2", .ip = "not-an-ip"});
        open_sent.Close();
        Hold{}(ws);
      },
      [](std::unique_ptr<netx::WebSocket> ws, const std::string& id) {
        // Returning drops the relay's end at once. The server's connection is still handed over
        // and still counts as a stream until its owner destroys it, hence the count of 2 further
        // down.
        if (id == "s2") return;
        // Bytes to the server re-chunked as the relay likes; then echo the
        // server's writes message by message, sizes first.
        EXPECT_FALSE(ws->WriteMessage(netx::WSType::kBinary, "hel"));
        // An empty message must not reach the reader as a read of zero bytes, which would look
        // like the end of the stream.
        EXPECT_FALSE(ws->WriteMessage(netx::WSType::kBinary, ""));
        EXPECT_FALSE(ws->WriteMessage(netx::WSType::kBinary, "lo"));
        std::string sizes;
        size_t total = 0;
        while (total < 200 * 1024) {
          auto m = ws->ReadMessage();
          if (!m) break;
          EXPECT_EQ(m->type, netx::WSType::kBinary);
          sizes += std::to_string(m->data.size() / 1024) + " ";
          total += m->data.size();
        }
        EXPECT_FALSE(ws->WriteMessage(netx::WSType::kBinary, sizes));
        // Keeps the data link open until the server side closes it, so the counters are read while
        // the stream is alive.
        while (ws->ReadMessage()) {
        }
      });
  base::Queue<std::pair<std::unique_ptr<netx::Conn>, std::string>> accepted(4);
  Config cfg{.url = relay.URL(), .enabled = true};
  // Called on the data links' tasks. The queue is declared before the Running, so it outlives
  // them.
  cfg.accept = [&](std::unique_ptr<netx::Conn> c, std::string ip) { accepted.TryPush({std::move(c), ip}); };
  cfg.timing = Fast();
  Running run(cfg);
  // The state turns online a moment before its log line is written.
  ASSERT_TRUE(Eventually([&] { return run.State() == "online" && !run.Log().empty(); }));
  EXPECT_EQ(run.Log().front(), "relay/online url=" + relay.URL() + " room=" + Den().Fingerprint().substr(0, 12));
  ASSERT_TRUE(open_sent.Wait(base::Context(), 5s));

  std::map<std::string, std::unique_ptr<netx::Conn>> by_ip;
  for (int i = 0; i < 2; ++i) {
    auto a = accepted.Pop(base::Context(), 5s);
    ASSERT_TRUE(a);
    // Each data link has its own task, so the two may arrive in either order; the address tells
    // them apart.
    by_ip[a->second] = std::move(a->first);
  }
  ASSERT_EQ(by_ip.count("203.0.113.9"), 1u);
  ASSERT_EQ(by_ip.count("not-an-ip"), 1u);
  EXPECT_EQ(by_ip["203.0.113.9"]->RemoteAddr().String(), "203.0.113.9:0");
  EXPECT_EQ(by_ip["not-an-ip"]->RemoteAddr().network, "relay");
  EXPECT_EQ(by_ip["not-an-ip"]->RemoteAddr().String(), "relay:0");
  EXPECT_EQ(by_ip["203.0.113.9"]->LocalAddr().String(), "relay");
  // Four "open" or unknown messages were sent, yet two dials are expected: the one without an id
  // and the unknown type must not cause any.
  EXPECT_EQ(relay.data_dials(), 2);
  // The query: id, room, sig in this order, the sig unpadded URL-safe.
  for (const auto& q : relay.data_queries()) {
    EXPECT_TRUE(q.starts_with("id=s+1%2F%2B&room=" + Den().Fingerprint() + "&sig=") ||
                q.starts_with("id=s2&room=" + Den().Fingerprint() + "&sig="))
        << q;
    // Searches from just behind "&sig=", so any further equals sign would be base64 padding.
    EXPECT_EQ(q.find_first_of("=", q.find("&sig=") + 5), std::string::npos) << q;
  }
  for (const auto& ua : relay.user_agents()) EXPECT_EQ(ua, "Luram-Server/7.1.2");

  netx::Conn& c = *by_ip["203.0.113.9"];
  std::string got;
  char buf[16];
  // "hel" and "lo" are separate messages and may come from separate reads, so the loop collects
  // until all 5 bytes are there.
  while (got.size() < 5) {
    auto n = c.Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  // A read deadline that expires fails that read only.
  c.SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
  auto timed_out = c.Read(buf, sizeof buf);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), netx::ErrTimeout()));
  c.SetReadDeadline(netx::kNoDeadline);
  // 200 KiB go out as 64, 64, 64 and 8 KiB.
  ASSERT_FALSE(c.Write(std::string(200 * 1024, 'x')));
  got.clear();
  while (got.size() < 9) {
    auto n = c.Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "64 64 64 8 ");
  Status s = run.link->Status();
  EXPECT_EQ(s.streams, 2);
  EXPECT_EQ(s.streams_total, 2);
  // "hello" is 5 bytes and the reply "64 64 64 8 " is 11: three times 3 plus 2. Payload is
  // counted, without framing.
  EXPECT_EQ(s.bytes_in, 5 + 11);
  EXPECT_EQ(s.bytes_out, 200 * 1024);
  by_ip.clear();
  // Checked without polling: destroying a connection must lower the count before the destructor
  // returns.
  EXPECT_EQ(run.link->Status().streams, 0);
}

// The ends of a session that the relay decides, each with its reason.
TEST(Link, SessionEndsAndTheirReasons) {
  // Long enough to be cut. "relay error: " takes 13 of the 120 bytes a reason may have, so 107 of
  // the 300 are expected to remain. The wording also depends on the phase: "refused" before
  // "ready", "relay error" after it.
  const std::string long_code(300, 'c');
  struct Case {
    const char* name;
    FakeRelay::Script script;
    std::string reason;
  } cases[] = {
      {"ready first",
       [](netx::WebSocket& ws, FakeRelay&) {
         Send(ws, {.t = "ready"});
         Hold{}(ws);
       },
       "no challenge"},
      {"empty nonce",
       [](netx::WebSocket& ws, FakeRelay&) {
         Send(ws, {.t = "challenge"});
         Hold{}(ws);
       },
       "no challenge"},
      {"refused with a code",
       [](netx::WebSocket& ws, FakeRelay& r) {
         r.Handshake(ws);
         Send(ws, {.t = "error", .code = "bad_sig", .message = "m"});
         Hold{}(ws);
       },
       "refused: bad_sig"},
      {"refused without a code",
       [](netx::WebSocket& ws, FakeRelay& r) {
         r.Handshake(ws);
         Send(ws, {.t = "error", .message = "m"});
         Hold{}(ws);
       },
       "refused: error"},
      {"error with only a message",
       [](netx::WebSocket& ws, FakeRelay& r) {
         r.Ready(ws);
         // An "open" without an id must be skipped and not end the session, so the reason has to
         // come from the error that follows.
         Send(ws, {.t = "open"});
         Send(ws, {.t = "error", .message = "replaced by a newer link"});
         Hold{}(ws);
       },
       "relay error: replaced by a newer link"},
      {"a 300-byte code",
       [&](netx::WebSocket& ws, FakeRelay& r) {
         r.Ready(ws);
         Send(ws, {.t = "error", .code = long_code});
         Hold{}(ws);
       },
       "relay error: " + long_code.substr(0, 120 - 13)},
      {"binary control frame",
       [](netx::WebSocket& ws, FakeRelay&) {
         (void)ws.WriteMessage(netx::WSType::kBinary, R"({"t":"challenge","nonce":"x"})");
         Hold{}(ws);
       },
       "unexpected binary control frame"},
      {"closed after ready",
       [](netx::WebSocket& ws, FakeRelay& r) {
         r.Ready(ws);
         ws.Close();
       },
       "websocket: close 1000 (normal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(c.script);
    Config cfg{.url = relay.URL(), .enabled = true};
    cfg.timing = Fast();
    // With a jitter of zero the wait is half the band, 30 minutes, which is the retry_in expected
    // below. It also shows that the first band is not cut to the 60 s of max_backoff.
    cfg.timing.min_backoff = 1h;  // one session per case
    cfg.jitter = [](base::Duration) { return base::Duration::zero(); };
    Running run(cfg);
    ASSERT_TRUE(Eventually([&] { return run.State() == "offline"; }));
    Status s = run.link->Status();
    EXPECT_EQ(s.last_error, c.reason);
    EXPECT_LE(s.last_error.size(), 120u);
    EXPECT_EQ(s.reconnects, 1);
    // The state changes before the line is written, so the log is polled for separately.
    ASSERT_TRUE(Eventually([&] { return run.LogCount("relay/offline") == 1; }));
    EXPECT_EQ(run.Log().back(), "relay/offline reason=" + c.reason + " retry_in=30m0s");
  }
}

TEST(Link, OverWSSWithTheGivenRootsOnly) {
  testutil::TestCA ca;
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool online;
  } cases[] = {{"issued for the address", {}, true}, {"issued for another host", {"relay.example"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Queue<std::unique_ptr<netx::Conn>> accepted(1);
    FakeRelay relay(
        [](netx::WebSocket& ws, FakeRelay& r) {
          r.Ready(ws);
          Send(ws, {.t = "open", .id = "tls-1"});
          Hold{}(ws);
        },
        [](std::unique_ptr<netx::WebSocket> ws, const std::string&) {
          (void)ws->WriteMessage(netx::WSType::kBinary, "over tls");
          while (ws->ReadMessage()) {
          }
        },
        nullptr, ca.IssueServer(c.names));
    Config cfg{.url = relay.URL(), .enabled = true};
    cfg.dial.ca_pem = ca.cert_pem();
    cfg.timing.min_backoff = 1h;
    cfg.accept = [&](std::unique_ptr<netx::Conn> conn, std::string) { accepted.TryPush(std::move(conn)); };
    Running run(cfg);
    if (!c.online) {
      ASSERT_TRUE(Eventually([&] { return run.State() == "offline"; }));
      // With the wrong name the TLS handshake fails, so no HTTP request reaches Serve and nothing
      // is counted.
      EXPECT_EQ(relay.control_dials(), 0);
      continue;
    }
    auto conn = accepted.Pop(base::Context(), 5s);
    ASSERT_TRUE(conn);
    std::string got(8, '\0');
    size_t n = 0;
    while (n < got.size()) {
      auto r = (*conn)->Read(got.data() + n, got.size() - n);
      ASSERT_TRUE(r && *r > 0);
      n += *r;
    }
    EXPECT_EQ(got, "over tls");
  }
}

TEST(Link, RefusedUpgradeIsItsStatus) {
  FakeRelay relay([](netx::WebSocket&, FakeRelay&) {});
  // Set before the Link starts, so the first dial already meets it and the empty script is never
  // run.
  relay.refuse = 503;
  Config cfg{.url = relay.URL(), .enabled = true};
  cfg.timing.min_backoff = 1h;
  cfg.jitter = [](base::Duration) { return base::Duration::zero(); };
  Running run(cfg);
  ASSERT_TRUE(Eventually([&] { return run.State() == "offline"; }));
  EXPECT_EQ(run.link->Status().last_error, "http 503");
}

TEST(Link, SilenceAfterReadyEndsTheSession) {
  base::Event done;
  FakeRelay relay([&](netx::WebSocket& ws, FakeRelay& r) {
    r.Ready(ws);
    // Reads nothing more, so pings go unanswered.
    done.Wait(base::Context(), 10s);
  });
  Config cfg{.url = relay.URL(), .enabled = true};
  cfg.timing = Fast();
  cfg.timing.min_backoff = 1h;
  Running run(cfg);
  // Going online must be seen first; otherwise a session that failed earlier would also pass the
  // offline check.
  ASSERT_TRUE(Eventually([&] { return run.State() == "online"; }));
  ASSERT_TRUE(Eventually([&] { return run.State() == "offline"; }));
  // Lets the script return now; otherwise the relay's handler would sit out its 10 s.
  done.Close();
  EXPECT_EQ(run.link->Status().reconnects, 1);
}

// A clock that calls a hook at its first reading after it was armed.
class HookClock final : public base::Clock {
 public:
  base::Time Now() const override {
    std::function<void()> fn;
    {
      std::scoped_lock lock(mu_);
      // The hook is taken out under the lock and called after it is released, so a hook that reads
      // this clock again neither deadlocks nor runs twice.
      fn = std::exchange(hook_, nullptr);
    }
    if (fn) fn();
    return base::SystemClock().Now();
  }
  bool Sleep(const base::Context& ctx, base::Duration d) const override { return base::SystemClock().Sleep(ctx, d); }
  void Arm(std::function<void()> fn) {
    std::scoped_lock lock(mu_);
    hook_ = std::move(fn);
  }

 private:
  mutable std::mutex mu_;
  mutable std::function<void()> hook_;
};

TEST(Link, SwitchedOffAsASessionStartsNeverGoesOnline) {
  FakeRelay relay([](netx::WebSocket& ws, FakeRelay& r) {
    r.Ready(ws);
    Hold{}(ws);
  });
  HookClock clock;
  // Built without Running, which would start Run at once: the clock must be armed between New and
  // Run, so that a reading made by New cannot use up the hook.
  Config cfg{.url = relay.URL(), .version = "7.1.2", .enabled = true, .clock = &clock};
  cfg.chain_der = Den().ChainDER();
  cfg.key = Den().PrivateKey();
  cfg.timing = Fast();
  auto made = Link::New(cfg);
  ASSERT_TRUE(made);
  Link* link = made->get();
  // Run's first reading of the clock is the session's start: the switch
  // goes off after Run looked at it, before the session stored its cancel
  // function, so SetEnabled finds no session to end.
  clock.Arm([link] { link->SetEnabled(false); });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Thread task("link-run", [link, ctx = ctx] { link->Run(ctx); });
  // Time for a session started wrongly to reach the relay.
  std::this_thread::sleep_for(300ms);
  Status s = link->Status();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.reconnects, 0);
  EXPECT_EQ(relay.control_dials(), 0);
  // Shows that Run is still waiting for the switch and did not end when the session was called
  // off.
  link->SetEnabled(true);
  EXPECT_TRUE(Eventually([&] { return link->Status().state == "online"; }));
  cancel();
  // Run must have returned before the Link is destroyed at the end of the scope.
  task.Join();
}

TEST(Link, SwitchingOffWhileOnlineKeepsStreamsAndCountsNoReconnect) {
  FakeRelay relay(
      [](netx::WebSocket& ws, FakeRelay& r) {
        r.Ready(ws);
        Send(ws, {.t = "open", .id = "1", .ip = "192.0.2.1"});
        Hold{}(ws);
      },
      [](std::unique_ptr<netx::WebSocket> ws, const std::string&) {
        while (auto m = ws->ReadMessage()) {
          if (ws->WriteMessage(netx::WSType::kBinary, "echo:" + m->data)) break;
        }
      });
  base::Queue<std::unique_ptr<netx::Conn>> accepted(2);
  Config cfg{.url = relay.URL(), .enabled = true};
  cfg.accept = [&](std::unique_ptr<netx::Conn> c, std::string) { accepted.TryPush(std::move(c)); };
  cfg.timing = Fast();
  Running run(cfg);
  auto conn = accepted.Pop(base::Context(), 5s);
  ASSERT_TRUE(conn);
  ASSERT_EQ(run.State(), "online");
  run.link->SetEnabled(true);  // already on: nothing changes
  EXPECT_EQ(run.State(), "online");
  run.link->SetEnabled(false);
  // Not polled: SetEnabled must have changed the state by the time it returns.
  EXPECT_EQ(run.State(), "disabled");
  ASSERT_TRUE(Eventually([&] { return relay.control_dials() == 1; }));
  std::this_thread::sleep_for(100ms);
  Status s = run.link->Status();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.reconnects, 0);
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(run.LogCount("relay/offline"), 0);
  // The stream was opened by the session that has just ended and must still carry bytes both ways.
  ASSERT_FALSE((*conn)->Write("still"));
  std::string got;
  char buf[32];
  while (got.size() < 10) {
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "echo:still");
  EXPECT_EQ(relay.control_dials(), 1);
}

TEST(Link, BackoffBandsOnTheClock) {
  // Each control dial is refused; the waits are read off the manual clock at
  // both ends of each band.
  for (bool top : {false, true}) {
    SCOPED_TRACE(top ? "top of each band" : "bottom of each band");
    base::ManualClock clock;
    base::Event release;
    FakeRelay relay([&](netx::WebSocket& ws, FakeRelay& r) {
      r.Ready(ws);
      release.Wait(base::Context(), 10s);
    });
    relay.refuse = 503;
    Config cfg{.url = relay.URL(), .enabled = true, .clock = &clock};
    // A wait is half the band plus this value, so zero gives the bottom and half gives the top:
    // for the 8 s band, 4 s and 8 s.
    cfg.jitter = [top](base::Duration half) { return top ? half : base::Duration::zero(); };
    Running run(cfg);
    // Doubles from min_backoff; after 32 s the next would be 64 s, so max_backoff holds it at 60
    // s, twice to show that it stays there.
    std::vector<base::Duration> bands = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    int dials = 1;
    for (base::Duration band : bands) {
      const base::Duration wait = top ? band : band / 2;
      // Waiting for the sleeper matters: if the clock moved before Run had gone to sleep, the
      // advance would not count towards its wait.
      ASSERT_TRUE(Eventually([&] { return relay.control_dials() == dials && clock.Sleepers() == 1; }));
      // Stops 1 ms short to prove that the wait is not shorter, then the last millisecond must
      // bring the next dial.
      clock.Advance(wait - 1ms);
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(relay.control_dials(), dials) << "woke early in the band of " << base::FormatDuration(band);
      clock.Advance(1ms);
      ++dials;
      ASSERT_TRUE(Eventually([&] { return relay.control_dials() == dials; }));
    }
    // A session that lasted over a minute starts the bands anew.
    ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
    relay.refuse = 0;
    // Covers both ends of the band, a wait of 30 s and one of 60 s, and the next dial is accepted.
    clock.Advance(60s);
    ASSERT_TRUE(Eventually([&] { return run.State() == "online"; }));
    // Makes the session 61 s long on the Link's clock, just over long_session. The next wait must
    // then come from the 1 s band: 500 ms or 1 s.
    clock.Advance(61s);
    release.Close();
    ASSERT_TRUE(Eventually([&] { return run.State() == "offline" && clock.Sleepers() == 1; }));
    EXPECT_EQ(run.Log().back().substr(run.Log().back().find("retry_in=")), top ? "retry_in=1s" : "retry_in=500ms");
    const int before = relay.control_dials();
    relay.refuse = 503;
    clock.Advance(top ? 1s : 500ms);
    ASSERT_TRUE(Eventually([&] { return relay.control_dials() == before + 1; }));
  }
}

TEST(Link, SwitchingOnALinkThatIsOnDoesNotCutTheWaitShort) {
  // Never advanced, so the wait cannot run out by itself. A second dial could come just from
  // SetEnabled waking the Link.
  base::ManualClock clock;
  FakeRelay relay([](netx::WebSocket&, FakeRelay&) {});
  relay.refuse = 503;
  Config cfg{.url = relay.URL(), .enabled = true, .clock = &clock};
  Running run(cfg);
  ASSERT_TRUE(Eventually([&] { return relay.control_dials() == 1 && clock.Sleepers() == 1; }));
  const Status before = run.link->Status();
  run.link->SetEnabled(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.control_dials(), 1);
  const Status after = run.link->Status();
  EXPECT_EQ(after.state, "offline");
  // An unchanged time shows that the call did not even pass through another state.
  EXPECT_EQ(after.since, before.since);
  EXPECT_EQ(after.last_error, "http 503");
}

TEST(Link, OpensPastTheCapAreNotDialledAndLoggedOnceAMinute) {
#if defined(LURAM_TSAN)
  // ThreadSanitizer does not hold 256 dials at once reliably within the
  // test's minute; the same rule is checked there with a smaller cap, and
  // the default of 256 in the other builds.
  constexpr int kCap = 64;
#else
  constexpr int kCap = 256;
#endif
  base::ManualClock clock;
  base::Signal more;
  base::Event release;
  FakeRelay relay(
      [&](netx::WebSocket& ws, FakeRelay& r) {
        r.Ready(ws);
        for (int round = 0; round < 3; ++round) {
          // The first round goes 40 over the cap: of 296 opens 256 are dialled and 40 dropped,
          // with one log line. The later rounds send 5 each while the places are still taken, so
          // all of those are dropped.
          const int n = round == 0 ? kCap + 40 : 5;
          for (int i = 0; i < n; ++i) Send(ws, {.t = "open", .id = fmt::format("{}-{}", round, i)});
          // The rounds wait for the test, which moves the clock between them and so decides in
          // which minute a drop falls.
          if (round < 2 && !more.Wait(base::Context(), 10s)) return;
        }
        Hold{}(ws);
      },
      nullptr, &release);
  Config cfg{.url = relay.URL(), .enabled = true, .clock = &clock};
  // The held dials must outlast the test: a dial's deadline is real time,
  // and many dials at once take long under the sanitizers.
  cfg.timing.data_dial = std::chrono::minutes(10);
  // Left alone when the cap equals the default, so that build also checks that the default is 256.
  if (kCap != Timing{}.max_data_links) cfg.timing.max_data_links = kCap;
  Running run(cfg);
  // 256 dials at once take a while under the sanitizers.
  ASSERT_TRUE(Eventually([&] { return relay.data_dials() == kCap && run.LogCount("relay/data_dropped") == 1; }, 60s))
      << relay.data_dials() << " dials; log:\n"
      << fmt::format("{}", fmt::join(run.Log(), "\n"));
  EXPECT_EQ(run.LogCount(fmt::format("relay/data_dropped limit={}", kCap)), 1);
  // More opens within the minute: dropped, not logged again.
  more.Notify();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.data_dials(), kCap);
  EXPECT_EQ(run.LogCount("relay/data_dropped"), 1);
  // Before the notify, so that the drops of the last round fall past drop_log_every and are logged
  // again.
  clock.Advance(61s);
  more.Notify();
  ASSERT_TRUE(Eventually([&] { return run.LogCount("relay/data_dropped") == 2; }));
  EXPECT_EQ(relay.data_dials(), kCap);
  // The refused dials free their places; no log line carries a signature.
  release.Close();
  // One failure line for each dial that was held, and none for the dropped opens, which never
  // became dials.
  ASSERT_TRUE(Eventually([&] { return run.LogCount("relay/data_failed err=http 503") == kCap; }, 60s));
  for (const auto& line : run.Log()) EXPECT_EQ(line.find("sig="), std::string::npos) << line;
}

}  // namespace
}  // namespace luram::dvrlink
