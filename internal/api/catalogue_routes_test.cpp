// The catalogue routes over real HTTPS on loopback against a real App on a
// store on disk: the account push with its slot rules, masking and probe,
// the channel push with its limits and its all-or-nothing replace (also
// while its upload stalls, and on a full disk), the search, and the guide
// sources with the fetcher they wake.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/raw_call_test.h"
#include "internal/epg/guide_fixtures.h"
#include "internal/logx/logx.h"
#include "internal/netx/tcp.h"
#include "internal/netx/tls.h"
#include "internal/platform/platform.h"
#include "internal/server/app_fixture_test.h"
#include "internal/server/app_testing.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/tempdir.h"

namespace luram::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// StartApp sets these in place of the 256 MiB and 1 GiB defaults, so a push can pass a limit with
// little data. The inflated limit is the larger one: 256 KiB of spaces shrink under gzip to far
// less than 64 KiB, so such a body passes the sent limit and is stopped by the inflated one.
constexpr int64_t kBodyLimit = 64 * 1024;
constexpr int64_t kInflatedLimit = 256 * 1024;

// Gives one bare object; callers add the brackets and commas. The json type keeps its keys sorted,
// so the text starts with accountId whatever the order written here, and tests that cut an entry
// at a byte offset depend on that.
std::string Entry(const std::string& key, const std::string& account, const std::string& ref, const std::string& name) {
  return json{{"stableKey", key}, {"accountId", account}, {"streamRef", ref}, {"name", name}}.dump();
}

// The open descriptors of this process that point at a channel spool.
int OpenSpools(unsigned* mode = nullptr) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // A listing that cannot be read gives -1, so it can never pass for the 0 or 1 spools a test
  // expects.
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[4096] = {};
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    // The server runs inside the test process, so its spools show up in this listing. A spool's
    // name is already removed, and Linux then appends " (deleted)" to the link's target, hence a
    // search within the text and not a comparison. readlink adds no terminator, so the length
    // bounds the view.
    if (len <= 0 || std::string_view(target, len).find("/tmp/channels-") == std::string_view::npos) continue;
    ++n;
    // stat through the /proc link reaches the open file itself although its name is gone. The mask
    // drops the file-type bits and keeps the permissions, 0600 for a file made by mkostemp.
    struct stat st {};
    if (mode && ::stat(link.c_str(), &st) == 0) *mode = st.st_mode & 0777;
  }
  ::closedir(d);
  return n;
}

// A folder that cannot be opened gives an empty list too, so the result speaks of leftover names
// and does not prove that the folder exists.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

class CatalogueTest : public server::AppTest {
 protected:
  using server::AppTest::Build;
  // Declaring Build here would hide the base's overloads, which the using line above brings back;
  // without it the two-argument call in this body would not compile.
  void Build(server::Options o) { Build(BaseConfig(), std::move(o)); }

  void StartApp(std::function<void(server::Options&)> tweak = nullptr) {
    server::Options o = BaseOptions();
    o.routes.channel_body_limit = kBodyLimit;
    o.routes.channel_inflated_limit = kInflatedLimit;
    // The tweak runs after the small limits are set, so a test can replace them; the full-disk
    // test raises the body limit again this way.
    if (tweak) tweak(o);
    Build(std::move(o));
    // A failed build leaves no app to start. Returning here keeps Start and Token from running
    // without one.
    if (!app) return;
    Start();
    token = Token();
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The token is added to the caller's headers, so Call is of use once StartApp has filled it
    // in.
    headers.emplace_back("Authorization", "Bearer " + token);
    return Do(method, path, body, std::move(headers));
  }

  json Channels() { return Call("GET", "/v1/channels").JSON(); }
  json Sources() { return Call("GET", "/v1/sources").JSON(); }
  // The statuses without the probe stamps, which the probe task sets
  // whenever it gets to an Xtream account.
  static json Unstamped(json list) {
    for (auto& s : list) s.erase("probedAt");
    return list;
  }

  // Empty until StartApp has run. It belongs to the device "dev1", the name under which pushed
  // accounts are stored.
  std::string token;
};

// ---- Sources

