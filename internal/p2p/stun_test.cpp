// STUN queries and rounds against scriptable servers on loopback: the
// resend schedule, late and stray responses, error responses, server
// resolution, the NAT rules, failures and their log line, and a round whose
// server name never resolves, in a namespace whose resolver never answers.
#include "internal/p2p/stun.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "internal/base/syserr.h"
#include "internal/base/thread.h"
#include "internal/p2p/p2p_testing.h"
#include "internal/testutil/command.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/tempdir.h"

namespace luram::p2p {
namespace {

using namespace std::chrono_literals;
using testing::AP;
using testing::FakeStunServer;
using testing::StunHarness;
using testing::StunMessage;
using SteadyClock = std::chrono::steady_clock;

// The explicit length 6 keeps the zero bytes; built from a plain C string, the value would end at
// the first one.
std::string ErrorResponse(const StunTxID& tx) {
  return StunMessage(testing::kBindingErrorType, tx).Attr(0x0009, std::string("\x00\x00\x04\x00no", 6)).Bytes();
}

// Checks the resend schedule from both ends: the query must go on sending until the third request
// is answered, and must stop there.
TEST(StunQuery, AServerThatAnswersOnlyTheThirdRequest) {
  FakeStunServer server;
  ASSERT_TRUE(server.ok());
  server.SetScript([](int n, const StunTxID& tx, const AddrPort&) {
    // An empty list of replies leaves the request unanswered.
    if (n != 3) return std::vector<FakeStunServer::Reply>{};
    return std::vector<FakeStunServer::Reply>{
        {StunMessage(testing::kBindingSuccessType, tx).XorMapped(AP("203.0.113.5:4000")).Fingerprint().Bytes()}};
  });
  // Query takes its target as an argument, so the harness needs no configured servers here.
  StunHarness h({});
  ASSERT_TRUE(h.ok());
  // The time checks below hold only if the harness's rounds run on this same schedule.
  StunTiming timing = testing::QuickTiming();
  auto start = SteadyClock::now();
  auto got = h.rounds().Query(base::Context(), server.Addr());
  auto took = SteadyClock::now() - start;
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, AP("203.0.113.5:4000"));
  EXPECT_GE(took, timing.sends[2]) << "the answer came to the third send";
  // Past the time of the fourth send: no more requests once answered.
  std::this_thread::sleep_for(timing.sends[3] - timing.sends[2] + 50ms);
  auto txs = server.TxIDs();
  // Stops the test here on a wrong count, since the next lines index three entries.
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0], txs[1]);
  EXPECT_EQ(txs[1], txs[2]) << "every resend carries the query's transaction id";
}

// Covers the two ways a query ends without an answer: its own timeout, then the caller's context.
TEST(StunQuery, AServerThatNeverAnswers) {
  FakeStunServer server;
  StunHarness h({});
  StunTiming timing = testing::QuickTiming();
  auto start = SteadyClock::now();
  auto got = h.rounds().Query(base::Context(), server.Addr());
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded())) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
  // The lower bound shows that the query kept waiting after its fourth send; the upper one leaves
  // two seconds for a slow machine.
  EXPECT_GE(took, timing.query_timeout);
  EXPECT_LT(took, timing.query_timeout + 2s);
  auto txs = server.TxIDs();
  ASSERT_EQ(txs.size(), 4u) << "four sends, then only waiting";
  for (const auto& tx : txs) EXPECT_EQ(tx, txs[0]);

  // The caller's context ends the query too, before its own deadline.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The init-capture gives the structured binding a name of its own, as capturing such a binding
  // directly is not portable before C++20.
  base::Thread canceller("cancel", [&cancel = cancel] {
    // This delay has to be shorter than the query timeout, or the query would end with
    // DeadlineExceeded instead of Canceled.
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  got = h.rounds().Query(ctx, server.Addr());
  canceller.Join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled())) << got.error().Message();
}

