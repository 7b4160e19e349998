// The browser page's access control through the running server: the access
// code's routes, the web password record's routes, the credential each
// surface gets, and the page WebSocket's Origin, Host and trust rules.
#include "internal/webremote/web_remote.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/discovery/interfaces.h"
#include "internal/epg/guide_fixtures.h"
#include "internal/netx/tcp.h"
#include "internal/netx/tls.h"
#include "internal/netx/websocket.h"
#include "internal/server/app_fixture_test.h"
#include "internal/store/conns.h"
#include "internal/store/sqlite.h"
#include "internal/testutil/command.h"
#include "internal/testutil/netns.h"
#include "internal/webremote/web_access.h"
#include "internal/webtunnel/srp.h"
#include "internal/webtunnel/tunnel_client_testing.h"

namespace luram::webremote {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using webtunnel::Trust;
using webtunnel::testing::TunnelClient;

// Fixture for these tests: Raw writes to the store behind the server's back, As and Admin call
// HTTP routes with the two kinds of credential, and Open and SignIn drive a tunnel in process
// without a socket. DialPage, further down, is the counterpart that goes through a real listener
// and so also exercises the Host and Origin rules.
class WebTest : public server::AppTest {
 protected:
  // Runs SQL straight on the settings database, past the server's own checks. An ASSERT failure
  // here returns from this helper alone; the calling test carries on unless it checks for a fatal
  // failure.
  void Raw(const std::string& sql) {
    auto c = store::detail::Conns::W(app->Store(), base::Context());
    ASSERT_TRUE(c) << c.error().Message();
    auto r = (*c)->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Calls a route with a bearer token, fetched on first use and kept for the rest of the test.
  // That first fetch writes the token field without a lock, so a test calling this from several
  // threads has to make one call beforehand.
  Reply As(const std::string& method, const std::string& path, const std::string& body = "") {
    if (token.empty()) token = Token();
    return Do(method, path, body, {{"Authorization", "Bearer " + token}});
  }
  // Uses the administrator key header instead of a bearer token, so these calls leave the cached
  // token untouched.
  Reply Admin(const std::string& method) {
    return Do(method, "/v1/admin/web-code", "", {{"X-Luram-Admin", app->AdminKey()}});
  }
  // The raw stored text of the password record, used to prove that a refused request changed
  // nothing at all.
  std::string StoredRecord() { return app->Store().Setting(base::Context(), "web_remote"); }

  // One in-process tunnel with this trust, as the relay surface hands them
  // over; the client runs on the test's task.
  struct Tunnel {
    std::pair<std::unique_ptr<netx::Conn>, std::unique_ptr<netx::Conn>> pipe = netx::Pipe();
    std::thread server;
    std::unique_ptr<TunnelClient> client;
    // Closing the client's end makes the server's read fail, which lets ServeWebTunnel return;
    // joining before the close could wait forever. The join also has to finish before the members
    // go, because the server thread works on the second pipe end through a plain pointer.
    ~Tunnel() {
      pipe.first->Close();
      if (server.joinable()) server.join();
    }
  };
  // Starts the server side of a tunnel on its own thread and hands back the client side. The
  // thread uses the fixture's app, so the returned Tunnel must be destroyed while the server still
  // exists. No handshake has taken place on return: the caller speaks first, or stays silent to
  // occupy a place.
  std::unique_ptr<Tunnel> Open(Trust trust) {
    auto t = std::make_unique<Tunnel>();
    // The raw pointer stays valid when the Tunnel's owner is moved, since the connection lives on
    // the heap and is released after the destructor has joined the thread.
    netx::Conn* theirs = t->pipe.second.get();
    t->server = std::thread([this, theirs, trust] {
      (void)app->WebRuntime().ServeWebTunnel(base::Context(), *theirs, trust, "relay:203.0.113.7:1");
    });
    t->client = std::make_unique<TunnelClient>(*t->pipe.first);
    return t;
  }
  // One sign-in on a fresh tunnel that is closed on return. The result is empty on success and
  // otherwise the refusal code, such as bad_password, locked or no_password. When challenge is
  // given it receives what the server sent before the proof, whose kind tells which credential was
  // asked for.
  std::string SignIn(Trust trust, const std::string& password, json* challenge = nullptr) {
    auto t = Open(trust);
    std::string got = t->client->SignIn(password);
    if (challenge) *challenge = t->client->challenge();
    return got;
  }

  // Builds and starts the server of c with a LAN web port on loopback.
  void StartWithWebPort(app::Config& c) {
    // The port goes into the caller's config, so the test can read c.web_port afterwards to build
    // its URLs.
    c.web_port = server::apptest::QuietPort();
    Build(c, BaseOptions());
    Start();
  }

  // Inside the test's own network namespace: a veth pair whose ends hold a
  // home address (192.168.77.2) and an outside one (203.0.113.7); builds
  // and starts the server of c on every address with a LAN web port.
  void StartOnVeth(app::Config& c) {
    // The commands are chained with &&, so a zero exit status means that every step worked. They
    // alter network interfaces, so callers enter LURAM_IN_NET_NAMESPACE first.
    ASSERT_EQ(std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                          "ip addr add 192.168.77.2/24 dev v1 && ip addr add 203.0.113.7/24 dev v0 && "
                          "ip link set v0 up && ip link set v1 up"),
              0);
    c.listen_host = "";
    // Binding port 0 lets the kernel choose a free port. The listener exists just to learn that
    // number and is released before Start, or the server could not bind the port itself.
    auto ln = netx::ListenTCP("", 0);
    ASSERT_TRUE(ln);
    c.web_port = (*ln)->LocalAddr().port;
    ln->reset();
    Build(c, BaseOptions());
    Start();
  }

  // Empty until As first needs it. Tests that build their own headers, like the gzip case below,
  // rely on an earlier As call having filled it.
  std::string token;
};

TEST_F(WebTest, AccessCodeRoutes) {
  Build();
  Start();
  auto access = As("GET", "/v1/web-access");
  ASSERT_EQ(access.status, 200) << access.body;
  std::string code = access.JSON()["code"];
  EXPECT_EQ(access.JSON()["url"], app->WebAccess().WebURL());
  // The generation counter is 1 once the first code exists and goes up with a renewal, so the
  // single POST below takes it to 2.
  EXPECT_EQ(app->Store().Setting(base::Context(), "web_code_gen"), "1");

  EXPECT_EQ(Do("GET", "/v1/admin/web-code").status, 403) << "no administrator key";
  auto shown = Admin("GET");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.JSON()["code"], code);