TEST_F(CatalogueTest, AccountPushStoresSlotRulesAndRefusesBadInputWhole) {
  StartApp();
  // Each account takes another branch of the slot rules: the stalker's override 2 beats its 5, the
  // m3u's 3 is ignored for the default 1, and the xtream's 3 is taken as it is. The ids are pushed
  // in the order c, a, b, so the expected a, b, c shows that the list comes back ordered by id. An
  // unknown key is ignored.
  json push = json::array({
      {{"id", "c-stalker"},
       {"kind", "stalker"},
       {"name", "Portal"},
       {"maxSlots", 5},
       {"maxSlotsOverride", 2},
       {"credentials", {{"portal", "http://portal.example/c/"}, {"mac", "00:1A:79:12:34:56"}}}},
      {{"id", "a-m3u"},
       {"kind", "m3u"},
       {"name", "List"},
       {"maxSlots", 3},
       {"credentials", {{"url", "http://127.0.0.1:9/list.m3u"}}},
       {"unknownKey", true}},
      {{"id", "b-xtream"},
       {"kind", "xtream"},
       {"name", "Box"},
       {"maxSlots", 3},
       {"forceIPv4", true},
       {"userAgent", "App/1"},
       {"mirrors", {"http://127.0.0.1:9"}},
       {"credentials", {{"base", "http://127.0.0.1:9"}, {"username", "boxuser"}, {"password", "boxpass-1"}}}},
  });
  auto put = Call("PUT", "/v1/sources", push.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  json want = json::parse(R"([
    {"id":"a-m3u","kind":"m3u","name":"List","maxSlots":1,"slotsSource":"default","state":"ok","active":false},
    {"id":"b-xtream","kind":"xtream","name":"Box","maxSlots":3,"slotsSource":"user_info","state":"ok","active":false},
    {"id":"c-stalker","kind":"stalker","name":"Portal","maxSlots":2,"slotsSource":"user_override","state":"ok","active":false}
  ])");
  // The push answers with the statuses read back from the store, so its reply and a later GET must
  // agree. The probe may already have stamped b-xtream in one of them, hence the comparison
  // without stamps.
  EXPECT_EQ(Unstamped(put.JSON()), want);
  EXPECT_EQ(Unstamped(Sources()), want);
  // The statuses carry no credentials, mirrors or IPv4 switch, so these are checked in the store
  // itself.
  auto stored = app->Store().Account(base::Context(), "b-xtream");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->creds.password, "boxpass-1");
  EXPECT_TRUE(stored->force_ipv4);
  EXPECT_EQ(stored->mirrors, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_EQ(stored->pushed_by, "dev1");

  struct Bad {
    const char* what;
    std::string body;
    std::string message;
  };
  // Where a list holds a valid n1 before the bad element, the case shows that nothing is stored
  // until the whole list has been checked. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds. The 4 MiB case is 4194304 spaces plus two brackets, two bytes past the
  // limit. A missing kind reads as empty text, so its message ends in a space.
  std::vector<Bad> bad = {
      {"kind in capitals", R"([{"id":"n1","kind":"m3u"},{"id":"n2","kind":"Xtream"}])", "unknown account kind Xtream"},
      {"missing kind", R"([{"id":"n1"}])", "unknown account kind "},
      {"empty id", R"([{"id":"","kind":"m3u"}])", "account id is required"},
      {"not JSON", R"([{"id":"n1",)", "invalid JSON body"},
      {"not an array", R"({"id":"n1","kind":"m3u"})", "invalid JSON body"},
      {"slots as text", R"([{"id":"n1","kind":"xtream","maxSlots":"3"}])", "invalid JSON body"},
      {"slots with a fraction", R"([{"id":"n1","kind":"xtream","maxSlotsOverride":2.5}])", "invalid JSON body"},
      {"slots past 64 bits", R"([{"id":"n1","kind":"xtream","maxSlots":9223372036854775808}])", "invalid JSON body"},
      {"credentials as text", R"([{"id":"n1","kind":"m3u","credentials":"http://h/l.m3u"}])", "invalid JSON body"},
      {"password as a number", R"([{"id":"n1","kind":"xtream","credentials":{"password":1234}}])", "invalid JSON body"},
      {"mirrors as text", R"([{"id":"n1","kind":"xtream","mirrors":"http://h"}])", "invalid JSON body"},
      {"a null mirror", R"([{"id":"n1","kind":"xtream","mirrors":["http://h",null]}])", "invalid JSON body"},
      {"IPv4 switch as text", R"([{"id":"n1","kind":"xtream","forceIPv4":"yes"}])", "invalid JSON body"},
      {"over 4 MiB", "[" + std::string(4 * 1024 * 1024, ' ') + "]", "invalid JSON body"},
      {"null", "null", "invalid JSON body"},
      {"null element", R"([{"id":"n1","kind":"m3u"},null])", "invalid JSON body"},
      {"one id twice", R"([{"id":"n1","kind":"m3u"},{"id":"n1","kind":"xtream"}])", "duplicate account id n1"},
  };
  for (const auto& b : bad) {
    // A large body waits for the go-ahead, as a careful client's does: the
    // refusal comes first, and a body sent under it would be reset.
    std::vector<std::pair<std::string, std::string>> headers;
    if (b.body.size() > 1024 * 1024) headers.emplace_back("Expect", "100-continue");
    auto r = Call("PUT", "/v1/sources", b.body, headers);
    EXPECT_EQ(r.status, 400) << b.what;
    EXPECT_EQ(r.JSON(), (json{{"code", "bad_request"}, {"message", b.message}})) << b.what;
    // Compared after each refusal, so a push that changed the accounts is reported under its own
    // name and not at the end of the table.
    EXPECT_EQ(Unstamped(Sources()), want) << b.what << ": the accounts changed";
  }

  // Credentials reach the masking even when the push carrying them is
  // refused further on.
  auto r = Call("PUT", "/v1/sources",
                R"([{"id":"n1","kind":"m3u","credentials":{"username":"viewer42","password":"s3cret-pw"}},
                    {"id":"n2","kind":"XTREAM"}])");
  EXPECT_EQ(r.status, 400);
  // The first two values come from the push just refused: n1's credentials were registered before
  // n2's kind was looked at. boxpass-1 and the MAC address come from the accepted push; the
  // address keeps its colons when masked.
  EXPECT_EQ(logx::Mask("login viewer42 with s3cret-pw; box boxpass-1, mac 00:1A:79:12:34:56"),
            "login *** with ***; box ***, mac **:**:**:**:**:**");
}

// The push itself reallocates the slots: a raised limit resolves a
// conflict before the reply, not at the next plan period.
TEST_F(CatalogueTest, AccountPushThatRaisesTheSlotsResolvesAConflict) {
  StartApp();
  ASSERT_EQ(Call("PUT", "/v1/sources", R"([{"id":"a","kind":"m3u"}])").status, 200);
  // Six hours ahead on the fixture's clock, so neither recording is due while the test runs.
  const int64_t start = base::UnixSeconds(clock.Now()) + 6 * 3600;
  for (const char* id : {"r1", "r2"}) {
    store::Recording r;
    r.id = id;
    r.account_id = "a";
    r.channel_key = std::string("ch-") + id;
    r.title = id;
    // Both recordings cover the same hour on an account with one slot, so just one can be
    // scheduled. The states are written by hand as an allocation would leave them. An Error
    // converts to true when there is one, so ASSERT_FALSE around a store call means that it
    // succeeded.
    r.state = std::string(id) == "r1" ? "scheduled" : "conflict";
    r.start_at = start;
    r.end_at = start + 3600;
    r.created_at = base::UnixSeconds(clock.Now());
    ASSERT_FALSE(app->Store().InsertRecording(base::Context(), r));
  }
  auto state = [&](const char* id) {
    auto r = app->Store().Recording(base::Context(), id);
    // A recording that cannot be read gives empty text, which matches no expected state and so
    // fails the check.
    return r ? r->state : "";
  };
  ASSERT_EQ(Call("PUT", "/v1/sources", R"([{"id":"a","kind":"m3u","maxSlotsOverride":2}])").status, 200);
  // Read without waiting: PutSources calls Reallocate before it writes its reply, so the new
  // states are in the store once the 200 has arrived.
  EXPECT_EQ(state("r2"), "scheduled");
  EXPECT_EQ(state("r1"), "scheduled");
  ASSERT_EQ(Call("PUT", "/v1/sources", R"([{"id":"a","kind":"m3u"}])").status, 200);
  // With one slot again, one of the two must lose it. The set leaves open which one and still
  // fails if both end up in the same state.
  EXPECT_EQ((std::set<std::string>{state("r1"), state("r2")}), (std::set<std::string>{"scheduled", "conflict"}));
}

TEST_F(CatalogueTest, AccountPushProbesXtreamSlotsAndStoresOnlyWhatTheProviderSaid) {
  testutil::FakeProvider provider;
  provider.Xtream({"alice",
                   "pw-alice",
                   {testutil::UserInfoReply(R"({"user_info":{"auth":1,"status":"Active","max_connections":"2"}})")}});
  testutil::FakeProvider refusing;
  refusing.Xtream({"bob", "pw-bob", {testutil::UserInfoReply(R"({"user_info":{"auth":0}})")}});
  StartApp();

  // The pushed counts differ from what the providers say, so the source of a stored count can be
  // told: "up" goes from 5 to the provider's 2, while "refused" keeps 3 and "down" keeps 4, as
  // neither provider named a limit.
  json push = json::array({
      {{"id", "up"},
       {"kind", "xtream"},
       {"maxSlots", 5},
       {"credentials", {{"base", provider.URL("/")}, {"username", "alice"}, {"password", "pw-alice"}}}},
      {{"id", "refused"},
       {"kind", "xtream"},
       {"maxSlots", 3},
       {"credentials", {{"base", refusing.URL("")}, {"username", "bob"}, {"password", "pw-bob"}}}},
      {{"id", "down"},
       {"kind", "xtream"},
       {"maxSlots", 4},
       {"credentials", {{"base", "http://127.0.0.1:9"}, {"username", "carol"}, {"password", "pw-carol"}}}},
      {{"id", "list"}, {"kind", "m3u"}, {"credentials", {{"url", "http://127.0.0.1:9/x.m3u"}}}},
  });
  ASSERT_EQ(Call("PUT", "/v1/sources", push.dump()).status, 200);

  // Every Xtream account's attempt is stamped; only the answer that named a
  // limit changes a slot count.
  std::map<std::string, json> by_id;
  // PutSources merely wakes the prober, so its results come some time after the reply. The map is
  // cleared on each try so that the checks look at one fresh answer; an account missing from it
  // reads as null and keeps the wait going.
  bool probed = log.WaitFor([&] {
    by_id.clear();
    for (auto& s : Sources()) by_id[s["id"].get<std::string>()] = s;
    return by_id["up"]["maxSlots"] == 2 && by_id["refused"].contains("probedAt") && by_id["down"].contains("probedAt");
  });
  ASSERT_TRUE(probed) << json(by_id).dump();
  EXPECT_EQ(by_id["up"]["slotsSource"], "user_info");
  EXPECT_EQ(by_id["up"]["probedAt"], base::UnixSeconds(clock.Now()));
  EXPECT_EQ(by_id["refused"]["maxSlots"], 3);
  EXPECT_EQ(by_id["down"]["maxSlots"], 4);
  EXPECT_FALSE(by_id["list"].contains("probedAt")) << "only Xtream accounts are probed";
  EXPECT_EQ(by_id["list"]["maxSlots"], 1);
  // Exactly one request so far; the same count after the second push shows that no further probe
  // was sent.
  EXPECT_EQ(provider.PlayerAPIHits(), 1);
  EXPECT_TRUE(log.Has("log", "[server] account up: max_connections=2"));
  EXPECT_TRUE(log.Has("log", "[server] probe slots refused: provider rejected the account"));

  // A push with the same credentials keeps what the probe learnt and is
  // not probed again within 12 h.
  ASSERT_EQ(Call("PUT", "/v1/sources", push.dump()).status, 200);
  // A probe that must not happen cannot be waited for. The pause gives a wrongly started one time
  // to reach the provider and show up in its hit count.
  std::this_thread::sleep_for(200ms);
  for (auto& s : Sources()) {
    if (s["id"] == "up") {
      // The second push names 5 slots again, yet the 2 learnt from the provider stays.
      EXPECT_EQ(s["maxSlots"], 2);
    }
  }
  EXPECT_EQ(provider.PlayerAPIHits(), 1);
}

// ---- Channels

class ChannelPushTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    StartApp();
    // The first list: one channel of an account the server does not know,
    // one without a stream reference (skipped), one more.
    std::string first = "[" + Entry("k1", "acc-unknown", "101", "News One") + "," +
                        R"({"stableKey":"k2","accountId":"acc","name":"No Stream"},)" +
                        R"({"stableKey":"k3","accountId":"acc","streamRef":"103","name":"Sport Three",)" +
                        R"("epgId":"sport3.de","favorite":true,"folderIds":["f1"],"extra":{"nested":[1,2]}}])";
    auto r = Call("PUT", "/v1/channels?generation=g1", first);
    // Every test of this class starts from this list, so a failure here stops the test before its
    // own steps. The entry without a stream reference is left out without failing the push, hence
    // the count of 2 for three entries.
    ASSERT_EQ(r.status, 204) << r.body;
  }

  // Checks the generation, the count and single rows, as a replace undone halfway could keep one
  // and lose another. A caller passes open_spools as 1 while an upload is still in progress.
  void ExpectFirstList(const std::string& what, int open_spools = 0) {
    EXPECT_EQ(Channels(), (json{{"generation", "g1"}, {"count", 2}})) << what;
    EXPECT_TRUE(app->Store().Channel(base::Context(), "k1")) << what;
    EXPECT_TRUE(app->Store().Channel(base::Context(), "k3")) << what;
    EXPECT_FALSE(app->Store().Channel(base::Context(), "k2")) << what;
    EXPECT_EQ(OpenSpools(), open_spools) << what << ": spools open";
    // The scratch folder stays after a push but must be empty, even while a spool is open, because
    // the file's name is removed as soon as it has been created.
    EXPECT_EQ(FilesIn(dir.Join("data/tmp")), std::vector<std::string>{}) << what;
  }
};