// The stages share one harness and socket on purpose, so that leftovers of a finished query can
// arrive while a later one is waiting.
TEST(StunQuery, ResponsesEndTheQueryTheyBelongToAndNoOther) {
  FakeStunServer server, silent, stranger("127.0.0.2");
  StunHarness h({});
  ASSERT_TRUE(h.ok());

  // An error response ends its query at once, with its error.
  server.SetScript(
      [](int, const StunTxID& tx, const AddrPort&) { return std::vector<FakeStunServer::Reply>{{ErrorResponse(tx)}}; });
  auto got = h.rounds().Query(base::Context(), server.Addr());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "stun: error response");
  EXPECT_TRUE(base::Is(got.error(), StunDecodeError(StunError::kErrorResponse)));
  // One request in total shows that the error response stopped the resends.
  EXPECT_EQ(server.Requests(), 1);

  // A second answer to one request, a moment later: the first one counts.
  server.SetScript([](int, const StunTxID& tx, const AddrPort&) {
    // Both replies carry the same id and differ in the mapped port, so the result tells which one
    // was taken. The second leaves 20 ms later, when the query has normally returned.
    return std::vector<FakeStunServer::Reply>{
        {StunMessage(testing::kBindingSuccessType, tx).XorMapped(AP("203.0.113.5:1")).Bytes()},
        {StunMessage(testing::kBindingSuccessType, tx).XorMapped(AP("203.0.113.5:2")).Bytes(), 20ms}};
  });
  got = h.rounds().Query(base::Context(), server.Addr());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, AP("203.0.113.5:1"));
  // This id has already been erased from the pending map, because Query unregisters it before
  // returning.
  StunTxID finished = server.TxIDs().back();

  // While another query waits: the late duplicate arrives, then answers
  // for the finished query and for an id nobody asked with; all dropped.
  base::Result<AddrPort> waiting = base::Fail(base::Errorf("not returned"));
  // The thread writes waiting, so the test reads it only after Join.
  base::Thread query("query", [&] { waiting = h.rounds().Query(base::Context(), silent.Addr()); });
  // Polls for at most about 400 ms. Query registers its id before it sends, so once a request is
  // seen the query is known to be pending.
  for (int i = 0; i < 200 && silent.Requests() == 0; ++i) std::this_thread::sleep_for(2ms);
  // The delayed duplicate may arrive before or after this count is taken, which is why the later
  // check asks for at least two more, not exactly two.
  int before = h.StunDatagrams();
  StunTxID unknown = NewTxID();
  for (const StunTxID& tx : {finished, unknown}) {
    // Aimed at the harness's own port on loopback, so the stray answers take the same way in as
    // real ones.
    ASSERT_TRUE(stranger.SendTo(StunMessage(testing::kBindingSuccessType, tx).XorMapped(AP("192.0.2.66:6")).Bytes(),
                                AddrPort{*IPAddr::Parse("127.0.0.1"), h.LocalAddr().port}));
  }
  query.Join();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(base::Is(waiting.error(), base::DeadlineExceeded())) << waiting.error().Message();
  // Without this check the test would also pass if the stray datagrams had been lost on the way.
  EXPECT_GE(h.StunDatagrams(), before + 2) << "the stray answers did reach the handler";

  // The sender is not compared with the server: any answer with the id
  // ends the query.
  base::Thread relayed("query", [&] { waiting = h.rounds().Query(base::Context(), silent.Addr()); });
  int asked = silent.Requests();
  for (int i = 0; i < 200 && silent.Requests() == asked; ++i) std::this_thread::sleep_for(2ms);
  // The newest recorded id is that of the query now waiting, so the stranger can answer in the
  // server's place.
  StunTxID tx = silent.TxIDs().back();
  ASSERT_TRUE(stranger.SendTo(StunMessage(testing::kBindingSuccessType, tx).XorMapped(AP("192.0.2.77:7")).Bytes(),
                              AddrPort{*IPAddr::Parse("127.0.0.1"), h.LocalAddr().port}));
  relayed.Join();
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_EQ(*waiting, AP("192.0.2.77:7"));
}

