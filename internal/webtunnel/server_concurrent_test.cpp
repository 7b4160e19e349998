/*
 * Runs the web tunnel server against in-memory pipes, with the test playing the page at one end
 * and Serve running on a thread of its own at the other. The fixture holds a config that a test
 * may change, builds the server from it at the first Start, and keeps the started tunnels until
 * TearDown closes and joins them. Handler, credential and log callbacks run on the serving side,
 * so what they share with the test is guarded by a mutex or an atomic, or changed only between
 * handshakes. Lockout time comes from a manual clock the tests advance, while handshake, idle,
 * ping and write timeouts run in real time and are shortened where a test waits for them.
 */
#include "internal/webtunnel/server.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/netx/conn.h"
#include "internal/webtunnel/record.h"
#include "internal/webtunnel/srp.h"
#include "internal/webtunnel/tunnel_client_testing.h"

namespace luram::webtunnel {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::TunnelClient;

// The password whose verifier SetUp stores as the server's credential; a sign-in with other text
// must fail at the proof.
constexpr char kPipePassword[] = "correct horse";
// Used as raw bytes. The challenge carries it as hex, which the wrong-proof test compares through
// HexBytes.
const std::string kPipeSalt = "0123456789abcdef";

// One tunnel on a pipe, served on its own task.
struct PipeTunnel {
  // The order of the members matters: tc refers to *client and the thread uses *server, and
  // members are destroyed in reverse order, so both pipe ends outlive their users.
  std::unique_ptr<netx::Conn> client;
  std::unique_ptr<netx::Conn> server;
  std::unique_ptr<TunnelClient> tc;
  base::Thread thread;
  base::Error result;             // read after Join
  // Atomic because a test may poll it while the thread still runs. It is set after result is
  // stored.
  std::atomic<bool> done{false};  // Serve returned
  void Join() { thread.Join(); }
};

// Counts this process's threads from Linux's procfs, which has one directory per thread. Names
// that start with a dot are skipped, which leaves out "." and "..".
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

class WebTunnelServerTest : public ::testing::Test {
 protected:
  // Each test starts with a working password credential and a handler that answers "hi". An
  // iteration count of 1 keeps key derivation cheap, since some tests sign in dozens of times.
  // Only limiter is put on the manual clock here; home_limiter keeps its default unless a test
  // sets it.
  void SetUp() override {
    cred_ = Credential{"password", kPipeSalt, Verifier(kPipePassword, kPipeSalt, 1), 1};
    cfg_.limiter = NewLimiter(clock_);
    // Reads cred_ and cred_code_ at the time of the call, so a test can change the credential
    // under a server that already exists. The count shows whether the server asked at all.
    cfg_.credential = [this](Trust) {
      ++cred_calls_;
      return std::make_pair(cred_, cred_code_);
    };
    cfg_.logf = [this](const std::string& line) {
      std::scoped_lock lock(log_mu_);
      logs_.push_back(line);
    };
    // Goes through handler_ instead of storing it, so a test can assign handler_ without touching
    // the config the server was built with.
    cfg_.handler = [this](httpx::ResponseWriter& w, httpx::ServerRequest& r) { handler_(w, r); };
    handler_ = [](httpx::ResponseWriter& w, httpx::ServerRequest&) { (void)w.Write("hi"); };
  }

  // Closing the client end is what makes a tunnel's Serve return, as ctx_ is not cancelled. The
  // joins must come before the fixture is destroyed, because the serving threads use the server,
  // ctx_ and the callbacks that capture this.
  void TearDown() override {
    for (auto& t : tunnels_) {
      t->client->Close();
      t->Join();
    }
  }

  // Builds the server on first use, so a test must edit cfg_ before its first Start. NewServer
  // takes the config by value: later edits reach nothing until server_ is reset. The limiters are
  // shared pointers, so cfg_.limiter stays the very object the server counts on.
  Server& server() {
    if (!server_) server_ = NewServer(cfg_);
    return *server_;
  }

  // Starts one tunnel and returns at once, before Serve has necessarily run, so tests that depend
  // on the server's counts poll for them. The default buffer of 4 MiB is larger than any response
  // here, which keeps a slow reader from blocking the server unless a test passes a smaller one.
  PipeTunnel& Start(Trust trust, size_t buffer = 4 << 20, const std::string& peer = "192.0.2.7:5000") {
    auto t = std::make_unique<PipeTunnel>();
    auto [c, s] = netx::Pipe(buffer);
    t->client = std::move(c);
    t->server = std::move(s);
    t->tc = std::make_unique<TunnelClient>(*t->client);
    // The heap object stays where it is when the owning pointer moves into tunnels_, so this
    // pointer and the returned reference hold until tunnels_ is cleared.
    PipeTunnel* raw = t.get();
    // Resolved on the test's thread, so the lazy construction in server() is not raced by the
    // serving threads.
    Server* srv = &server();
    t->thread = base::Thread("wt-test-serve", [raw, srv, trust, peer, this] {
      raw->result = srv->Serve(ctx_, *raw->server, trust, peer);
      raw->done = true;
    });
    tunnels_.push_back(std::move(t));
    return *raw;
  }

  // A tunnel from the i-th of many addresses.
  PipeTunnel& StartFrom(int i, Trust trust) {
    // Varies the last two numbers of the address: i = 0 gives 0 and 1, i = 249 gives 0 and 250, i
    // = 250 gives 1 and 1. The last number thus stays within 1 to 250 and no two values of i used
    // here share an address.
    return Start(trust, 4 << 20, fmt::format("198.51.{}.{}:4000", i / 250, 1 + i % 250));
  }

  // Waits until n connections are inside Serve.
  void WaitActive(int n) {
    for (int i = 0; i < 1000 && server().Active() < n; ++i) {
      base::SleepFor(base::Context(), milliseconds(5));
    }
    ASSERT_EQ(server().Active(), n);
  }

  // Returns the refusal code, or a text with the actual error when the result was not a
  // HandshakeError, so that a failed comparison shows what happened instead.
  std::string Refusal(const base::Error& err) {
    auto* h = base::As<HandshakeError>(err);
    return h ? h->code : "not refused: " + err.Message();
  }

  // Returns a copy made under the lock, since serving threads may append while the test looks at
  // the lines.
  std::vector<std::string> Logs() {
    std::scoped_lock lock(log_mu_);
    return logs_;
  }