TEST_F(ChannelPushTest, StoresWhatTheListHoldsAndSearchesIt) {
  ExpectFirstList("first push");
  auto k1 = app->Store().Channel(base::Context(), "k1");
  ASSERT_TRUE(k1);
  // The channel is stored although no such account exists: the push does not check its entries
  // against the accounts.
  EXPECT_EQ(k1->account_id, "acc-unknown");

  // A gzip list of 30 "Sport" channels replaces the first one whole.
  std::string list = "[";
  for (int i = 1; i <= 30; ++i) {
    // Thirty entries s1 to s30 and the one named just "Sport" added after the loop make the 31
    // counted below.
    list += (i > 1 ? "," : "") + Entry("s" + std::to_string(i), "acc", std::to_string(i), "Sport " + std::to_string(i));
  }
  list += R"(,{"stableKey":"sport","accountId":"acc","streamRef":"x","name":"Sport","logoURL":"http://l/x.png"}])";
  // The odd spelling GZip is deliberate: the handler compares the encoding without regard to case.
  auto r = Call("PUT", "/v1/channels?generation=g2", epg::fixtures::Gzip(list), {{"Content-Encoding", "GZip"}});
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Channels(), (json{{"generation", "g2"}, {"count", 31}}));
  EXPECT_FALSE(app->Store().Channel(base::Context(), "k1"));

  auto hits = Call("GET", "/v1/channels/search?q=SPORT&limit=3").JSON();
  ASSERT_EQ(hits.size(), 3u);
  // The exact name comes first although it was pushed last, and the match ignores case. The fields
  // the entry did not set are absent from the result.
  EXPECT_EQ(hits[0], json::parse(R"({"stableKey":"sport","accountId":"acc","streamRef":"x","name":"Sport",
                                     "logoURL":"http://l/x.png"})"));
  for (const char* limit : {"0", "500", "ten", "-1"}) {
    // "ten" does not parse and counts as 0, which means the default of 20. The other values end at
    // 20 as well, 500 included, although 31 channels match.
    EXPECT_EQ(Call("GET", std::string("/v1/channels/search?q=sport&limit=") + limit).JSON().size(), 20u) << limit;
  }
  for (const char* q : {"", "%21%3F", "nothing"}) {
    auto none = Call("GET", std::string("/v1/channels/search?q=") + q);
    EXPECT_EQ(none.status, 200);
    // %21%3F decodes to "!?", a query without a letter or digit. Such a query, an empty one and
    // one without a match all answer 200 with an empty array, not an error.
    EXPECT_EQ(none.JSON(), json::array()) << q;
  }
}