  auto renewed = Admin("POST");
  ASSERT_EQ(renewed.status, 200);
  std::string fresh = renewed.JSON()["code"];
  EXPECT_NE(fresh, code);
  EXPECT_EQ(app->Store().Setting(base::Context(), "web_code_gen"), "2");
  EXPECT_TRUE(log.Has("log", "[server] web: access code renewed (browser sessions revoked)"));
  // Renewal has to take effect for tunnels at once: the old code is refused and the new one
  // accepted without a restart.
  EXPECT_EQ(SignIn(Trust::kLan, code), "bad_password") << "the old code no longer opens";
  EXPECT_EQ(SignIn(Trust::kLan, fresh), "");

  // A tampered code is replaced.
  ASSERT_FALSE(app->Store().SetSetting(base::Context(), "web_code", "AAAA"));
  EXPECT_NE(Admin("GET").JSON()["code"], fresh);

  // The start-up line points to the page and never shows a code.
  EXPECT_TRUE(log.Has("log", "[server] web management: https://localhost:"));
  // Both codes are looked for, so neither start-up nor the renewal message may write a code to the
  // log.
  for (const auto& c : {code, fresh}) EXPECT_FALSE(log.Has("log", c)) << c;
}

TEST_F(WebTest, RenewalThatCannotBeStoredFails) {
  Build();
  Start();
  std::string code = app->WebAccess().WebCode(base::Context()).first;
  // Triggers on both INSERT and UPDATE make the write of web_code fail whichever statement the
  // store uses. The WHEN clause spares the other settings, so the server otherwise keeps working.
  for (const char* op : {"INSERT", "UPDATE"}) {
    Raw(std::string("CREATE TRIGGER refuse_") + op + " BEFORE " + op +
        " ON settings WHEN NEW.key = 'web_code' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  auto renewed = Admin("POST");
  EXPECT_EQ(renewed.status, 500);
  // The client gets a generic message; the database's own text, "disk full", must not reach it.
  EXPECT_EQ(renewed.JSON(), (json{{"code", "internal"}, {"message", "internal error"}}));
  EXPECT_FALSE(log.Has("log", "access code renewed"));
  // A failed write must leave the code in memory as it was. If the new code were taken over before
  // the store accepted it, the code the owner last saw would stop working.
  EXPECT_EQ(app->WebAccess().WebCode(base::Context()).first, code);
  EXPECT_EQ(SignIn(Trust::kLan, code), "") << "the code shown before still opens";
}

TEST_F(WebTest, RecordRoutesRefuseBadInput) {
  Build();
  Start();
  const std::string tag = "abcdefghijklmnop";
  // Serializes the body and sends it through As, which also fills the token that the gzip case
  // reads directly.
  auto put = [&](const json& body) { return As("PUT", "/v1/web-remote", body.dump()); };
  // The secret is 16 characters between spaces, so it passes at the lower limit once trimmed. It
  // stores version 3, the version that the stale and conflict cases below are measured against.
  ASSERT_EQ(put({{"tag", tag}, {"setup", "  0123456789abcdef  "}, {"version", 3}}).status, 200);
  const std::string stored = StoredRecord();
  const std::string N = webtunnel::N().Hex();
  // Builds a valid record body and lets the case override fields of the inner record only. The
  // outer version stays 4, so a case with record version 2 or 0 shows that the record's own
  // version is the one that is judged.
  auto rec = [&](json r) {
    json base = {{"kind", "password"}, {"salt", std::string(32, 'a')}, {"verifier", "5"}, {"iter", 0}, {"version", 4}};
    base.update(r);
    return json{{"tag", tag}, {"version", 4}, {"record", base}};
  };
  // One refused request with the exact reply expected. With gzip set, the body is already
  // compressed and is sent with a Content-Encoding header.
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string code, message;
    bool gzip = false;
  };
  // Limits are probed one step outside. The short secret is 18 bytes with its spaces but 15 after
  // trimming; the long one is 128 + 2 + 127 = 257 bytes although it has 256 characters, so bytes
  // are counted. The two oversized bodies are valid JSON, so the "invalid JSON body" reply comes
  // from the size limit; the gzip one is small on the wire and exceeds it only when unpacked.
  const std::vector<Case> cases = {
      {"not JSON", "{", 400, "bad_request", "invalid JSON body"},
      {"wrong type", json{{"tag", 5}}.dump(), 400, "bad_request", "invalid JSON body"},
      {"short tag", json{{"tag", tag.substr(1)}, {"setup", "0123456789abcdef"}, {"version", 9}}.dump(), 400,
       "bad_request", "tag must match ^[a-z2-7]{16}$"},
      {"tag with 1", json{{"tag", "abcdefghijklmno1"}, {"setup", "0123456789abcdef"}, {"version", 9}}.dump(), 400,
       "bad_request", "tag must match ^[a-z2-7]{16}$"},
      {"tag with 8", json{{"tag", "abcdefghijklmno8"}, {"setup", "0123456789abcdef"}, {"version", 9}}.dump(), 400,
       "bad_request", "tag must match ^[a-z2-7]{16}$"},
      {"upper-case tag", json{{"tag", "Abcdefghijklmnop"}, {"setup", "0123456789abcdef"}, {"version", 9}}.dump(), 400,
       "bad_request", "tag must match ^[a-z2-7]{16}$"},
      {"15-byte secret", json{{"tag", tag}, {"setup", "  0123456789abcde "}, {"version", 9}}.dump(), 400, "bad_request",
       "setup secret must be 16 to 256 characters"},
      {"257-byte secret",
       json{{"tag", tag}, {"setup", std::string(128, 'a') + "\xc3\xa9" + std::string(127, 'a')}, {"version", 9}}.dump(),
       400, "bad_request", "setup secret must be 16 to 256 characters"},
      {"same version setup", json{{"tag", tag}, {"setup", "0123456789abcdef"}, {"version", 3}}.dump(), 409,
       "stale_version", "this server already has a newer web password record (version 3)"},
      {"neither", json{{"tag", tag}, {"version", 9}}.dump(), 400, "bad_request", "body needs `setup` or `record`"},
      {"odd salt", rec({{"salt", std::string(31, 'a')}}).dump(), 400, "bad_request", "salt must be hex (16 bytes)"},
      {"non-hex salt", rec({{"salt", std::string(30, 'a') + "zz"}}).dump(), 400, "bad_request",
       "salt must be hex (16 bytes)"},
      {"7-byte salt", rec({{"salt", std::string(14, 'a')}}).dump(), 400, "bad_request", "salt must be hex (16 bytes)"},
      {"65-byte salt", rec({{"salt", std::string(130, 'a')}}).dump(), 400, "bad_request",
       "salt must be hex (16 bytes)"},
      {"zero verifier", rec({{"verifier", "0"}}).dump(), 400, "bad_request", "verifier must be hex, 0 < v < N"},
      {"verifier N", rec({{"verifier", N}}).dump(), 400, "bad_request", "verifier must be hex, 0 < v < N"},
      {"negative verifier", rec({{"verifier", "-1"}}).dump(), 400, "bad_request", "verifier must be hex, 0 < v < N"},
      {"600 digits of N", rec({{"verifier", std::string(600 - N.size(), '0') + N}}).dump(), 400, "bad_request",
       "verifier must be hex, 0 < v < N"},
      {"600 digits above N", rec({{"verifier", std::string(600, 'f')}}).dump(), 400, "bad_request",
       "verifier must be hex, 0 < v < N"},
      {"iter 99999", rec({{"iter", 99999}}).dump(), 400, "bad_request", "iter out of range"},
      {"iter 10000001", rec({{"iter", 10000001}}).dump(), 400, "bad_request", "iter out of range"},
      {"version 0",
       [&] {
         // An explicit record version of 0 is an error of its own; it doesn't fall back to the
         // outer version 4.
         json b = rec({{"version", 0}});
         return b.dump();
       }(),
       400, "bad_request", "version must be ≥ 1"},
      {"kind code", rec({{"kind", "code"}}).dump(), 400, "bad_request", "kind must be setup or password"},
      {"older record", rec({{"version", 2}}).dump(), 409, "stale_version",
       "this server already has a newer web password record (version 3)"},
      {"same version, other record", rec({{"version", 3}}).dump(), 409, "conflict",
       "same version, different password record"},
      {"over 16 KiB", json{{"tag", tag}, {"pad", std::string(16384, 'x')}}.dump(), 400, "bad_request",
       "invalid JSON body"},
      {"gzip bomb", epg::fixtures::Gzip(R"({"tag":")" + std::string(1 << 20, 'a') + "\"}"), 400, "bad_request",
       "invalid JSON body", true},
  };
  for (const auto& c : cases) {
    auto got = c.gzip ? Do("PUT", "/v1/web-remote", c.body,
                           {{"Authorization", "Bearer " + token}, {"Content-Encoding", "gzip"}})
                      : As("PUT", "/v1/web-remote", c.body);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
    if (!c.code.empty()) {
      EXPECT_EQ(got.JSON(), (json{{"code", c.code}, {"message", c.message}})) << c.what;
    }
    // Checked after each case and not once at the end, so a failure names the request that altered
    // the record. Later cases also depend on version 3 still being stored.
    EXPECT_EQ(StoredRecord(), stored) << c.what << " left the record changed";
  }

  // A zero-padded verifier below N is taken in minimal form; iter 0 and an
  // empty kind get their defaults.
  auto ok = put(rec({{"verifier", std::string(597, '0') + "ABC"}, {"kind", ""}, {"salt", std::string(32, 'B')}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Parsed with the member order kept, because the order of the keys in the reply is checked as
  // well as their values.
  auto state = ok.Ordered();
  std::vector<std::string> keys;
  for (const auto& [k, v] : state.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tag", "kind", "version", "changedAt", "enabled", "hasPassword", "salt",
                                            "verifier", "iter", "left"}));
  // The verifier was sent as 597 zeros and "ABC", 600 digits in all. It's stored without the
  // leading zeros and in lower case, which lets a later upload of the same number compare equal.
  EXPECT_EQ(state["verifier"], "abc");
  EXPECT_EQ(state["salt"], std::string(32, 'b'));
  EXPECT_EQ(state["kind"], "password");
  EXPECT_EQ(state["iter"], 210000);
  EXPECT_EQ(state["enabled"], true);
  // Reading the record back gives the same document as the write returned, so the PUT reply can be
  // used without a second request.
  EXPECT_EQ(As("GET", "/v1/web-remote").Ordered(), state);
  // The same version again, in upper case, keeps the stored record.
  auto again = put(rec({{"verifier", "ABC"}, {"salt", std::string(32, 'B')}, {"iter", 300000}, {"kind", "setup"}}));
  // This upload has the stored version 4 and the same salt and verifier apart from case, but
  // another iter and kind. It counts as a repeat and not a conflict, and the differing iter and
  // kind are not taken over. The earlier conflict case differed in salt and verifier.
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Ordered(), state);
  // 255 bytes of secret, multibyte characters included, are enough.
  auto setup =
      put({{"tag", tag}, {"setup", std::string(126, 'a') + "\xc3\xa9" + std::string(127, 'a')}, {"version", 9}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(setup.JSON()["kind"], "setup");
}

TEST_F(WebTest, SetupRecordThenOffLeavesTheCode) {
  Build();
  Start();
  std::string code = app->WebAccess().WebCode(base::Context()).first;
  EXPECT_EQ(SignIn(Trust::kRemote, "anything"), "no_password") << "no record, no remote tunnel";
  json challenge;
  // The LAN trust level needs no record: without one the access code is the credential, as the
  // challenge kind shows.
  EXPECT_EQ(SignIn(Trust::kLan, code, &challenge), "");
  EXPECT_EQ(challenge["kind"], "code");

  const std::string secret = "correct horse battery";
  auto put = As("PUT", "/v1/web-remote",
                json{{"tag", "abcdefghijklmnop"}, {"setup", " " + secret + "\n"}, {"version", 1}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.JSON()["kind"], "setup");
  EXPECT_TRUE(app->WebRuntime().kick().TryTake()) << "a record write wakes the announcer";
  // The secret was uploaded with a leading space and a trailing newline and opens without them, so
  // the verifier is derived from the trimmed text.
  EXPECT_EQ(SignIn(Trust::kRemote, secret, &challenge), "");
  EXPECT_EQ(challenge["kind"], "setup");
  EXPECT_EQ(SignIn(Trust::kRemote, "wrong secret here"), "bad_password");

  auto off = As("DELETE", "/v1/web-remote");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.JSON()["enabled"], false);
  // Turning the page off keeps the record and clears enabled. Sign-in must therefore go by enabled
  // and not by whether a record exists.
  EXPECT_EQ(off.JSON()["hasPassword"], true);
  EXPECT_TRUE(log.Has("log", "[server] web: remote page turned off by phone"));
  EXPECT_EQ(SignIn(Trust::kRemote, secret), "no_password");
  // With the record off, the LAN goes back to the access code while remote tunnels have no
  // credential left to offer and end with no_password.
  EXPECT_EQ(SignIn(Trust::kLan, code, &challenge), "");
  EXPECT_EQ(challenge["kind"], "code");
  EXPECT_TRUE(log.Has("log", "[server] web: tunnel from relay:203.0.113.7:1 refused (no_password)"));
}

TEST_F(WebTest, GuessesFromOutsideLeaveTheHomePageOpen) {
  Build();
  Start();
  const std::string secret = "correct horse battery";
  ASSERT_EQ(
      As("PUT", "/v1/web-remote", json{{"tag", "abcdefghijklmnop"}, {"setup", secret}, {"version", 1}}.dump()).status,
      200);
  // Ten wrong proofs through the relay, cheap ones: no key is derived.
  for (int i = 0; i < 10; ++i) {
    auto t = Open(Trust::kRemote);
    ASSERT_EQ(t->client->Hello(), "") << i;
    // The proof is valid JSON with a wrong value, so it is counted as a failed guess. ASSERT_FALSE
    // passes here because SendClear returns an error that is empty on success.
    ASSERT_FALSE(t->client->SendClear(R"({"t":"proof","M1":"00"})"));
    EXPECT_EQ((*t->client->ReadClearJSON())["code"], "bad_password") << i;
  }
  EXPECT_TRUE(log.Has("log", "— locked for 15 min"));
  // The right secret is refused too: the lock is decided before the proof is looked at.
  EXPECT_EQ(SignIn(Trust::kRemote, secret), "locked");
  // Both kinds of tunnel carry the same peer text here, so it is the trust level that keeps the
  // two lockouts apart, not the address.
  EXPECT_EQ(SignIn(Trust::kLan, secret), "") << "the home network's page was locked from outside";
}

TEST_F(WebTest, BusyRefusalsAreLoggedOnceInAWhile) {
  Build();
  Start();
  const std::string peer = "relay:203.0.113.7:1";
  // Tunnels that say nothing hold their address's places.
  std::vector<std::unique_ptr<Tunnel>> held;
  // Eight silent tunnels fill the handshake places of one peer address. They must stay in held for
  // the whole test, because destroying one frees its place and the next attempt would no longer be
  // busy.
  for (int i = 0; i < 8; ++i) held.push_back(Open(Trust::kRemote));
  // The tunnels are served on their own threads, so Open returns before a place is taken. Without
  // this wait the first attempt below could still get in.
  ASSERT_TRUE(log.WaitFor([&] { return app->WebRuntime().tunnels().Handshakes(peer) == 8; }));
  auto busy_lines = [&] {
    std::vector<std::string> out;
    for (const auto& e : log.Of("log")) {
      if (e.text.find("refused (busy)") == std::string::npos) continue;
      // Without the time stamp and the line's end.
      std::string line = e.text.substr(e.text.find("[server]"));
      out.push_back(line.substr(0, line.find_last_not_of('\n') + 1));
    }
    return out;
  };
  // Opens a ninth tunnel and reads without sending anything, since the busy refusal comes before
  // any hello. If the read fails, its error text is returned and shows up in the failed
  // comparison.
  auto refused = [&] {
    auto t = Open(Trust::kRemote);
    auto r = t->client->ReadClearJSON();
    return r ? r->value("code", "") : r.error().Message();
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refused(), "busy") << i;
  EXPECT_EQ(busy_lines(), (std::vector<std::string>{"[server] web: tunnel from " + peer + " refused (busy)"}));
  // Five refusals gave one line and four silent ones. After 30 seconds on the test clock the sixth
  // refusal is logged again and reports those four; it doesn't count itself.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(refused(), "busy");
  auto lines = busy_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[server] web: tunnel from " + peer + " refused (busy); 4 more refused since the last line");
}

TEST_F(WebTest, SetupsAtOnceStoreOne) {
  Build();
  Start();
  ASSERT_EQ(As("GET", "/v1/web-remote").status, 200);  // the token and the client, made before the tasks
  // One slot per thread, sized before the threads start, so they write their results without a
  // lock and without the vector moving.
  std::vector<int> statuses(6);
  {
    std::vector<std::thread> puts;
    // The six uploads share version 5 but carry different secrets, so they can't pass as repeats
    // of one another. Comparing versions and storing must be one step; otherwise two requests
    // could both see no record and both answer 200.
    for (size_t i = 0; i < statuses.size(); ++i) {
      puts.emplace_back([&, i] {
        statuses[i] =
            As("PUT", "/v1/web-remote",
               json{{"tag", "abcdefghijklmnop"}, {"setup", "secret number " + std::to_string(i) + "!!"}, {"version", 5}}
                   .dump())
                .status;
      });
    }
    for (auto& t : puts) t.join();
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 5);
  EXPECT_EQ(As("GET", "/v1/web-remote").JSON()["version"], 5);
}

TEST_F(WebTest, UnreadableAndLeftRecords) {
  Build();
  Start();
  std::string code = app->WebAccess().WebCode(base::Context()).first;
  // Written directly to the store because the PUT route would reject the salt "zz". The record is
  // enabled and marked left, so the refusals below come from the bad salt and not from a
  // switched-off page.
  ASSERT_FALSE(app->Store().SetSetting(
      base::Context(), "web_remote",
      R"({"tag":"abcdefghijklmnop","kind":"password","salt":"zz","verifier":"5","iter":0,"version":2,)"
      R"("changedAt":1,"enabled":true,"left":true})"));
  EXPECT_EQ(SignIn(Trust::kRemote, "whatever it was"), "no_password");
  EXPECT_TRUE(log.Has("log", "[server] web: stored web password record is unreadable"));
  json challenge;
  // An unreadable record must not shut the owner out at home: the LAN falls back to the access
  // code, as if no record were in force.
  EXPECT_EQ(SignIn(Trust::kLan, code, &challenge), "");
  EXPECT_EQ(challenge["kind"], "code");
  auto shown = As("GET", "/v1/web-remote").JSON();
  // The stored iter is 0. The record can still be displayed with its defaults filled in although
  // its salt can't be used for signing in.
  EXPECT_EQ(shown["iter"], 210000) << "a stored count below 1 reads as the default";
  EXPECT_EQ(shown["left"], true);

  // The companion app stores the record again after the page's user left.
  json rec = {{"kind", "password"}, {"salt", std::string(32, 'c')}, {"verifier", "7"}, {"version", 3}};
  auto put = As("PUT", "/v1/web-remote", json{{"tag", "abcdefghijklmnop"}, {"version", 3}, {"record", rec}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  // A newer upload, version 3 over 2, clears the left mark, which is what puts the server back on
  // the page.
  EXPECT_EQ(put.JSON()["left"], false);
  EXPECT_EQ(put.JSON()["changedAt"], base::UnixSeconds(clock.Now())) << "a record without a time takes now";
  EXPECT_TRUE(log.Has("log", "[server] web: server added back to the web page by phone"));
  EXPECT_TRUE(log.Has("log", "[server] web: page password record v3 (password) from phone"));
}

TEST_F(WebTest, CodeVerifierIsDerivedOncePerCode) {
  Build();
  Start();
  std::string code = app->WebAccess().WebCode(base::Context()).first;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(SignIn(Trust::kLan, code), "");
  // Two sign-ins, one derivation: the verifier computed for the code is kept and reused, so a
  // handshake doesn't cost the server a slow key derivation.
  EXPECT_EQ(app->WebRuntime().code_derivations(), 1);
  // A flood of handshakes at once waits for no new derivation, and the
  // record routes keep answering.
  {
    std::vector<std::unique_ptr<Tunnel>> flood;
    // Eight is as many handshakes as one peer address may hold, so the flood fills the places
    // without causing busy refusals of its own.
    for (int i = 0; i < 8; ++i) flood.push_back(Open(Trust::kLan));
    std::vector<std::thread> hellos;
    // The answers are ignored, as only the derivation count and the responsiveness of the routes
    // matter here. The reference to each tunnel holds because flood isn't changed after this
    // point, and the threads are joined before it is destroyed.
    for (auto& t : flood) hellos.emplace_back([&t] { (void)t->client->SignIn("WRONG-CODE"); });
    EXPECT_EQ(As("GET", "/v1/web-remote").status, 200);
    for (auto& h : hellos) h.join();
  }
  EXPECT_EQ(app->WebRuntime().code_derivations(), 1);
  auto renewed = app->WebAccess().RotateWebCode(base::Context());
  ASSERT_TRUE(renewed);
  // The eight wrong codes stay under the ten failures that lock a surface, so the new code can
  // sign in right away. It needs one fresh derivation, which brings the count to 2.
  EXPECT_EQ(SignIn(Trust::kLan, renewed->first), "");
  EXPECT_EQ(app->WebRuntime().code_derivations(), 2);
}

// A WebSocket to /web/ws on 127.0.0.1:port with this Host and Origin (none
// when empty), over TLS when ca_pem is given; the upgrade's status, and the
// tunnel's connection after a 101.
struct Socket {
  // Stays 0 when the connection fails or closes before a complete status line, so it can't be
  // mistaken for an HTTP answer.
  int status = 0;
  // Set only when the caller asked for the raw socket; otherwise it has been moved into conn,
  // which carries the tunnel's bytes inside WebSocket messages.
  std::unique_ptr<netx::WebSocket> ws;
  std::unique_ptr<netx::Conn> conn;
};
// Dials ip directly and writes host and origin into the request as given. No name is looked up, so
// a test can claim any name, such as evil.example, while the peer address stays the one it chose.
// Connection and handshake problems are reported as failures here; a refused upgrade is merely
// returned as its status.
Socket DialPage(int port, const std::string& host, const std::string& origin, const std::string& ca_pem = "",
                bool raw_socket = false, const std::string& ip = "127.0.0.1") {
  Socket out;
  base::Context ctx;
  auto tcp = netx::DialTCP(ctx, ip, port);
  EXPECT_TRUE(tcp) << tcp.error().Message();
  if (!tcp) return out;
  std::unique_ptr<netx::Conn> conn = std::move(*tcp);
  if (!ca_pem.empty()) {
    netx::TLSClientConfig tc;
    // The certificate is checked against this fixed name whatever ip and host are, so a made-up
    // Host header can't fail the TLS handshake before the server's own rules are reached.
    tc.server_name = "127.0.0.1";
    tc.ca_pem = ca_pem;
    auto tls = netx::TLSClient(std::move(conn), *netx::NewClientTLS(tc));
    EXPECT_FALSE(tls->Handshake(ctx));
    conn = std::move(tls);
  }
  std::string req = "GET /web/ws HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  EXPECT_FALSE(conn->Write(req + "\r\n"));
  // Bounds the wait for the reply, so a server that never answers makes the test fail instead of
  // hanging it.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string head;
  char c;
  // Reads byte by byte and stops exactly at the blank line. Anything read beyond it would belong
  // to the first WebSocket frame and be lost to the socket built below.
  while (!head.ends_with("\r\n\r\n")) {
    auto n = conn->Read(&c, 1);
    if (!n || *n == 0) break;
    head += c;
  }
  // In "HTTP/1.1 101 ..." the status takes up positions 9 to 11, hence substr(9, 3) and the length
  // check before it.
  if (head.size() > 12) out.status = std::stoi(head.substr(9, 3));
  if (out.status == 101) {
    out.ws = std::make_unique<netx::WebSocket>(std::move(conn), netx::WebSocket::Role::kClient);
    if (!raw_socket) out.conn = netx::WebSocketConn(std::move(out.ws));
  }
  return out;
}

TEST_F(WebTest, PageSocketTrustFollowsOriginAndHost) {
  app::Config c = BaseConfig();
  // Picks a free port for each of the two listeners. The probe socket closes at the end of each
  // pass, well before the server binds the port.
  for (int* port : {&c.web_port, &c.ingress_port}) {
    auto ln = netx::ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    *port = (*ln)->LocalAddr().port;
  }
  Build(c, BaseOptions());
  Start();
  const std::string ca = app->Identity().CertPEM();
  const int api = app->APIAddr().port, web = c.web_port, ingress = c.ingress_port;
  const std::string api_host = "127.0.0.1:" + std::to_string(api);
  // Asks to be let in without a credential. An empty result means that the server treats the page
  // as local; auth_required means that it wants a sign-in.
  auto open_local = [](Socket& s) {
    TunnelClient t(*s.conn);
    return t.OpenLocal();
  };

  // The page itself on the HTTPS and ingress ports.
  auto index = Do("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.headers.Get("Content-Security-Policy").find("connect-src 'self' ws: wss:"), std::string::npos)
      << index.headers.Get("Content-Security-Policy");
  auto plain = httpx::Client::New();
  EXPECT_EQ(
      server::apptest::CallURL(*plain, "GET", "http://127.0.0.1:" + std::to_string(ingress) + "/web/app.js").status,
      200);

  EXPECT_EQ(DialPage(api, api_host, "https://evil.example", ca).status, 403) << "a foreign page";
  // Browsers send the literal "null" for pages with an opaque origin, such as sandboxed frames. It
  // must be refused like a foreign site and not be read as a missing Origin.
  EXPECT_EQ(DialPage(api, api_host, "null", ca).status, 403);
  EXPECT_EQ(DialPage(api, api_host, "garbage", ca).status, 403);
  {
    auto s = DialPage(api, "LOCALHOST:" + std::to_string(api), "https://localhost:" + std::to_string(api), ca);
    ASSERT_EQ(s.status, 101) << "Origin and Host differ only in case";
    EXPECT_EQ(open_local(s), "");
  }
  {
    // Browsers send Origin with a WebSocket upgrade, so its absence points to a program on this
    // machine; here that is enough for local trust.
    auto s = DialPage(api, api_host, "", ca);
    ASSERT_EQ(s.status, 101) << "no Origin: a local tool";
    EXPECT_EQ(open_local(s), "");
  }

  // A site whose name resolves to this machine is not this machine's page.
  const std::string evil = "evil.example:" + std::to_string(web);
  {
    // Origin and Host agree, so the upgrade passes, and the peer is loopback. Local trust still
    // depends on the name in Host: by address alone, a foreign site with a rebound name would be
    // let in without a credential.
    auto s = DialPage(web, evil, "http://" + evil);
    ASSERT_EQ(s.status, 101);
    EXPECT_EQ(open_local(s), "auth_required");
  }
  {
    auto s = DialPage(web, evil, "http://" + evil);
    ASSERT_EQ(s.status, 101);
    TunnelClient t(*s.conn);
    // The same foreign name may still try to sign in, and is asked for the access code like any
    // LAN page.
    EXPECT_EQ(t.SignIn("WRONG-CODE"), "bad_password");
    EXPECT_EQ(t.challenge()["kind"], "code");
  }
  const std::string evil_in = "evil.example:" + std::to_string(ingress);
  // The ingress port is stricter than the LAN web port: a foreign Host gets 403 at the upgrade,
  // with a matching Origin or with none.
  EXPECT_EQ(DialPage(ingress, evil_in, "http://" + evil_in).status, 403);
  EXPECT_EQ(DialPage(ingress, evil_in, "").status, 403);
  {
    const std::string local = "localhost:" + std::to_string(ingress);
    auto s = DialPage(ingress, local, "http://" + local);
    ASSERT_EQ(s.status, 101);
    EXPECT_EQ(open_local(s), "");
  }
  {
    auto s = DialPage(web, "localhost:" + std::to_string(web), "");
    ASSERT_EQ(s.status, 101);
    EXPECT_EQ(open_local(s), "") << "the tray's page on the LAN web port stays local";
  }

  // A message over 4 MiB ends the connection.
  {
    // The raw socket is requested because the tunnel wrapper would hide the close code that is
    // checked below.
    auto s = DialPage(web, "localhost:" + std::to_string(web), "", "", true);
    ASSERT_EQ(s.status, 101);
    (void)s.ws->WriteMessage(netx::WSType::kBinary, std::string((size_t{4} << 20) + 1, 'x'));
    // If the server wrongly kept the connection, this read would wait for good; the deadline turns
    // that into a failure. The message sent is one byte over the 4 MiB limit.
    s.ws->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto got = s.ws->ReadMessage();
    ASSERT_FALSE(got) << "the server kept the connection";
    const auto* closed = base::As<netx::WSClosed>(got.error());
    ASSERT_NE(closed, nullptr) << got.error().Message();
    EXPECT_EQ(closed->code, netx::kWSCloseTooBig);
  }
}

// Another site's name rebound to this server's address: the page opens
// under that name with a matching Origin, yet its guesses lock only pages
// under names that are not the server's own, and it cannot read the info.
TEST_F(WebTest, ARebindingPageCannotLockTheOwnerOut) {
  app::Config c = BaseConfig();
  ASSERT_NO_FATAL_FAILURE(StartWithWebPort(c));
  const std::string port = std::to_string(c.web_port);
  const std::string evil = "rebound.example:" + port, own = "127.0.0.1:" + port;
  std::string code = app->WebAccess().WebCode(base::Context()).first;
  // One wrong guess under the given name on a new connection. It returns the server's code, or a
  // text naming the step that failed, so a mismatch shows where it went wrong. A lockout is
  // already reported by Hello, before a proof is sent.
  auto guess = [&](const std::string& host) {
    auto s = DialPage(c.web_port, host, "http://" + host);
    if (s.status != 101) return "status " + std::to_string(s.status);
    TunnelClient t(*s.conn);
    if (std::string hello = t.Hello(); !hello.empty()) return hello;
    if (t.SendClear(R"({"t":"proof","M1":"00"})")) return std::string("write failed");
    auto reply = t.ReadClearJSON();
    return reply ? (*reply)["code"].get<std::string>() : std::string("read failed");
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(guess(evil), "bad_password") << i;
  EXPECT_EQ(guess(evil), "locked") << "the rebinding page's own lockout holds";
  {
    // Same port and same peer address as the ten guesses; the Host name alone differs. This is
    // what shows that failures are counted separately for foreign names and the server's own.
    auto s = DialPage(c.web_port, own, "http://" + own);
    ASSERT_EQ(s.status, 101);
    TunnelClient t(*s.conn);
    EXPECT_EQ(t.SignIn(code), "") << "the owner's page under the server's address";
  }
  auto plain = httpx::Client::New();
  // The request goes to the server's address with the foreign name in Host, as a rebound page
  // would send it. The plain request after it proves that the name causes the 403.
  auto foreign = server::apptest::CallURL(*plain, "GET", "http://" + own + "/v1/info", "", {{"Host", evil}});
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(server::apptest::CallURL(*plain, "GET", "http://" + own + "/v1/info").status, 200);
}

// A page client of another stack; its one JSON line.
json PageClient(const std::string& cmd) {
  auto run = testutil::RunCommand(cmd + " 2>&1");
  EXPECT_EQ(run.status, 0) << cmd << "\n" << run.output;
  // The false argument turns exceptions off: bad output gives a discarded value, which the next
  // check reports together with the text.
  json j = json::parse(run.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << cmd << "\n" << run.output;
  return j;
}

// The arguments are joined by spaces and not quoted, so an action such as "signin CODE" reaches
// the script as two arguments. An origin of "-" stands for no Origin header, and ca is a file path
// here, while DialPage takes the PEM text itself.
json Python(const std::string& url, const std::string& origin, const std::string& ca, const std::string& action) {
  return PageClient("/usr/bin/python3 internal/webremote/testdata/page_socket.py " + url + " " + origin + " " + ca +
                    " " + action);
}

json Node(const std::string& url, const std::string& origin) {
  return PageClient("node internal/webremote/testdata/page_socket.mjs " + url + " " + origin);
}

// Half-open tunnels on the LAN web port: one address holds only its share,
// and many addresses together leave the owner room to sign in.
TEST_F(WebTest, LanWebPortFullOfHalfOpenTunnelsLetsTheOwnerIn) {
  app::Config c = BaseConfig();
  ASSERT_NO_FATAL_FAILURE(StartWithWebPort(c));
  std::string code = app->WebAccess().WebCode(base::Context()).first;
  json out = PageClient("/usr/bin/python3 internal/webremote/testdata/lan_flood.py " + std::to_string(c.web_port) +
                        " " + code);
  EXPECT_EQ(out["ninth"], "busy") << "a ninth handshake from one address";
  EXPECT_EQ(out["held_refused"], 0);
  EXPECT_EQ(out["owner"], "") << out.dump();
}

// Peers of the home network and of the outside, from addresses that exist
// only in the test's own network namespace.
TEST_F(WebTest, HomeAndOutsidePeers) {
  // Must come before the server is built: the addresses and the listeners have to be created
  // inside the private namespace.
  LURAM_IN_NET_NAMESPACE();
  app::Config c = BaseConfig();
  ASSERT_NO_FATAL_FAILURE(StartOnVeth(c));
  const std::string api = std::to_string(app->APIAddr().port), web = std::to_string(c.web_port);
  // The path of the certificate in the data directory, as the Python client is a separate process
  // and needs a file to load.
  const std::string ca = c.data_dir + "/cert.pem";
  std::string code = app->WebAccess().WebCode(base::Context()).first;

  // The LAN web port serves the page and the info to the home network only.
  auto plain = httpx::Client::New();
  // One plain HTTP request to the LAN web port. An empty body means that the content isn't
  // compared, as for the page and the info.
  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  // Both addresses belong to this machine, and Linux then uses the address dialled as the source
  // as well. The host in the URL therefore decides whether the server sees a home peer or an
  // outside one.
  const std::vector<Case> cases = {
      {"http://192.168.77.2:" + web + "/", 200, ""},
      {"http://192.168.77.2:" + web + "/v1/info", 200, ""},
      {"http://192.168.77.2:" + web + "/web/app.js", 200, ""},
      {"http://192.168.77.2:" + web + "/web/missing.js", 404, "404 page not found\n"},
      {"http://192.168.77.2:" + web + "/v1/recordings", 404,
       "{\"code\":\"not_found\",\"message\":\"the API is only served over HTTPS\"}\n"},
      {"http://192.168.77.2:" + web + "/v1", 404, "404 page not found\n"},
      {"http://203.0.113.7:" + web + "/", 403, "forbidden\n"},
      {"http://203.0.113.7:" + web + "/v1/info", 403, "forbidden\n"},
  };
  for (const auto& k : cases) {
    auto got = server::apptest::CallURL(*plain, "GET", k.url);
    EXPECT_EQ(got.status, k.status) << k.url;
    if (!k.body.empty()) {
      EXPECT_EQ(got.body, k.body) << k.url;
    }
  }

  // Another site's page opened in the home reaches no tunnel, so it can
  // neither guess the code nor lock the real page out; the page of this
  // server gets the code's challenge; a peer from outside gets no tunnel
  // without a record.
  const std::string home_api = "wss://192.168.77.2:" + api + "/web/ws";
  const std::string home_origin = "https://192.168.77.2:" + api;
  EXPECT_EQ(Python(home_api, "https://elsewhere.example", ca, "signin " + code), (json{{"status", 403}}));
  EXPECT_EQ(Python(home_api, "https://192.168.77.2:" + std::to_string(app->APIAddr().port + 1), ca, "signin " + code),
            (json{{"status", 403}}))
      << "another port is another site";
  // A page from the home network is welcome but not local: it has to sign in, unlike a page on the
  // machine itself.
  EXPECT_EQ(Python(home_api, home_origin, ca, "local"),
            (json{{"status", 101}, {"result", "auth_required"}, {"kind", ""}}));
  EXPECT_EQ(Python(home_api, home_origin, ca, "signin " + code),
            (json{{"status", 101}, {"result", ""}, {"kind", "code"}}));
  EXPECT_EQ(Python(home_api, "-", ca, "signin " + code), (json{{"status", 101}, {"result", ""}, {"kind", "code"}}))
      << "a tool without Origin";
  // The code is right, yet an outside peer is never asked for it: without a password record there
  // is no credential for that surface.
  EXPECT_EQ(Python("wss://203.0.113.7:" + api + "/web/ws", "-", ca, "signin " + code),
            (json{{"status", 101}, {"result", "no_password"}, {"kind", ""}}));
  // On the LAN web port the outside peer is refused at the upgrade with 403, whereas the API port
  // above accepts the socket and refuses inside the tunnel.
  EXPECT_EQ(Python("ws://203.0.113.7:" + web + "/web/ws", "-", ca, "local"), (json{{"status", 403}}));

  // The same through Node's ws on the LAN web port, and loopback pages by name.
  EXPECT_EQ(Node("ws://192.168.77.2:" + web + "/web/ws", "http://elsewhere.example"), (json{{"status", 403}}));
  EXPECT_EQ(Node("ws://192.168.77.2:" + web + "/web/ws", "http://192.168.77.2:" + web)["reply"]["code"],
            "auth_required");
  // A loopback connection under a loopback name doesn't help a foreign Origin; the next check has
  // the page's own Origin and is trusted at once.
  EXPECT_EQ(Node("ws://localhost:" + web + "/web/ws", "http://elsewhere.example"), (json{{"status", 403}}));
  EXPECT_EQ(Node("ws://localhost:" + web + "/web/ws", "http://localhost:" + web)["reply"],
            (json{{"t", "ok"}, {"trusted", true}}));
}

// The names the household uses are its own on each surface: after wrong
// guesses under a foreign name at home and under the router's name from
// outside, the home still signs in under that router's name (used once
// before), under the machine's announced name and with trailing dots; a
// name nobody signed in under shares the home's foreign lockout.
TEST_F(WebTest, TheHouseholdsNamesKeepTheirOwnLockout) {
  LURAM_IN_NET_NAMESPACE();
  app::Config c = BaseConfig();
  ASSERT_NO_FATAL_FAILURE(StartOnVeth(c));
  const std::string secret = "correct horse battery";
  ASSERT_EQ(
      As("PUT", "/v1/web-remote", json{{"tag", "abcdefghijklmnop"}, {"setup", secret}, {"version", 1}}.dump()).status,
      200);
  const int api = app->APIAddr().port;
  const std::string ca = app->Identity().CertPEM();
  // A sign-in under name, from the home on the LAN web port or from outside
  // on the API port; with the right secret or with a wrong proof.
  auto attempt = [&](bool home, const std::string& name, bool right) -> std::string {
    const int port = home ? c.web_port : api;
    const std::string host = name + ":" + std::to_string(port);
    auto s = DialPage(port, host, (home ? "http://" : "https://") + host, home ? "" : ca, false,
                      home ? "192.168.77.2" : "203.0.113.7");
    if (s.status != 101) return "status " + std::to_string(s.status);
    TunnelClient t(*s.conn);
    if (right) return t.SignIn(secret);
    if (std::string hello = t.Hello(); !hello.empty()) return hello;
    if (t.SendClear(R"({"t":"proof","M1":"00"})")) return std::string("write failed");
    auto reply = t.ReadClearJSON();
    return reply ? reply->value("code", "") : std::string("read failed");
  };
  // This success is what makes the server remember the name. It has to come before the guesses,
  // since a name not yet known counts as foreign and would fall under the lockout they cause.
  ASSERT_EQ(attempt(true, "nas.fritz.box", true), "") << "the router's name, first used";
  for (int i = 0; i < 10; ++i) ASSERT_EQ(attempt(true, "evil.example", false), "bad_password") << i;
  // The same router name fails ten times from outside. That locks it for outside peers and must
  // leave its count at home at zero, as the first and last cases below check.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(attempt(false, "nas.fritz.box", false), "bad_password") << i;
  ASSERT_EQ(attempt(true, "evil.example", false), "locked");

  const std::vector<std::string> announced = discovery::HostNames();
  ASSERT_FALSE(announced.empty());
  struct Case {
    bool home;
    std::string name;
    std::string want;
  };
  // The second spelling differs from the remembered one in case and in its trailing dot and must
  // count as the same name. new.example has made no wrong guess itself; it is locked because
  // unknown names at home share one count with evil.example.
  const std::vector<Case> cases = {
      {true, "nas.fritz.box", ""},        {true, "NAS.Fritz.Box.", ""}, {true, announced.back(), ""},
      {true, announced.back() + ".", ""}, {true, "192.168.77.2", ""},   {true, "new.example", "locked"},
      {false, "nas.fritz.box", "locked"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(attempt(k.home, k.name, true), k.want) << k.name << (k.home ? " at home" : " outside");
  // The name is stored in lower case, without the port that was part of the Host header.
  EXPECT_NE(app->Store().Setting(base::Context(), "web_page_names").find("\"nas.fritz.box\""), std::string::npos);
}

// Remembered names are the most recent few, kept across a restart.
TEST_F(WebTest, RememberedNamesAreBoundedAndKept) {
  Build();
  Start();
  WebRuntime& web = app->WebRuntime();
  const size_t n = WebRuntime::kMaxRememberedNames;
  // Runs to n inclusive and so offers one name more than fits, which pushes out box0, the oldest.
  // The names end in a dot here and are asked for without it below.
  for (size_t i = 0; i <= n; ++i) web.RememberName(base::Context(), fmt::format("box{}.example.", i));
  web.RememberName(base::Context(), "box1.example");  // used again: kept over box2
  // A new name as long as the limit is below 17. It pushes out the oldest one left, which is box2,
  // because box1 was just used again and moved to the front.
  web.RememberName(base::Context(), "box17.example");
  // The server's own names take no place.
  for (const std::string& own : {discovery::HostNames().back(), std::string("localhost"), std::string("192.168.1.5")}) {
    web.RememberName(base::Context(), own);
  }
  // Neither this name nor the 300-character one below is accepted, so a malformed or oversized
  // Host can't fill the list or be taken for the server's own.
  web.RememberName(base::Context(), "bad name!");
  web.RememberName(base::Context(), std::string(300, 'a'));
  struct Case {
    std::string name;
    bool own;
  };
  const std::vector<Case> cases = {
      {"box0.example", false},  {"box1.example", true}, {"box2.example", false},        {"box3.example", true},
      {"BOX17.example.", true}, {"bad name!", false},   {std::string(300, 'a'), false},
  };
  for (const auto& k : cases) EXPECT_EQ(web.ServerName(k.name), k.own) << k.name;
  json kept = json::parse(app->Store().Setting(base::Context(), "web_page_names"), nullptr, false);
  ASSERT_TRUE(kept.is_array());
  // Exactly n entries: the list is full, and the refused and built-in names have added nothing.
  EXPECT_EQ(kept.size(), n);
  EXPECT_EQ(kept.front(), "box17.example") << "most recent first";
  EXPECT_EQ(kept[1], "box1.example");
  Stop();
  Build();
  Start();
  // Goes through app again because the reference web belongs to the server that was stopped. The
  // new server knows the names from the stored setting alone, so equal answers prove that the list
  // was saved and loaded.
  for (const auto& k : cases) EXPECT_EQ(app->WebRuntime().ServerName(k.name), k.own) << k.name << " after a restart";
}

}  // namespace
}  // namespace luram::webremote