// Runs each address family case twice, once through Query and once through a full Round, to show
// that both report the same result.
TEST(StunQuery, OverIPv6AndTheSendErrorOfAnIPv4OnlySocket) {
  FakeStunServer v6("::1");
  ASSERT_TRUE(v6.ok());
  v6.AnswerWithSender();
  StunHarness dual({});
  auto got = dual.rounds().Query(base::Context(), v6.Addr());
  ASSERT_TRUE(got) << got.error().Message();
  // The server echoes the sender's address, so the expected mapping is ::1 with the harness's own
  // port.
  EXPECT_EQ(*got, (AddrPort{*IPAddr::Parse("::1"), dual.LocalAddr().port}));
  // The same server as a configured string: the brackets must survive ResolveSTUN for the round to
  // reach it.
  StunHarness literal({.servers = {"[::1]:" + std::to_string(v6.Addr().port)}});
  literal.rounds().Round(true);
  EXPECT_EQ(literal.LastErr(), "");
  EXPECT_EQ(literal.State().srflx, (AddrPort{*IPAddr::Parse("::1"), literal.LocalAddr().port}));

  StunHarness only4({.servers = {"[2001:db8::1]:3478"}, .bind = "0.0.0.0"});
  ASSERT_TRUE(only4.ok());
  auto refused = only4.rounds().Query(base::Context(), v6.Addr());
  ASSERT_FALSE(refused);
  // The send error comes back as it is, with its errno still detectable, and the query does not
  // wait for its timeout.
  EXPECT_TRUE(base::IsErrno(refused.error(), EAFNOSUPPORT)) << refused.error().Message();
  only4.rounds().Round(true);
  EXPECT_EQ(only4.LastErr(), "stun_failed");
  EXPECT_EQ(only4.Logs(),
            std::vector<std::string>{"p2p/stun_failed err=write udp: address family not supported by protocol"});
}