TEST_F(ChannelPushTest, BadPushesAnswerTheirErrorAndKeepTheList) {
  std::string entry = Entry("n1", "acc", "1", "New");
  // The list passes the limit before its closing bracket. SpoolBody stops at 64 KiB without an
  // error, so the parser sees a list that never closes and the reply is the one for a cut list.
  std::string big = "[" + entry + "," + std::string(kBodyLimit, ' ') + "]";
  std::string gz = epg::fixtures::Gzip("[" + entry + "]");
  struct Bad {
    const char* what;
    std::string query;
    std::string body;
    bool gzip;
    std::string message;
  };
  // The bad part often follows a valid n1, so the replace has already begun and must be undone.
  // Three cases reach "expected a JSON array" in two ways: for the object and "tru" SpoolBody
  // stops at the first character, while an empty body passes it and is refused by the parser.
  // Plain JSON sent as gzip fails when the stream is opened, a gzip cut in half only while it is
  // read.
  std::vector<Bad> bad = {
      {"no generation", "", "[" + entry + "]", false, "generation query parameter is required"},
      {"empty generation", "?generation=", "[" + entry + "]", false, "generation query parameter is required"},
      {"not gzip", "?generation=g9", "[" + entry + "]", true, "invalid gzip"},
      {"an object", "?generation=g9", R"({"stableKey":"n1"})", false, "expected a JSON array"},
      {"empty body", "?generation=g9", "", false, "expected a JSON array"},
      {"no JSON", "?generation=g9", "tru", false, "expected a JSON array"},
      {"ends after an entry", "?generation=g9", "[" + entry, false, "invalid channel entry"},
      {"ends after a comma", "?generation=g9", "[" + entry + ",", false, "invalid channel entry"},
      {"cut in an entry", "?generation=g9", "[" + entry.substr(0, 20), false, "invalid channel entry"},
      {"entry of the wrong type", "?generation=g9", "[" + entry + R"(,{"stableKey":5}])", false,
       "invalid channel entry"},
      {"entry not an object", "?generation=g9", "[" + entry + ",[1]]", false, "invalid channel entry"},
      {"null entry", "?generation=g9", "[null]", false, "invalid channel entry"},
      {"no comma", "?generation=g9", "[" + entry + " " + entry + "]", false, "invalid channel entry"},
      {"bad literal", "?generation=g9", R"([{"stableKey":"a","favorite":tru}])", false, "invalid channel entry"},
      {"over the sent limit", "?generation=g9", big, false, "invalid channel entry"},
      {"over the inflated limit", "?generation=g9",
       epg::fixtures::Gzip("[" + entry + "," + std::string(kInflatedLimit, ' ') + "]"), true, "invalid channel entry"},
      {"gzip cut short", "?generation=g9", gz.substr(0, gz.size() / 2), true, "invalid channel entry"},
      {"one huge entry", "?generation=g9", "[" + Entry("n1", "acc", "1", std::string(100 * 1024, 'x')) + "]", false,
       "invalid channel entry"},
      {"one huge entry, gzip", "?generation=g9",
       epg::fixtures::Gzip("[" + Entry("n1", "acc", "1", std::string(4 << 20, 'x')) + "]"), true,
       "invalid channel entry"},
      {"a huge unread key", "?generation=g9",
       "[" + entry + R"(,{"stableKey":"n2","extra":[")" + std::string(100 * 1024, 'x') + R"("]}])", false,
       "invalid channel entry"},
  };
  for (const auto& b : bad) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (b.gzip) headers.emplace_back("Content-Encoding", "gzip");
    auto r = Call("PUT", "/v1/channels" + b.query, b.body, headers);
    EXPECT_EQ(r.status, 400) << b.what;
    EXPECT_EQ(r.JSON(), (json{{"code", "bad_request"}, {"message", b.message}})) << b.what;
    ExpectFirstList(b.what);
    // n1 is the valid entry that many of the bad lists begin with; finding it would mean that part
    // of a refused list was kept.
    EXPECT_FALSE(app->Store().Channel(base::Context(), "n1")) << b.what;
  }

  // The limits hold on the list, not on what follows it.
  auto r = Call("PUT", "/v1/channels?generation=g3", "[" + entry + "]" + std::string(kBodyLimit, ' '));
  // The body is longer than 64 KiB, but its list closes within the first few hundred bytes. The
  // route is mounted with a limit of 2^62, so the declared length alone does not refuse it, and
  // the spool simply leaves the rest unread.
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Channels(), (json{{"generation", "g3"}, {"count", 1}}));
}