  // Moves only when a test calls Advance, so a 15-minute lock can be tested to the second without
  // waiting.
  base::ManualClock clock_;
  base::Context ctx_;
  std::optional<Credential> cred_;
  std::string cred_code_;
  // Atomic because the credential callback increments it on the serving threads.
  std::atomic<int> cred_calls_{0};
  httpx::Handler handler_;
  Config cfg_;
  std::unique_ptr<Server> server_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  // Held by pointer so that the references Start hands out survive the growth of the vector.
  std::vector<std::unique_ptr<PipeTunnel>> tunnels_;
};

TEST_F(WebTunnelServerTest, HelloRefusals) {
  // A equal to N is zero modulo N, just like "0". SRP requires the server to reject such a value,
  // because the shared secret would be zero whatever the password.
  std::string n_hex = N().Hex();
  // The code depends on what is wrong. A version that is absent or another integer gives
  // "bad_version", while one of the wrong type ("1" or 1.5) makes the hello malformed and gives
  // "auth_required". Local mode is accepted on the trusted surface alone, so the same hello is
  // refused from the LAN and from remote. In SRP mode, A must be plain hex digits with no sign,
  // prefix or space.
  struct Case {
    std::string hello;
    Trust trust;
    std::string code;
  } cases[] = {
      {"not json", Trust::kTrusted, "auth_required"},
      {"[1]", Trust::kTrusted, "auth_required"},
      {R"({"t":"Hello","v":1,"mode":"local"})", Trust::kTrusted, "auth_required"},
      {R"({"t":"hello","mode":"local"})", Trust::kTrusted, "bad_version"},
      {R"({"t":"hello","v":2,"mode":"local"})", Trust::kTrusted, "bad_version"},
      {R"({"t":"hello","v":"1","mode":"local"})", Trust::kTrusted, "auth_required"},
      {R"({"t":"hello","v":1.5,"mode":"local"})", Trust::kTrusted, "auth_required"},
      {R"({"t":"hello","v":1,"mode":7})", Trust::kTrusted, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"local"})", Trust::kLan, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"local"})", Trust::kRemote, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"other"})", Trust::kTrusted, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"srp"})", Trust::kRemote, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"srp","A":""})", Trust::kRemote, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"srp","A":"-1f"})", Trust::kRemote, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"srp","A":"0x1f"})", Trust::kRemote, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"srp","A":" 1f"})", Trust::kRemote, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"srp","A":"0"})", Trust::kRemote, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"srp","A":")" + n_hex + R"("})", Trust::kRemote, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"srp","A":")" + std::string(515, '1') + R"("})", Trust::kRemote, "auth_required"},
      {R"({"t":"hello","v":1,"mode":"srp","A":5})", Trust::kRemote, "auth_required"},
  };
  for (const auto& c : cases) {
    // Cut short because the cases with an overlong A or with N would fill the trace with digits.
    SCOPED_TRACE(c.hello.substr(0, 60));
    PipeTunnel& t = Start(c.trust);
    // A base::Error is true when it holds an error, so ASSERT_FALSE here means that the send
    // succeeded.
    ASSERT_FALSE(t.tc->SendMagicAnd(c.hello));
    auto reply = t.tc->ReadClearJSON();
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, (json{{"t", "err"}, {"code", c.code}}));
    // result is written by the serving thread without a lock, so it may be read only after the
    // join.
    t.Join();
    EXPECT_EQ(Refusal(t.result), c.code);
    EXPECT_EQ(t.result.Message(), "webtunnel: handshake refused: " + c.code);
  }
  // Refusals at the hello must not feed the lockout. Ten of the cases come from the remote
  // surface, just as many as lock its limiter, so counting them would show here as well.
  EXPECT_TRUE(Logs().empty()) << "a bad hello counted as a wrong password";
  EXPECT_FALSE(cfg_.limiter->Locked());
}

TEST_F(WebTunnelServerTest, MissingCredentialRefusesWithItsCode) {
  cred_.reset();
  for (std::string code : {"", "no_web"}) {
    // The callback reads this on the serving thread. The join at the end of each round makes the
    // change here free of a race.
    cred_code_ = code;
    PipeTunnel& t = Start(Trust::kRemote);
    EXPECT_EQ(t.tc->SignIn(kPipePassword), code.empty() ? "no_password" : code);
    t.Join();
  }
}

TEST_F(WebTunnelServerTest, BadMagicEndsWithoutAReply) {
  PipeTunnel& t = Start(Trust::kTrusted);
  // The escape ends at the brace, which is no hex digit, so the fifth byte is 0x02. The error
  // quotes those five bytes in hex, and the "{}" after them is not part of it.
  ASSERT_FALSE(t.client->Write("LRMW\x02{}"));
  t.Join();
  EXPECT_EQ(t.result.Message(), "webtunnel: bad magic 4c524d5702");
  // The end of the stream with nothing before it shows that the server closed the pipe without
  // sending a refusal.
  auto r = t.tc->ReadClearJSON();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEOF()));
}

TEST_F(WebTunnelServerTest, StalledHandshakeEndsAtItsDeadlineWithoutAReply) {
  // Real time, counted from the start of Serve, so it covers both stalls below: a client that
  // sends nothing, and one that stops after the challenge.
  cfg_.handshake_timeout = milliseconds(200);
  PipeTunnel& silent = Start(Trust::kTrusted);
  PipeTunnel& no_proof = Start(Trust::kRemote);
  ASSERT_FALSE(no_proof.tc->SendMagicAnd(json{{"t", "hello"}, {"v", 1}, {"mode", "srp"}, {"A", "abcdef"}}.dump()));
  // Reading the challenge proves that this handshake is past its hello, so the deadline hits it
  // while it waits for the proof.
  ASSERT_EQ((*no_proof.tc->ReadClearJSON())["t"], "srp");
  for (PipeTunnel* t : {&silent, &no_proof}) {
    t->Join();
    EXPECT_TRUE(base::Is(t->result, netx::ErrTimeout())) << t->result.Message();
    auto r = t->tc->ReadClearJSON();
    ASSERT_FALSE(r) << "a stalled handshake got a reply";
  }
  EXPECT_TRUE(Logs().empty());
}