// One table for successes and failures: want is compared with the address when ok is set and with
// the error's text otherwise.
TEST(ResolveSTUN, LiteralsNamesAndErrors) {
  struct Case {
    const char* server;
    const char* want;  // the address, or the error's text
    bool ok;
  };
  // The first five entries resolve: the IPv4-mapped address is unmapped and the zone "%lo" is
  // dropped. The next seven fail while splitting, the last four on the port, which is parsed
  // before any lookup, so "localhost" plays no part there.
  const Case cases[] = {
      {"192.0.2.7:3478", "192.0.2.7:3478", true},
      {"[2001:db8::1]:3478", "[2001:db8::1]:3478", true},
      {"[::ffff:192.0.2.7]:19302", "192.0.2.7:19302", true},
      {"[fe80::1%lo]:3478", "[fe80::1]:3478", true},
      {"localhost:3478", "127.0.0.1:3478", true},
      {"stun.example", "address stun.example: missing port in address", false},
      {"2001:db8::1:3478", "address 2001:db8::1:3478: too many colons in address", false},
      {"[2001:db8::1]", "address [2001:db8::1]: missing port in address", false},
      {"[2001:db8::1:3478", "address [2001:db8::1:3478: missing ']' in address", false},
      {"[2001:db8::1]x:3478", "address [2001:db8::1]x:3478: missing port in address", false},
      {"a]b:3478", "address a]b:3478: unexpected ']' in address", false},
      {"a[b:3478", "address a[b:3478: unexpected '[' in address", false},
      {"localhost:65536", "port \"65536\": value out of range", false},
      {"localhost:stun", "port \"stun\": invalid syntax", false},
      {"localhost:", "port \"\": invalid syntax", false},
      {"localhost:-1", "port \"-1\": invalid syntax", false},
  };
  for (const Case& c : cases) {
    auto got = ResolveSTUN(base::Context(), c.server);
    // Compares the outcome first and prints the actual address or error, so a wrong case shows
    // what it returned.
    ASSERT_EQ(got.has_value(), c.ok) << c.server << ": " << (got ? got->String() : got.error().Message());
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.server;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call, so the result does not depend on a working name server. The host
  // and port are valid, which takes the call as far as the lookup.
  cancel();
  auto ended = ResolveSTUN(ctx, "stun.example:3478");
  ASSERT_FALSE(ended);
  // The context's text follows the host directly; the lookup's own prefix must not show up in
  // between.
  EXPECT_EQ(ended.error().Message(), "resolve stun.example: context canceled");
  EXPECT_TRUE(base::Is(ended.error(), base::Canceled()));
}

// One server's answer in a round: a mapping, or an error response.
using Answer = std::optional<AddrPort>;

// An empty answer becomes an error response, not silence, so a failing server ends its query at
// once and the test need not sit through timeouts.
void Script(FakeStunServer& s, Answer a) {
  if (a) {
    s.AnswerWith(*a);
  } else {
    s.SetScript([](int, const StunTxID& tx, const AddrPort&) {
      return std::vector<FakeStunServer::Reply>{{ErrorResponse(tx)}};
    });
  }
}

// Each case drives one harness through its steps, so a later step starts from the type and mapping
// that the earlier one left behind.
TEST(StunRound, NatTypes) {
  // Two servers on two addresses, and a third on the first one's address.
  FakeStunServer a("127.0.0.1"), b("127.0.0.2"), same_ip_as_a("127.0.0.1");
  ASSERT_TRUE(a.ok() && b.ok() && same_ip_as_a.ok());
  // m1 and m2 differ in the port alone, which is enough to count as two mappings; m3 differs in
  // the address too.
  const AddrPort m1 = AP("203.0.113.5:4000"), m2 = AP("203.0.113.5:4001"), m3 = AP("198.51.100.99:5000");
  const AddrPort on_host = AP("198.51.100.7:9999");  // the host candidate's address, another port
  struct Step {
    bool full;
    std::vector<Answer> answers;  // per server, in list order
    const char* want_type;
    std::optional<AddrPort> want_srflx;
    // An empty list states that the step must log nothing, as when neither type nor mapping
    // changes.
    std::vector<std::string> want_logs;  // the lines this step adds
  };
  struct Case {
    const char* name;
    std::vector<FakeStunServer*> servers;
    std::vector<Step> steps;
  };
  // Builds the expected line in the format that Round logs.
  auto nat = [](const char* type, const AddrPort& ap) {
    return std::string("p2p/nat type=") + type + " srflx=" + ap.String();
  };
  // In "cone, then a quick round with another mapping", step 0 gets m1 from two server addresses,
  // hence "cone". Step 1 asks only a and gets m3; with one success and a mapping other than m1,
  // "cone" falls back to "unknown". In the case with a failing server, a single success is left,
  // so the type stays at its initial "unknown", yet a line is logged because the mapping went from
  // invalid to m1.
  const Case cases[] = {
      {"two addresses, one mapping", {&a, &b}, {{true, {m1, m1}, "cone", m1, {nat("cone", m1)}}}},
      {"two addresses, two ports", {&a, &b}, {{true, {m1, m2}, "symmetric", m1, {nat("symmetric", m1)}}}},
      {"one address, two ports: the type stays",
       {&a, &same_ip_as_a},
       {{true, {m1, m2}, "unknown", m1, {nat("unknown", m1)}}}},
      {"a host address on another port", {&a, &b}, {{true, {on_host, m3}, "open", on_host, {nat("open", on_host)}}}},
      {"one server only", {&a}, {{true, {m1}, "unknown", m1, {nat("unknown", m1)}}}},
      {"a failing server only removes its report",
       {&a, &b},
       {{true, {std::nullopt, m1}, "unknown", m1, {nat("unknown", m1)}}}},
      {"cone, then a quick round with another mapping",
       {&a, &b},
       {{true, {m1, m1}, "cone", m1, {nat("cone", m1)}}, {false, {m3, m1}, "unknown", m3, {nat("unknown", m3)}}}},
      {"cone, then a quick round with the same mapping",
       {&a, &b},
       {{true, {m1, m1}, "cone", m1, {nat("cone", m1)}}, {false, {m1, m1}, "cone", m1, {}}}},
      {"symmetric stays after one success with another mapping",
       {&a, &b},
       {{true, {m1, m2}, "symmetric", m1, {nat("symmetric", m1)}},
        {false, {m3, m1}, "symmetric", m3, {nat("symmetric", m3)}}}},
      {"open becomes cone when the mapping leaves the host",
       {&a, &b},
       {{true, {on_host, on_host}, "open", on_host, {nat("open", on_host)}},
        {true, {m1, m1}, "cone", m1, {nat("cone", m1)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> servers;
    for (auto* s : c.servers) servers.push_back(s->Server());
    // State and logs start afresh for each case, while the servers are shared, so their request
    // counts carry over and are compared per step.
    StunHarness h({.servers = servers});
    ASSERT_TRUE(h.ok());
    std::vector<std::string> logs;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::vector<int> asked_before;
      for (size_t k = 0; k < c.servers.size(); ++k) {
        // Scripts are replaced before the round starts, for servers that a quick round will not
        // ask as well.
        Script(*c.servers[k], step.answers[k]);
        asked_before.push_back(c.servers[k]->Requests());
      }
      // Moves the clock so that the times checked below can only come from this step's round, not
      // from an earlier one.
      h.clock.Advance(1min);
      h.rounds().Round(step.full);
      StunState st = h.State();
      EXPECT_EQ(st.nat_type, step.want_type);
      if (step.want_srflx) {
        EXPECT_EQ(st.srflx, *step.want_srflx);
      }
      EXPECT_EQ(st.srflx_at, h.clock.Now());
      EXPECT_EQ(st.last_stun, h.clock.Now());
      EXPECT_EQ(h.LastErr(), "");
      logs.insert(logs.end(), step.want_logs.begin(), step.want_logs.end());
      // Compares the whole log so far, so an unexpected extra line fails as surely as a missing
      // one.
      EXPECT_EQ(h.Logs(), logs);
      EXPECT_FALSE(h.LoggedUnderLock());
      for (size_t k = 0; k < c.servers.size(); ++k) {
        // Looks for growth and not for exactly one request, since a slow answer may cause resends.
        bool asked = c.servers[k]->Requests() > asked_before[k];
        EXPECT_EQ(asked, step.full || k == 0) << "server " << k << ": a quick round asks only the first";
      }
    }
  }
}

// Follows one harness from success through repeated failures and back, with the clock moved by
// hand to hit the ten-minute limit exactly.
TEST(StunRound, FailuresLogAtMostEveryTenMinutesAndASuccessClearsThem) {
  FakeStunServer a("127.0.0.1"), b("127.0.0.2");
  StunHarness h({.servers = {a.Server(), b.Server()}});
  ASSERT_TRUE(h.ok());
  a.AnswerWith(AP("203.0.113.5:4000"));
  b.AnswerWith(AP("203.0.113.5:4000"));
  h.rounds().Round(true);
  ASSERT_EQ(h.State().nat_type, "cone");
  // The time of the only success so far; the failed round below must leave srflx_at at this value.
  const base::Time learnt = h.clock.Now();

  // Both servers have to fail, because one success is enough to make the round a success.
  Script(a, std::nullopt);
  Script(b, std::nullopt);
  h.clock.Advance(1min);
  h.rounds().Round(true);
  StunState st = h.State();
  EXPECT_EQ(h.LastErr(), "stun_failed");
  EXPECT_EQ(st.srflx, AP("203.0.113.5:4000")) << "a failed round keeps what was learnt";
  EXPECT_EQ(st.srflx_at, learnt);
  EXPECT_EQ(st.nat_type, "cone");
  EXPECT_EQ(st.last_stun, h.clock.Now()) << "a failed round still counts as a round";
  const std::string failed = "p2p/stun_failed err=stun: error response";
  EXPECT_EQ(h.Logs().back(), failed);
  EXPECT_FALSE(h.LoggedUnderLock());
  size_t lines = h.Logs().size();

  // Brings the clock to 9 min 59 s after the logged failure; the extra second below makes it
  // exactly ten minutes, which already allows a new line.
  h.clock.Advance(9min + 59s);
  h.rounds().Round(true);
  EXPECT_EQ(h.Logs().size(), lines) << "within ten minutes of the last line: no new line";
  h.clock.Advance(1s);
  // A quick round asks just the first server, so the failure of a alone is enough for the new
  // line.
  h.rounds().Round(false);
  ASSERT_EQ(h.Logs().size(), lines + 1);
  EXPECT_EQ(h.Logs().back(), failed);

  // b still answers with errors, but the quick round does not ask it. The mapping equals the
  // stored one and "cone" is kept, so no line is due.
  a.AnswerWith(AP("203.0.113.5:4000"));
  h.rounds().Round(false);
  EXPECT_EQ(h.LastErr(), "") << "a successful round clears stun_failed";
  EXPECT_EQ(h.Logs().size(), lines + 1) << "the same mapping and type: nothing to log";
  // Other errors are not the rounds' to clear.
  h.SetLastErr("punch_timeout");
  h.rounds().Round(false);
  // Round clears the last error only when it reads "stun_failed", so this one must survive a
  // successful round.
  EXPECT_EQ(h.LastErr(), "punch_timeout");
}

TEST(StunRound, NoServersAndOneRoundAtATime) {
  StunHarness none({});
  none.rounds().Round(true);
  // A zero last_stun shows that Round returned before it touched the state.
  EXPECT_EQ(none.State().last_stun, base::Time{}) << "without servers no round runs";
  EXPECT_EQ(none.State().nat_type, "unknown");

  FakeStunServer silent;
  StunHarness h({.servers = {silent.Server()}});
  base::Thread first("round", [&] { h.rounds().Round(true); });
  // A request seen here means the first round holds the busy flag, since Round takes it before it
  // starts a query. The wait gives up after about a second.
  for (int i = 0; i < 500 && silent.Requests() == 0; ++i) std::this_thread::sleep_for(2ms);
  h.rounds().Round(true);  // returns at once: the first still runs
  first.Join();
  auto txs = silent.TxIDs();
  // Guards the use of txs[0] in the loop below.
  ASSERT_FALSE(txs.empty());
  // A second round would have drawn a fresh id, so a single id across the resends shows that one
  // query ran.
  for (const auto& tx : txs) EXPECT_EQ(tx, txs[0]) << "only the first round queried";
  EXPECT_EQ(h.LastErr(), "stun_failed");
  // One line, from the round that ran; the call turned away leaves no trace in the log.
  EXPECT_EQ(h.Logs(), std::vector<std::string>{"p2p/stun_failed err=context deadline exceeded"});
}

// A resolver configuration and a hosts file of the test's own, mounted in
// its namespace: the name server on loopback takes every question and never
// answers.
TEST(StunRound, AServerNameThatNeverResolvesCostsARoundItsDeadline) {
  // Has to come before the mounts and the socket on port 53, which are meant for this namespace
  // alone.
  LURAM_IN_NET_AND_MOUNT_NAMESPACE();
  // The loopback interface of a new network namespace starts down, and everything below talks over
  // it.
  ASSERT_EQ(testutil::RunCommand("ip link set lo up").status, 0);
  testutil::TempDir dir;
  std::string conf = dir.Join("resolv.conf"), hosts = dir.Join("hosts");
  // With one attempt of 30 seconds the resolver itself gives up long after the round's deadline,
  // so it is the deadline that ends the lookup. ReplaceFile returns an error, hence ASSERT_FALSE
  // for success.
  ASSERT_FALSE(base::ReplaceFile(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", 0644));
  ASSERT_FALSE(base::ReplaceFile(hosts, "::1 stun.test\n127.0.0.1 localhost stun.test\n", 0644));
  ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << errno;
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << errno;
  // The port must be held open: with no socket there, the kernel would report it unreachable and
  // the lookup could fail early instead of hanging.
  testing::UdpPeer swallower("127.0.0.1", 53);
  ASSERT_TRUE(swallower.ok());

  // A name is looked up for IPv4 only.
  auto v4 = ResolveSTUN(base::Context(), "stun.test:3478");
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(v4->String(), "127.0.0.1:3478");

  FakeStunServer answering("127.0.0.1");
  answering.AnswerWith(AP("203.0.113.5:4000"));
  StunTiming timing = testing::QuickTiming();
  {
    // The configured server is a name that the hosts file lacks, so the lookup goes to the silent
    // name server.
    StunHarness h({.servers = {"hang.example:3478"}});
    auto start = SteadyClock::now();
    h.rounds().Round(true);
    auto took = SteadyClock::now() - start;
    // The lookup runs on the round's own context, so it uses up the timeout and the margin
    // together; Query is not reached.
    EXPECT_GE(took, timing.query_timeout + timing.round_margin);
    EXPECT_LT(took, timing.query_timeout + timing.round_margin + 1s);
    EXPECT_EQ(h.LastErr(), "stun_failed");
    EXPECT_EQ(h.Logs(),
              std::vector<std::string>{"p2p/stun_failed err=resolve hang.example: context deadline exceeded"});
  }
  {
    // The other server's answer still makes the round a success.
    StunHarness h({.servers = {"hang.example:3478", answering.Server()}});
    // Still lasts until the deadline, as the round waits for both tasks before it weighs their
    // reports.
    h.rounds().Round(true);
    EXPECT_EQ(h.LastErr(), "");
    // The unresolved server is listed first but counts as a failure, so the mapping comes from the
    // second one.
    EXPECT_EQ(h.State().srflx, AP("203.0.113.5:4000"));
  }
}

}  // namespace
}  // namespace luram::p2p