TEST_F(ChannelPushTest, ABodyCutByItsPaceOrItsConnectionIsAnsweredAsCutOnEveryRoute) {
  auto handler = app->Handler();
  ASSERT_TRUE(handler) << handler.error().Message();
  const json slow = {{"code", "request_timeout"}, {"message", "request body too slow"}};
  const json cut = {{"code", "bad_request"}, {"message", "request body cut short"}};
  struct Rule {
    const char* name;
    base::Duration grace;
    int64_t rate;
    base::Duration total, stall;
    bool close_write;
    int status;
    json reply;
  };
  // Each row lets one rule fire: the 10 s stall is long enough not to fire before the others, and
  // the last row relies on zeros meaning no limit. In the first row a body must keep up 1000 bytes
  // a second once 200 ms have passed.
  const Rule rules[] = {
      {"below the body rate", 200ms, 1000, 0ms, 10s, false, 408, slow},
      {"past the request's total time", 0ms, 0, 400ms, 10s, false, 408, slow},
      {"no byte for the read timeout", 0ms, 0, 0ms, 300ms, false, 408, slow},
      {"the connection ended", 0ms, 0, 0ms, 10s, true, 400, cut},
  };
  struct Route {
    std::string method, path, header, start;  // start: the body's first bytes
  };
  // Each start is the valid beginning of a body, so the refusal must come from the missing rest
  // and not from the content. The last route takes the administrator's key in place of the device
  // token.
  const Route routes[] = {
      {"PUT", "/v1/channels?generation=g9", "Authorization: Bearer " + token, "[" + Entry("n1", "acc", "1", "New")},
      {"PUT", "/v1/settings", "Authorization: Bearer " + token, R"({"recordingsDir":)"},
      {"POST", "/v1/admin/pairing-window", "X-Luram-Admin: " + app->AdminKey(), R"({"reset":)"},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    httpx::ServerOptions o;
    o.body_grace = rule.grace;
    o.min_body_rate = rule.rate;
    o.max_request_time = rule.total;
    o.body_read_timeout = rule.stall;
    // The app's own handler is served a second time under the rule's options, so the limits under
    // test do not touch the fixture's server.
    testutil::ServingHTTP s(*handler, o);
    for (const Route& route : routes) {
      SCOPED_TRACE(route.path);
      // The request declares 4000 bytes and sends far fewer, so the server is left waiting for the
      // rest until the rule fires or the connection ends.
      const std::string request = route.method + " " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + route.header +
                                  "\r\nContent-Length: 4000\r\n\r\n" + route.start;
      auto [status, reply] = apptest::RawCall(s.port(), request, rule.close_write);
      EXPECT_EQ(status, rule.status) << reply.dump();
      EXPECT_EQ(reply, rule.reply);
    }
    ExpectFirstList(rule.name);
    EXPECT_FALSE(app->Store().Channel(base::Context(), "n1"));
  }
}