TEST_F(WebTunnelServerTest, WrongProofsCountAndTheTenthLocksForEveryone) {
  cfg_.logf = [this](const std::string& line) {
    std::scoped_lock lock(log_mu_);
    logs_.push_back(line);
  };
  // Each kind of bad proof counts once.
  std::vector<std::string> proofs = {
      "not json",
      R"({"t":"proof"})",
      R"({"t":"proof","M1":"abc"})",
      R"({"t":"proof","M1":")" + std::string(64, 'z') + R"("})",
      R"({"t":"proof","M1":")" + std::string(64, '0') + R"("})",
      R"({"t":"proof","M1":5})",
      R"({"t":"Proof","M1":")" + std::string(64, '0') + R"("})",
  };
  // Seven bad proofs, of which some are malformed and one is well formed but wrong; all get the
  // same reply and count the same. With the three full sign-ins below that makes ten.
  for (const auto& p : proofs) {
    SCOPED_TRACE(p);
    PipeTunnel& t = Start(Trust::kRemote);
    json hello = {{"t", "hello"}, {"v", 1}, {"mode", "srp"}, {"A", "abcdef"}};
    ASSERT_FALSE(t.tc->SendMagicAnd(hello.dump()));
    auto ch = t.tc->ReadClearJSON();
    ASSERT_TRUE(ch);
    EXPECT_EQ((*ch)["t"], "srp");
    // The challenge must carry the credential's salt, count and kind, because the client derives
    // its key from the salt and the count.
    EXPECT_EQ((*ch)["s"], HexBytes(kPipeSalt));
    EXPECT_EQ((*ch)["iter"], 1);
    EXPECT_EQ((*ch)["kind"], "password");
    ASSERT_FALSE(t.tc->SendClear(p));
    EXPECT_EQ(*t.tc->ReadClearJSON(), (json{{"t", "err"}, {"code", "bad_password"}}));
    t.Join();
    EXPECT_EQ(Refusal(t.result), "bad_password");
  }
  // Wrong passwords through the whole exchange make up the ten.
  for (int i = 0; i < 3; ++i) {
    PipeTunnel& t = Start(Trust::kRemote);
    EXPECT_EQ(t.tc->SignIn("wrong"), "bad_password");
  }
  // The last three tunnels are not joined, so this relies on the log line being written before the
  // refusal is sent.
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 10u);
  EXPECT_EQ(logs[0], "web: wrong password (password session) from 192.0.2.7:5000");
  EXPECT_EQ(logs[9], "web: wrong password (password session) from 192.0.2.7:5000 — locked for 15 min");

  // The next sign-in must leave this number unchanged, which shows that the lock is checked before
  // the credential is looked up.
  int calls = cred_calls_;
  PipeTunnel& locked = Start(Trust::kRemote);
  EXPECT_EQ(locked.tc->SignIn(kPipePassword), "locked");
  EXPECT_EQ(cred_calls_, calls) << "the credential was asked while locked";
  // Local mode involves no password, so the surface's own computer still gets in while remote
  // sign-in is locked.
  PipeTunnel& local = Start(Trust::kTrusted);
  EXPECT_EQ(local.tc->OpenLocal(), "");

  // The clock has stood still so far, so the lock began at the start time and runs for 15 minutes.
  // One second before its end sign-in is still locked, and at exactly 15 minutes it is open. The
  // attempts refused in between did not extend it.
  clock_.Advance(std::chrono::minutes(15) - std::chrono::seconds(1));
  PipeTunnel& still = Start(Trust::kRemote);
  EXPECT_EQ(still.tc->SignIn(kPipePassword), "locked");
  clock_.Advance(std::chrono::seconds(1));
  PipeTunnel& open = Start(Trust::kRemote);
  EXPECT_EQ(open.tc->SignIn(kPipePassword), "");
}

TEST(WebTunnelLimiterTest, FailuresSpreadThinnerThanTheWindowNeverLock) {
  base::ManualClock clock;
  auto l = NewLimiter(clock);
  // With failures two minutes apart, a 15-minute window holds at most eight of them (14, 12 and so
  // on down to 0 minutes old), so thirty in all still do not lock.
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(l->Fail()) << i;
    clock.Advance(std::chrono::minutes(2));  // never ten inside 15 minutes
  }
  // The last failure is now 17 minutes old, so the count below starts from nothing: nine pass and
  // the tenth reports the lock at once.
  clock.Advance(std::chrono::minutes(15));  // the spaced ones have aged out
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(l->Fail()) << i;
  EXPECT_TRUE(l->Fail());
  EXPECT_TRUE(l->Locked());
}

TEST_F(WebTunnelServerTest, SealedRequestReachesTheHandlerWithItsSession) {
  std::mutex mu;
  std::optional<Session> seen;
  std::string method, target, host, ctype, accept, body, peer;
  // Runs on the server's side, so it copies what it sees into the test's variables under mu and
  // the test checks them after the response has ended.
  handler_ = [&](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    std::scoped_lock lock(mu);
    seen = SessionFrom(r.context());
    method = r.method();
    target = r.target();
    host = r.headers().Get("Host");
    ctype = r.headers().Get("Content-Type");
    accept = r.headers().Get("X-Page-Lang");
    peer = r.remote_addr().String();
    body = *r.ReadAllBody(1 << 20);
    // The same header under two spellings must come back as one lower-case name with the values
    // joined: "a, b".
    w.header().Add("X-One", "a");
    w.header().Add("x-one", "b");
    w.header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    (void)w.Write("made");
  };
  PipeTunnel& t = Start(Trust::kRemote);
  ASSERT_EQ(t.tc->SignIn(kPipePassword), "");
  // The method is given in lower case and must reach the handler as POST. The handler also sees a
  // Host and a Content-Type, although neither is passed here.
  ASSERT_FALSE(t.tc->Request(7, "post", "/api/x?y=1", {{"x-page-lang", "de"}}, R"({"a":1})"));
  auto r = t.tc->ReadResponse(7);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->head,
            (json{{"t", "res"}, {"id", 7}, {"st", 201}, {"h", {{"content-type", "text/plain"}, {"x-one", "a, b"}}}}));
  EXPECT_EQ(r->body, "made");
  EXPECT_TRUE(r->ended);
  std::scoped_lock lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->String(), "password/remote");
  EXPECT_EQ(seen->peer, "192.0.2.7:5000");
  EXPECT_EQ(peer, "192.0.2.7:5000");
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(target, "/api/x?y=1");
  EXPECT_EQ(host, "luram-server");
  EXPECT_EQ(ctype, "application/json");
  EXPECT_EQ(accept, "de");
  EXPECT_EQ(body, R"({"a":1})");
}

TEST_F(WebTunnelServerTest, LocalModeRunsInTheClearAndEmptyAnswersAre200) {
  // Throws instead of using a test assertion: an exception before any output turns the answer into
  // a 500, which the check of the head below would catch.
  handler_ = [](httpx::ResponseWriter&, httpx::ServerRequest& r) {
    auto s = SessionFrom(r.context());
    if (!s || s->String() != "trusted/trusted") throw std::runtime_error("no session");
  };
  PipeTunnel& t = Start(Trust::kTrusted);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  // An empty method is accepted and the request is served.
  ASSERT_FALSE(t.tc->Request(1, "", "/"));
  auto r = t.tc->ReadResponse(1);
  ASSERT_TRUE(r);
  // A handler that writes nothing still produces a head with status 200, an empty header object
  // and an end.
  EXPECT_EQ(r->head, (json{{"t", "res"}, {"id", 1}, {"st", 200}, {"h", json::object()}}));
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(r->ended);
}