TEST_F(ChannelPushTest, AStalledUploadHoldsNoWriterAndItsSpoolIsPrivate) {
  {
    // Without a generation the push is refused before its body comes.
    server::SlowUpload early(*app, "PUT /v1/channels HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                       "\r\nContent-Length: 1000\r\n\r\n");
    // The answer arrives though none of the 1000 declared bytes was sent, as PutChannels checks
    // the generation before it reads the body or opens a spool.
    EXPECT_EQ(early.Status(), 400);
  }
  std::string body = "[" + Entry("late", "acc", "9", "Late Show") + "]";
  // Sends the headers and the ten bytes [{"account, enough for SpoolBody to see the opening
  // bracket and go on to wait for more.
  server::SlowUpload up(*app, "PUT /v1/channels?generation=slow HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                  token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                  body.substr(0, 10));
  // The upload has begun: its spool is open, readable by the server alone.
  unsigned mode = 0;
  // The server opens the spool on its own time, so the test waits for it. Without this the checks
  // below could run before the upload has begun and prove nothing.
  ASSERT_TRUE(log.WaitFor([&] { return OpenSpools(&mode) == 1; }, 5s));
  EXPECT_EQ(mode, 0600u);

  // Other writers go on meanwhile: a guide-source push and an account push.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  // Built by hand so that the call carries the 5 s deadline above: if the stalled upload held the
  // store's writer, this push would fail in time instead of hanging the test.
  httpx::Request req;
  req.method = "PUT";
  req.url = "https://127.0.0.1:" + std::to_string(app->APIAddr().port) + "/v1/epg/config";
  req.headers.Add("Authorization", "Bearer " + token);
  req.body = R"({"sources":[{"id":"g","url":"http://127.0.0.1:9/guide.xml"}]})";
  auto resp = Client().Do(ctx, req);
  cancel();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->status(), 204);
  EXPECT_EQ(Call("PUT", "/v1/sources", R"([{"id":"a","kind":"m3u"}])").status, 200);
  // One spool is open, the old list is whole and the scratch folder shows no name.
  ExpectFirstList("while the upload stalls", 1);

  ASSERT_FALSE(up.Send(body.substr(10)));
  EXPECT_EQ(up.Status(), 204);
  // The finished upload is committed as usual, although two other pushes wrote to the store while
  // it stalled.
  EXPECT_EQ(Channels(), (json{{"generation", "slow"}, {"count", 1}}));
  EXPECT_EQ(OpenSpools(), 0);
}

TEST_F(CatalogueTest, AFullDiskFailsThePushAndKeepsTheList) {
  LURAM_IN_MOUNT_NAMESPACE();
  // A scratch folder of 64 KiB for the spool.
  std::string scratch = dir.Join("data/tmp");
  // The folder is made and mounted before the app starts, so the spools land on the small file
  // system; Spool::Create accepts a folder that already exists.
  std::filesystem::create_directories(scratch);
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // The server lets go of the scratch folder before it is unmounted, also
  // when a step below fails.
  testutil::Cleanup unmount([&] {
    Stop();
    ::umount(scratch.c_str());
  });
  // The body limit stays above what the scratch folder holds.
  StartApp([](server::Options& o) { o.routes.channel_body_limit = int64_t{256} << 20; });
  ASSERT_EQ(Call("PUT", "/v1/channels?generation=g1", "[" + Entry("k1", "acc", "1", "One") + "]").status, 204);

  // 200 KiB cannot fit into the 64 KiB folder, so a write to the spool fails. That happens before
  // BeginChannelReplace, so the stored list has not been touched.
  std::string list = "[" + Entry("k2", "acc", "2", "Two") + "," + std::string(200 * 1024, ' ') + "]";
  auto r = Call("PUT", "/v1/channels?generation=g2", list);
  EXPECT_EQ(r.status, 500);
  // The client gets a general message and not the system's error text, which would name the failed
  // step.
  EXPECT_EQ(r.JSON(), (json{{"code", "internal"}, {"message", "internal error"}}));
  EXPECT_EQ(Channels(), (json{{"generation", "g1"}, {"count", 1}}));
  EXPECT_EQ(OpenSpools(), 0);
  EXPECT_EQ(FilesIn(scratch), std::vector<std::string>{});
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(scratch.c_str(), &fs), 0);
  // The removed file lives on through its descriptor alone. All blocks being free again shows that
  // the descriptor was closed on the failing path too.
  EXPECT_EQ(fs.f_bfree, fs.f_blocks) << "the spool's space was not given back";

  // Once there is room again, pushes go through.
  ASSERT_EQ(Call("PUT", "/v1/channels?generation=g3", "[" + Entry("k3", "acc", "3", "Three") + "]").status, 204);
  EXPECT_EQ(Channels(), (json{{"generation", "g3"}, {"count", 1}}));
}