TEST_F(WebTunnelServerTest, BadMethodsAndPathsAre400) {
  std::atomic<int> served{0};
  handler_ = [&](httpx::ResponseWriter&, httpx::ServerRequest&) { ++served; };
  // Two kinds of refusal with different messages: a method that is not allowed, or a path that is
  // empty, lacks the leading slash or starts with two, and a path of the right shape whose percent
  // escapes are bad. "%zz" is not hex and "%00" decodes to a NUL.
  struct Case {
    std::string method, path, message;
  } cases[] = {
      {"TRACE", "/a", "invalid method or path"},
      {"CONNECT", "/a", "invalid method or path"},
      {"GET", "//evil.example/a", "invalid method or path"},
      {"GET", "a", "invalid method or path"},
      {"GET", "", "invalid method or path"},
      {"GET", "/a%zz", "invalid path"},
      {"GET", "/a%00", "invalid path"},
  };
  PipeTunnel& t = Start(Trust::kTrusted);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ASSERT_FALSE(t.tc->Request(id, c.method, c.path));
    auto r = t.tc->ReadResponse(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head["st"], 400);
    EXPECT_EQ(r->head["h"], (json{{"content-type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(r->body, R"({"error":{"code":"bad_request","message":")" + c.message + R"("}})");
    ++id;
  }
  // The 400s come from the tunnel itself; no such request may reach the handler.
  EXPECT_EQ(served, 0);
}

TEST_F(WebTunnelServerTest, BodyStopsAtTheCreditWindowUntilCreditComes) {
  // 3 MiB, three times what a stream may send before the page grants credit, so the handler's
  // single Write has to block partway.
  const std::string big(3 << 20, 'b');
  handler_ = [&](httpx::ResponseWriter& w, httpx::ServerRequest&) { (void)w.Write(big); };
  PipeTunnel& t = Start(Trust::kTrusted);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  ASSERT_FALSE(t.tc->Request(3, "GET", "/big"));
  // The first megabyte comes without any credit; then nothing.
  auto drain = [&](size_t want) {
    // Adds up the body bytes of type 0x02 records until it has what was asked for. On a read error
    // it returns the smaller sum, and a record that goes past the mark makes the sum too large, so
    // the callers' equality checks catch both.
    size_t got = 0;
    while (got < want) {
      auto m = t.tc->Next();
      if (!m) return got;
      if (m->type == 0x02) {
        EXPECT_LE(m->data.size(), 262144u);
        got += m->data.size();
      }
    }
    return got;
  };
  auto quiet = [&] {
    // A second reader on the same pipe with a short timeout, so t.tc keeps its own. This works
    // because local mode is in the clear and the probe needs no keys. Only a timeout counts as
    // quiet; a closed pipe does not.
    TunnelClient probe(*t.client, milliseconds(200));
    auto m = probe.Next();
    return !m && base::Is(m.error(), netx::ErrTimeout());
  };
  EXPECT_EQ(drain(1 << 20), 1u << 20);
  EXPECT_TRUE(quiet()) << "data beyond the window";
  ASSERT_FALSE(t.tc->Credit(3, 0));
  ASSERT_FALSE(t.tc->Credit(3, -5));
  EXPECT_TRUE(quiet()) << "a credit of 0 or below moved the window";
  // The window moves by exactly what is granted: 262144 more bytes arrive, then silence again.
  ASSERT_FALSE(t.tc->Credit(3, 262144));
  EXPECT_EQ(drain(262144), 262144u);
  EXPECT_TRUE(quiet());
  // Credit that would overflow saturates (the sanitizer would catch a wrap).
  ASSERT_FALSE(t.tc->Credit(3, INT64_MAX));
  // The second grant comes on top of a balance already close to the maximum, which is what puts
  // the addition at risk of wrapping.
  ASSERT_FALSE(t.tc->Credit(3, INT64_MAX));
  auto rest = t.tc->ReadResponse(3);
  ASSERT_TRUE(rest);
  // 3145728 bytes less the 1048576 of the first window and the 262144 granted leave 1835008.
  EXPECT_EQ(rest->body.size(), big.size() - (1 << 20) - 262144);
  EXPECT_TRUE(rest->ended);
}

TEST_F(WebTunnelServerTest, SeventeenthRequestIsBusyAndARepeatedIdIsIgnored) {
  base::Event release;
  std::atomic<int> running{0};
  // Each handler blocks until release is closed, which keeps all sixteen streams open while the
  // extra requests arrive. The 20-second bound and the request's context keep a failed test from
  // hanging.
  handler_ = [&](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    ++running;
    release.Wait(r.context(), std::chrono::seconds(20));
    (void)w.Write("done");
  };
  PipeTunnel& t = Start(Trust::kTrusted);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  for (uint32_t id = 1; id <= 16; ++id) ASSERT_FALSE(t.tc->Request(id, "GET", "/slow"));
  ASSERT_FALSE(t.tc->Request(5, "GET", "/again"));  // still open: ignored
  ASSERT_FALSE(t.tc->Request(17, "GET", "/one-too-many"));
  // The sixteen running handlers have written nothing yet, so the refusal of stream 17 comes
  // without waiting for any of them.
  auto busy = t.tc->ReadResponse(17);
  ASSERT_TRUE(busy);
  EXPECT_EQ(
      busy->head,
      (json{{"t", "res"}, {"id", 17}, {"st", 429}, {"h", {{"content-type", "application/json; charset=utf-8"}}}}));
  EXPECT_EQ(busy->body, R"({"error":{"code":"busy","message":"too many requests in flight"}})");
  EXPECT_TRUE(busy->ended);
  release.Close();
  int ends = 0;
  int heads = 0;
  // The answers of the sixteen streams may interleave, so they are counted by record type: 0x03
  // ends a stream, and 0x01 with "res" is a head.
  while (ends < 16) {
    auto m = t.tc->Next();
    ASSERT_TRUE(m);
    ends += m->type == 0x03;
    heads += m->type == 0x01 && m->json["t"] == "res";
  }
  EXPECT_EQ(heads, 16) << "the repeated id was served";
  EXPECT_EQ(running, 16);
}

TEST_F(WebTunnelServerTest, CancelEndsTheHandlerAndBringsNoEnd) {
  base::Event handler_ended;
  handler_ = [&](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    if (r.path() == "/wait") {
      (void)w.Write("first");
      r.context().WaitDone(std::chrono::seconds(20));
      // Closed before the last write, so the test knows that the cancel has arrived and then
      // watches whether that write leaks onto the wire.
      handler_ended.Close();
      (void)w.Write("after cancel");
    }
  };
  PipeTunnel& t = Start(Trust::kTrusted);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  ASSERT_FALSE(t.tc->Request(9, "GET", "/wait"));
  // Head and first bytes are read before the cancel, so the stream is known to be running and none
  // of its output is left unread.
  ASSERT_EQ(t.tc->Next()->json["t"], "res");
  ASSERT_EQ(t.tc->Next()->data, "first");
  // The explicit length keeps the NUL bytes, at which a string made from the bare literal would
  // stop.
  ASSERT_FALSE(t.tc->Send(std::string("\x04\x00\x00\x00", 4)));  // too short: ignored
  ASSERT_FALSE(t.tc->Cancel(9));
  ASSERT_TRUE(handler_ended.Wait(base::Context(), std::chrono::seconds(10)));
  // The next thing on the wire is the answer to a later request.
  ASSERT_FALSE(t.tc->Request(10, "GET", "/quick"));
  for (;;) {
    auto m = t.tc->Next();
    ASSERT_TRUE(m);
    // Covers all record types: after a cancel neither the data still being written nor an end may
    // arrive for stream 9.
    ASSERT_NE(m->id, 9u) << "stream 9 sent after its cancel, type " << int(m->type);
    if (m->type == 0x03 && m->id == 10) break;
  }
}

TEST_F(WebTunnelServerTest, MalformedControlMessagesAreIgnored) {
  std::atomic<int> served{0};
  handler_ = [&](httpx::ResponseWriter&, httpx::ServerRequest&) { ++served; };
  PipeTunnel& t = Start(Trust::kTrusted);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  // Request ids must be integers of 32 bits without sign, so 4294967296 (2 to the 32nd), -1, 1.5
  // and "1" all fail. Header values must be strings inside an object, and a credit must be an
  // integer, which 1e3 is not in JSON parsed as a float. The rest is broken JSON or messages that
  // ask nothing of the server.
  for (std::string bad : {
           R"({"t":"req","id":4294967296,"m":"GET","p":"/"})",
           R"({"t":"req","id":-1,"m":"GET","p":"/"})",
           R"({"t":"req","id":1.5,"m":"GET","p":"/"})",
           R"({"t":"req","id":"1","m":"GET","p":"/"})",
           R"({"t":"req","id":1,"m":"GET","p":"/","h":{"a":1}})",
           R"({"t":"req","id":1,"m":"GET","p":"/","h":[]})",
           R"({"t":"credit","id":1,"n":"5"})",
           R"({"t":"credit","id":1,"n":1e3})",
           R"({"t":"ping",)",
           R"({"t":"pong"})",
           R"({"t":"res","id":1})",
       }) {
    ASSERT_FALSE(t.tc->Send("\x01" + bad));
  }
  // Next come records that are wrong as a whole: an empty one, body data and an end for a stream
  // that was not opened, and a type the tunnel does not know.
  ASSERT_FALSE(t.tc->Send(""));
  ASSERT_FALSE(t.tc->Send(std::string("\x02\x00\x00\x00\x01x", 6)));
  ASSERT_FALSE(t.tc->Send(std::string("\x03\x00\x00\x00\x01", 5)));
  ASSERT_FALSE(t.tc->Send("\x09junk"));
  ASSERT_FALSE(t.tc->SendJSON({{"t", "ping"}}));
  // The pong being the first record read shows that the tunnel survived all of the above and
  // answered none of it.
  auto m = t.tc->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->json, (json{{"t", "pong"}}));
  EXPECT_EQ(served, 0);
}

TEST_F(WebTunnelServerTest, HandlerExceptionsAnswer500AndTheTunnelGoesOn) {
  // What an exception does depends on whether output has begun. Before the first write the answer
  // becomes a 500 without the handler's headers, so X-Lost disappears. After it the head has gone
  // out as 200, so the stream keeps what was written and simply ends.
  handler_ = [&](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    w.header().Set("X-Lost", "1");
    if (r.path() == "/boom") throw std::runtime_error("boom");
    if (r.path() == "/abort") throw HandlerAbort{};
    (void)w.Write("part");
    throw std::runtime_error("late");
  };
  PipeTunnel& t = Start(Trust::kTrusted);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  struct Case {
    std::string path;
    int status;
    json h;
    std::string body;
  } cases[] = {
      {"/boom", 500, json::object(), ""},
      {"/abort", 500, json::object(), ""},
      {"/late", 200, {{"x-lost", "1"}}, "part"},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    ASSERT_FALSE(t.tc->Request(id, "get", c.path));
    auto r = t.tc->ReadResponse(id);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->head["st"], c.status) << c.path;
    EXPECT_EQ(r->head["h"], c.h) << c.path;
    EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(r->ended);
    ++id;
  }
  // HandlerAbort leaves no line even though it is answered with 500 here. The method is logged as
  // the page sent it, in lower case.
  EXPECT_EQ(Logs(), (std::vector<std::string>{"web: handler panic on get /boom: boom",
                                              "web: handler panic on get /late: late"}));
}

TEST_F(WebTunnelServerTest, SixtyFifthTunnelIsBusyEvenWithTheRightPassword) {
  // Open tunnels, each from its own address; the trusted surface's count.
  std::vector<PipeTunnel*> open;
  // Half of the tunnels are remote sign-ins (odd i) and half local ones (even i), so the limit of
  // 64 is reached only if the trusted ones count too. Separate addresses keep the per-address
  // share of handshakes out of the picture.
  for (int i = 0; i < 64; ++i) {
    PipeTunnel& t = StartFrom(i, i % 2 ? Trust::kRemote : Trust::kTrusted);
    ASSERT_EQ(i % 2 ? t.tc->SignIn(kPipePassword) : t.tc->OpenLocal(), "") << i;
    open.push_back(&t);
  }
  PipeTunnel& extra = Start(Trust::kRemote);
  EXPECT_EQ(extra.tc->SignIn(kPipePassword), "busy");
  extra.Join();
  EXPECT_EQ(Start(Trust::kLan).tc->Hello(), "busy") << "known full at the hello";
  open[1]->client->Close();
  // Serve has returned after the join, so the place is free before the next sign-in asks for it.
  open[1]->Join();
  PipeTunnel& next = Start(Trust::kRemote);
  EXPECT_EQ(next.tc->SignIn(kPipePassword), "");
  // The tunnel before this one has filled the last place again, so this one goes over the limit.
  EXPECT_EQ(Start(Trust::kTrusted).tc->OpenLocal(), "") << "the server's own computer is never busy";
}

// Hellos that never prove anything, from a few addresses, as many as there
// are tunnels: the owner's handshake, begun before them or after, signs in,
// and so does the trusted surface.
TEST_F(WebTunnelServerTest, HellosWithoutProofsLeaveTheOwnerIn) {
  PipeTunnel& early = Start(Trust::kLan, 4 << 20, "192.168.1.20:5000");
  ASSERT_EQ(early.tc->Hello(), "");
  for (int i = 0; i < 64; ++i) {
    // Eight addresses with eight connections each, exactly the share one address may hold, so none
    // of them is refused for its own count. Together with the early handshake they exceed the
    // total of 32, so newcomers must replace others. All have sent a hello, so the victim comes
    // from the address that holds the most, and the early one's address holds a single handshake.
    PipeTunnel& t = Start(Trust::kLan, 4 << 20, fmt::format("192.168.1.{}:{}", 100 + i % 8, 4000 + i));
    // Challenged, or closed for a newcomer: never turned away.
    EXPECT_NE(t.tc->Hello(), "busy") << i;
  }
  // A replaced handshake leaves Serve only a moment after it is closed, so this polls for up to
  // about 5 seconds until just the budget's 32 are left.
  for (int i = 0; i < 1000 && server().Active() > 32; ++i) base::SleepFor(base::Context(), milliseconds(5));
  EXPECT_EQ(server().Handshakes(), 32) << "the handshakes' budget";
  EXPECT_EQ(server().Handshakes("192.168.1.20:1"), 1) << "the lone address kept its handshake";
  EXPECT_EQ(early.tc->Prove(kPipePassword), "") << "the owner's handshake begun before the flood";
  EXPECT_EQ(Start(Trust::kLan, 4 << 20, "192.168.1.21:5000").tc->SignIn(kPipePassword), "") << "a newcomer after it";
  EXPECT_EQ(Start(Trust::kTrusted, 4 << 20, "127.0.0.1:5000").tc->OpenLocal(), "");
}

TEST_F(WebTunnelServerTest, SilenceClosesTheTunnelAndPingsKeepComing) {
  // Both must be set before Start builds the server. With a ping every 60 ms about five fit into
  // the 300 ms of silence; the test asks for two to allow for a slow machine.
  cfg_.idle_timeout = milliseconds(300);
  cfg_.ping_every = milliseconds(60);
  PipeTunnel& t = Start(Trust::kTrusted);
  // Silence is counted from the server's last read, which can come before
  // its answer to the hello reaches us, but never before the hello is sent.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(t.tc->OpenLocal(), "");
  int pings = 0;
  // Reads without sending anything, so nothing resets the idle time, and the loop ends when the
  // server closes the pipe.
  for (;;) {
    auto m = t.tc->Next();
    if (!m) break;
    pings += m->json["t"] == "ping";
  }
  auto took = std::chrono::steady_clock::now() - start;
  t.Join();
  EXPECT_GE(pings, 2);
  EXPECT_GE(took, milliseconds(300));
  // Closed by the idle deadline (checked every 50 ms), not by the test's
  // end: a loaded machine may run the check late.
  EXPECT_LT(took, milliseconds(300 + 2000));
}

TEST_F(WebTunnelServerTest, PingFloodKeepsTheThreadCountFlat) {
  // A pipe that holds only a few pongs: the rest wait on the server.
  PipeTunnel& t = Start(Trust::kTrusted, 64);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  // A pong proves the tunnel's own tasks have started.
  ASSERT_FALSE(t.tc->SendJSON({{"t", "ping"}}));
  ASSERT_EQ(t.tc->Next()->json, (json{{"t", "pong"}}));
  // Taken after the first pong, so the tunnel's own threads are already in the count and cannot be
  // mistaken for growth.
  int before = ThreadCount();
  std::string flood;
  // Each ping has 13 bytes of payload, so the flood exceeds 65000 bytes against a pipe of 64. The
  // writer can finish only if the server keeps reading while its own pongs are stuck.
  for (int i = 0; i < 5000; ++i) AppendRecord(flood, "\x01{\"t\":\"ping\"}");
  // Written from a task of its own, with a deadline: a server that stopped
  // reading (one pong queued per ping) then fails the test instead of hanging it.
  t.client->SetWriteDeadline(base::SteadyDeadline(std::chrono::seconds(3)));
  base::Thread writer("wt-test-flood", [&] { (void)t.client->Write(flood); });
  base::SleepFor(base::Context(), milliseconds(100));
  EXPECT_LE(ThreadCount(), before + 1);  // the flood's writer only
  int pongs = 0;
  writer.Join();
  // Continues on the same pipe with a shorter timeout: 300 ms without a record ends the count.
  // Local mode has no keys to carry over.
  TunnelClient reader(*t.client, milliseconds(300));
  while (auto m = reader.Next()) pongs += m->json["t"] == "pong";
  // Pings that came while a pong waited added none.
  EXPECT_GE(pongs, 1);
  // Far below the 5000 pings: the bound allows for the few pongs that fit in the pipe and those
  // made while it drains.
  EXPECT_LE(pongs, 12);
}

TEST_F(WebTunnelServerTest, AClientThatStopsReadingLosesOnlyItsTunnel) {
  cfg_.write_timeout = milliseconds(200);
  handler_ = [](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    (void)w.Write(std::string(r.path() == "/big" ? 1 << 20 : 2, 'x'));
  };
  PipeTunnel& stuck = Start(Trust::kTrusted, 16 * 1024);
  PipeTunnel& fine = Start(Trust::kTrusted);
  ASSERT_EQ(stuck.tc->OpenLocal(), "");
  ASSERT_EQ(fine.tc->OpenLocal(), "");
  ASSERT_FALSE(stuck.tc->Request(1, "GET", "/big"));
  stuck.Join();  // ended by the write deadline, with no help from the client
  EXPECT_TRUE(stuck.result) << "the stuck tunnel ended without an error";
  // The second tunnel was open all the while and must still answer after the first has been
  // dropped.
  ASSERT_FALSE(fine.tc->Request(1, "GET", "/small"));
  auto r = fine.tc->ReadResponse(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "xx");
}

TEST_F(WebTunnelServerTest, ClientGoneMidRequestEndsTheHandlersContext) {
  base::Event ended;
  handler_ = [&](httpx::ResponseWriter&, httpx::ServerRequest& r) {
    // WaitDone also returns after 20 seconds without the context ending; the event is closed only
    // when the context really ended.
    if (r.context().WaitDone(std::chrono::seconds(20))) ended.Close();
  };
  PipeTunnel& t = Start(Trust::kTrusted);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  ASSERT_FALSE(t.tc->Request(1, "GET", "/hang"));
  ASSERT_FALSE(t.tc->Request(2, "GET", "/hang"));
  // Gives both handlers time to start, so the close finds them waiting.
  base::SleepFor(base::Context(), milliseconds(50));
  t.client->Close();
  EXPECT_TRUE(ended.Wait(base::Context(), std::chrono::seconds(10)));
  t.Join();
}

TEST_F(WebTunnelServerTest, OversizedHeaderOrForgedRecordEndsTheTunnel) {
  PipeTunnel& big = Start(Trust::kTrusted);
  ASSERT_EQ(big.tc->OpenLocal(), "");
  // Only the header is sent, so the tunnel has to end on the announced length and not wait for a
  // body.
  ASSERT_FALSE(big.client->Write(std::string("\x00\x10\x00\x21", 4)));
  big.Join();
  EXPECT_TRUE(base::Is(big.result, ErrRecordTooLarge()));

  PipeTunnel& forged = Start(Trust::kRemote);
  ASSERT_EQ(forged.tc->SignIn(kPipePassword), "");
  // An unsealed record on a tunnel that has switched to sealed ones: the text cannot pass the
  // authentication check, and the tunnel ends even though the content is a valid ping.
  ASSERT_FALSE(forged.tc->SendClear("\x01{\"t\":\"ping\"} and a fake tag"));
  forged.Join();
  EXPECT_EQ(forged.result.Message(), "webtunnel: record authentication failed");
}

TEST_F(WebTunnelServerTest, AProofThatComesWhileTheLockRunsIsRefusedAndCountsNothing) {
  // Handshakes begun before the lock, one with the right password and one
  // with a wrong one.
  PipeTunnel& right = Start(Trust::kRemote);
  PipeTunnel& wrong = Start(Trust::kRemote);
  ASSERT_EQ(right.tc->Hello(), "");
  ASSERT_EQ(wrong.tc->Hello(), "");
  // The test counts the failures directly on the limiter the server shares, so the lock starts
  // after both challenges were sent and the check made at the hello is already past.
  for (int i = 0; i < 10; ++i) (void)cfg_.limiter->Fail();
  ASSERT_TRUE(cfg_.limiter->Locked());
  EXPECT_EQ(right.tc->Prove(kPipePassword), "locked");
  EXPECT_EQ(wrong.tc->Prove("wrong"), "locked");
  right.Join();
  wrong.Join();
  // The message after the check is evaluated only when the check fails, so the index is not used
  // on an empty list.
  EXPECT_TRUE(Logs().empty()) << Logs()[0];
  // Neither proof was counted: after the lock nine failures still do not
  // lock, the tenth does.
  clock_.Advance(std::chrono::minutes(15));
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(cfg_.limiter->Fail()) << i;
  EXPECT_TRUE(cfg_.limiter->Fail());
}

TEST_F(WebTunnelServerTest, EachSurfaceLocksOnItsOwn) {
  struct Case {
    // Ten wrong sign-ins come from the first surface, then the other two show how far the lock
    // reaches.
    Trust guessed;       // where ten wrong proofs come from
    Trust locked, open;  // a surface that is then locked, one still open
  } cases[] = {
      {Trust::kRemote, Trust::kRemote, Trust::kLan},
      {Trust::kLan, Trust::kLan, Trust::kRemote},
      // The server's own computer shares the home network's count.
      {Trust::kTrusted, Trust::kLan, Trust::kRemote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TrustString(c.guessed));
    // The server keeps the limiters it was built with, so a fresh pair needs a new server too.
    // Resetting it is possible only because the previous round has joined its tunnels.
    cfg_.limiter = NewLimiter(clock_);
    cfg_.home_limiter = NewLimiter(clock_);
    server_.reset();
    for (int i = 0; i < 10; ++i) {
      // A different address each time, which shows that the lock belongs to the surface and not to
      // one address.
      PipeTunnel& t = StartFrom(i, c.guessed);
      EXPECT_EQ(t.tc->SignIn("wrong"), "bad_password");
    }
    EXPECT_EQ(StartFrom(20, c.locked).tc->SignIn(kPipePassword), "locked");
    EXPECT_EQ(StartFrom(21, c.open).tc->SignIn(kPipePassword), "");
    EXPECT_EQ(StartFrom(22, Trust::kTrusted).tc->OpenLocal(), "") << "local mode is never locked";
    // Ends this round's serving threads before the next round destroys their server. Clearing the
    // list keeps TearDown and later rounds from closing and joining them again.
    for (auto& t : tunnels_) {
      t->client->Close();
      t->Join();
    }
    tunnels_.clear();
  }
}

TEST_F(WebTunnelServerTest, HandshakeRecordsOverTheCapEndWithoutAReply) {
  const std::string hello = json{{"t", "hello"}, {"v", 1}, {"mode", "srp"}, {"A", "abcdef"}}.dump();
  // Padded with white space to the cap, a hello is still read.
  PipeTunnel& at_cap = Start(Trust::kRemote);
  // JSON allows trailing white space, so only the length changes: this record is exactly
  // kMaxHandshakeRecord bytes, and the next one is a single byte longer.
  ASSERT_FALSE(at_cap.tc->SendMagicAnd(hello + std::string(kMaxHandshakeRecord - hello.size(), ' ')));
  EXPECT_EQ((*at_cap.tc->ReadClearJSON())["t"], "srp");

  PipeTunnel& big_hello = Start(Trust::kRemote);
  ASSERT_FALSE(big_hello.tc->SendMagicAnd(hello + std::string(kMaxHandshakeRecord + 1 - hello.size(), ' ')));
  big_hello.Join();
  EXPECT_TRUE(base::Is(big_hello.result, ErrRecordTooLarge())) << big_hello.result.Message();
  EXPECT_FALSE(big_hello.tc->ReadClearJSON()) << "an oversized hello got a reply";

  PipeTunnel& big_proof = Start(Trust::kRemote);
  ASSERT_EQ(big_proof.tc->Hello(), "");
  // The digits alone reach the cap, so the text around them takes the proof over it.
  ASSERT_FALSE(big_proof.tc->SendClear(R"({"t":"proof","M1":")" + std::string(kMaxHandshakeRecord, '0') + "\"}"));
  big_proof.Join();
  EXPECT_TRUE(base::Is(big_proof.result, ErrRecordTooLarge())) << big_proof.result.Message();
  EXPECT_TRUE(Logs().empty()) << "an oversized proof counted as a wrong password";
}

TEST_F(WebTunnelServerTest, OneAddressHoldsOnlyItsShareOfHandshakes) {
  // Half-open: the magic and a few bytes of a hello that never ends.
  const std::string half = std::string(kMagic) + std::string("\x00\x00\x01\x00{\"t\":", 9);
  std::vector<PipeTunnel*> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(&Start(Trust::kRemote));
    ASSERT_FALSE(held.back()->client->Write(half));
  }
  // A handshake is counted when Serve begins on its own thread, so the test waits for all eight
  // before it relies on the share being full.
  for (int i = 0; i < 1000 && server().Handshakes("192.0.2.7:5000") < 8; ++i) {
    base::SleepFor(base::Context(), milliseconds(5));
  }
  ASSERT_EQ(server().Handshakes("192.0.2.7:6000"), 8) << "counted by address, not by port";
  // The same address is turned away before it is read; another signs in.
  PipeTunnel& ninth = Start(Trust::kRemote, 4 << 20, "192.0.2.7:6000");
  // This client sends nothing and still gets an answer, which shows that the share is checked
  // before the first read.
  EXPECT_EQ(*ninth.tc->ReadClearJSON(), (json{{"t", "err"}, {"code", "busy"}}));
  ninth.Join();
  EXPECT_EQ(Refusal(ninth.result), "busy");
  EXPECT_EQ(Start(Trust::kRemote, 4 << 20, "192.0.2.8:5000").tc->SignIn(kPipePassword), "");
  // A handshake that ends gives its place back.
  held[0]->client->Close();
  // Waits until Serve has returned, so the place is free before the same address tries again.
  held[0]->Join();
  EXPECT_EQ(Start(Trust::kRemote).tc->SignIn(kPipePassword), "");
  // The server gives the place back right after its "ok", which the client
  // may read first.
  for (int i = 0; i < 1000 && server().Handshakes("192.0.2.7:1") > 7; ++i) {
    base::SleepFor(base::Context(), milliseconds(5));
  }
  EXPECT_EQ(server().Handshakes("192.0.2.7:1"), 7) << "an open tunnel still counted as a handshake";
}