// ---- Guide sources

TEST_F(CatalogueTest, GuideSourcesKeepTheirURLsToThemselvesAndWakeTheFetcher) {
  // The guide server's handler runs while the test thread reads the counts, so both sides take
  // this lock.
  std::mutex mu;
  std::map<std::string, int> fetched;
  testutil::HTTPServer guides([&](const testutil::SeenRequest& r) {
    std::scoped_lock lock(mu);
    ++fetched[r.target];
    return testutil::TextReply(200, "OK", "<tv></tv>");
  });
  auto hits = [&](const std::string& target) {
    std::scoped_lock lock(mu);
    return fetched[target];
  };
  StartApp();
  std::string a = guides.URL("/a.xml?token=guide-secret");
  // Puts a user and password right after the two slashes, so the address carries credentials in
  // two places: before the host and in the query.
  a.insert(a.find("//") + 2, "user:pw-guide@");
  // The first and third source have no priority and b sends 0, which PutEPG treats as not set. All
  // three therefore take their place in the list: 0, 1 and 2.
  json push = {{"sources",
                {{{"id", "a"}, {"url", a}},
                 {{"id", "b"}, {"url", guides.URL("/b.xml")}, {"priority", 0}},
                 {{"id", "c"}, {"url", guides.URL("/c.xml")}}}}};
  ASSERT_EQ(Call("PUT", "/v1/epg/config", push.dump()).status, 204);
  ASSERT_TRUE(log.WaitFor([&] { return hits("/a.xml?token=guide-secret") == 1 && hits("/c.xml") == 1; }));

  auto got = Call("GET", "/v1/epg/config");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.find("guide-secret"), std::string::npos) << got.body;
  // The host is looked for as well as the token, so an address sent back with just its credentials
  // cut out would fail here.
  EXPECT_EQ(got.body.find("127.0.0.1"), std::string::npos) << got.body;
  json sources = got.JSON()["sources"];
  ASSERT_EQ(sources.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sources[i]["id"], std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(sources[i]["priority"], i);
  }
  EXPECT_EQ(got.JSON()["programmes"], 0);

  struct Bad {
    const char* what;
    std::string body;
    std::string message;
  };
  std::vector<Bad> bad = {
      {"scheme in capitals", R"({"sources":[{"id":"x","url":"HTTP://127.0.0.1:9/x.xml"}]})",
       "each source needs an id and an http(s) url"},
      {"no id", R"({"sources":[{"id":"x","url":"http://h/x"},{"url":"http://h/y"}]})",
       "each source needs an id and an http(s) url"},
      {"other scheme", R"({"sources":[{"id":"x","url":"file:///etc/passwd"}]})",
       "each source needs an id and an http(s) url"},
      {"not JSON", R"({"sources":[)", "invalid JSON body"},
      {"priority as text", R"({"sources":[{"id":"x","url":"http://h/x","priority":"1"}]})", "invalid JSON body"},
      {"empty object", "{}", "invalid JSON body"},
      {"misspelt key", R"({"source":[]})", "invalid JSON body"},
      {"null sources", R"({"sources":null})", "invalid JSON body"},
      {"null", "null", "invalid JSON body"},
      {"null element", R"({"sources":[null]})", "invalid JSON body"},
      {"one id twice", R"({"sources":[{"id":"x","url":"http://h/x"},{"id":"x","url":"http://h/y"}]})",
       "duplicate source id x"},
  };
  for (const auto& b : bad) {
    auto r = Call("PUT", "/v1/epg/config", b.body);
    EXPECT_EQ(r.status, 400) << b.what;
    EXPECT_EQ(r.JSON(), (json{{"code", "bad_request"}, {"message", b.message}})) << b.what;
    EXPECT_EQ(Call("GET", "/v1/epg/config").JSON()["sources"].size(), 3u) << b.what;
  }

  // A channel push wakes the fetcher too: a source written behind the
  // routes' back is fetched as soon as channels arrive.
  EXPECT_EQ(Channels(), (json{{"generation", ""}, {"count", 0}})) << "before the first channel push";
  // ReplaceEPGSources swaps the whole list, so the stored sources are read and written back with
  // the new one added; passing d alone would drop a, b and c.
  auto stored = app->Store().EPGSources(base::Context());
  ASSERT_TRUE(stored);
  store::EPGSource d;
  d.id = "d";
  d.url = guides.URL("/d.xml");
  d.priority = 9;
  stored->push_back(d);
  ASSERT_FALSE(app->Store().ReplaceEPGSources(base::Context(), *stored));
  std::this_thread::sleep_for(100ms);
  // Written straight to the store, the source wakes nobody. The short pause and the zero show that
  // the later fetch is due to the channel push.
  EXPECT_EQ(hits("/d.xml"), 0);
  // An empty array is a complete list, so it commits and wakes the fetcher like any other.
  ASSERT_EQ(Call("PUT", "/v1/channels?generation=g1", "[]").status, 204);
  EXPECT_TRUE(log.WaitFor([&] { return hits("/d.xml") == 1; }));

  ASSERT_EQ(Call("PUT", "/v1/epg/config", R"({"sources":[]})").status, 204);
  // The explicit empty array removes all four sources, the one added through the store included.
  EXPECT_EQ(Call("GET", "/v1/epg/config").JSON(), (json{{"sources", json::array()}, {"programmes", 0}}));
}

}  // namespace
}  // namespace luram::api