TEST_F(WebTunnelServerTest, HalfOpenHandshakesFromManyAddressesLeaveTheOwnerRoom) {
  const std::string half = std::string(kMagic) + std::string("\x00\x00\x01\x00{\"t\":", 9);
  constexpr int kFlood = 200;  // far past the 64 tunnels
  // The owner's page said its hello before the flood and derives its key.
  PipeTunnel& early = Start(Trust::kLan, 4 << 20, "192.168.1.20:5000");
  ASSERT_EQ(early.tc->Hello(), "");
  // Past the handshakes' budget each newcomer closes an older one, which
  // may happen before its bytes are written.
  std::vector<PipeTunnel*> flood;
  // No handshake here finishes its hello, so each newcomer past the budget replaces the oldest
  // silent one. The early handshake has sent its hello and is passed over while silent ones
  // remain.
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(&StartFrom(i, Trust::kRemote));
    (void)flood.back()->client->Write(half);
  }
  // Once all but the budget's have ended, every one has arrived.
  auto ended = [&] { return std::count_if(flood.begin(), flood.end(), [](PipeTunnel* t) { return t->done.load(); }); };
  // The budget of 32 holds the early handshake and 31 of the flood, so 200 - 31 = 169 must have
  // ended. The wait lasts at most about 10 seconds.
  for (int i = 0; i < 2000 && ended() < kFlood - 31; ++i) base::SleepFor(base::Context(), milliseconds(5));
  EXPECT_EQ(ended(), kFlood - 31);
  EXPECT_EQ(server().Handshakes(), 32);
  EXPECT_EQ(early.tc->Prove(kPipePassword), "") << "the owner's handshake was closed for a silent one";
  EXPECT_EQ(StartFrom(kFlood, Trust::kRemote).tc->SignIn(kPipePassword), "");
}

TEST_F(WebTunnelServerTest, EveryHandshakeDrawsAFreshB) {
  // The server's own random source, as the application builds it.
  PipeTunnel& first = Start(Trust::kRemote);
  PipeTunnel& second = Start(Trust::kRemote);
  // Both connections send the same A against the same credential, so B can differ only through the
  // server's random part.
  const std::string hello = json{{"t", "hello"}, {"v", 1}, {"mode", "srp"}, {"A", "abcdef"}}.dump();
  ASSERT_FALSE(first.tc->SendMagicAnd(hello));
  ASSERT_FALSE(second.tc->SendMagicAnd(hello));
  auto b1 = first.tc->ReadClearJSON();
  auto b2 = second.tc->ReadClearJSON();
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ((*b1)["t"], "srp");
  EXPECT_NE((*b1)["B"], (*b2)["B"]) << "two handshakes with the same A got the same B";
}

TEST_F(WebTunnelServerTest, HeadIsAnsweredWithTheHeadAlone) {
  handler_ = [](httpx::ResponseWriter& w, httpx::ServerRequest&) {
    // The handler answers HEAD as it would GET. The declared length must survive while the body is
    // dropped, for either spelling of the method; GET is the control that still gets its five
    // bytes.
    w.header().Set("Content-Length", "5");
    (void)w.Write("hello");
  };
  PipeTunnel& t = Start(Trust::kTrusted);
  ASSERT_EQ(t.tc->OpenLocal(), "");
  uint32_t id = 0;
  for (std::string method : {"HEAD", "head", "GET"}) {
    SCOPED_TRACE(method);
    ASSERT_FALSE(t.tc->Request(++id, method, "/x"));
    auto r = t.tc->ReadResponse(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head["st"], 200);
    EXPECT_EQ(r->head["h"]["content-length"], "5");
    EXPECT_EQ(r->body, method == "GET" ? "hello" : "");
    EXPECT_TRUE(r->ended);
  }
}

TEST(WebTunnelTrustTest, TextForms) {
  EXPECT_EQ(TrustString(Trust::kRemote), "remote");
  EXPECT_EQ(TrustString(Trust::kLan), "lan");
  EXPECT_EQ(TrustString(Trust::kTrusted), "trusted");
  // The enum has a fixed underlying type, so a value without a name is legal and must fall back to
  // the least trusted text.
  EXPECT_EQ(TrustString(static_cast<Trust>(7)), "remote");
  EXPECT_EQ((Session{"code", Trust::kLan, "x"}.String()), "code/lan");
  // A context that no tunnel has prepared carries no session.
  EXPECT_FALSE(SessionFrom(base::Context()));
}

}  // namespace
}  // namespace luram::webtunnel
