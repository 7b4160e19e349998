/*
 * Drives the fetcher against a loopback HTTP server, a real store in a temporary folder and a
 * clock moved by hand. A typical test puts channels and sources into the store, builds a fetcher,
 * calls Pass or FetchNow, and reads the result from the source row, the programme rows and the
 * requests the server saw. Tests of Run itself put it on a thread of its own, where ticks pass in
 * real time although the manual clock stands still. These meet the fetcher through events and its
 * pass counter, and stop and join it before looking at final state or leaving.
 */
#include "internal/epg/fetcher.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/epg/guide_fixtures.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/tempdir.h"

namespace luram::epg {
namespace {

using namespace std::chrono_literals;
using fixtures::Gzip;
using fixtures::XMLTVTime;
using testutil::Reply;
using testutil::SeenRequest;

// The formats end in a literal GMT, so the time must be broken down with gmtime_r and not in local
// time. 1700000000 gives "Tue, 14 Nov 2023 22:13:20 GMT"; another format produces the older date
// styles.
std::string HTTPDate(int64_t unix, const char* format = "%a, %d %b %Y %H:%M:%S GMT") {
  std::time_t t = unix;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// One programme of a made-up guide. A negative start lies before the base time, and the default
// length is one hour, so starts of 0 and 3600 give two programmes back to back.
struct P {
  std::string channel;
  int64_t start;  // seconds from the guide's base time
  std::string title;
  int64_t length = 3600;
};

// Texts go in unescaped, so channels and titles must be free of XML's special characters. Tests
// that cut a guide short rely on the closing tags being its last bytes.
std::string Guide(int64_t base, const std::vector<P>& ps) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
  for (const P& p : ps) {
    out += fmt::format("<programme start=\"{}\" stop=\"{}\" channel=\"{}\"><title>{}</title></programme>\n",
                       XMLTVTime(base + p.start), XMLTVTime(base + p.start + p.length), p.channel, p.title);
  }
  return out + "</tv>\n";
}

// A zip archive with these entries, in this order.
std::string Zip(const testutil::TempDir& tmp, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = tmp.Join("made.zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it when the archive is closed,
    // so entries must stay alive until then.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  // The archive is complete on disk only after zip_close has succeeded.
  std::string bytes = testutil::ReadFile(path);
  ::unlink(path.c_str());
  return bytes;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A missing folder counts as empty, so the check for leftovers also holds when no scratch folder
  // was ever made.
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

Reply Ok(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r = testutil::TextReply(200, "OK", std::move(body));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(tmp.Join("data"));
    ASSERT_TRUE(s) << s.error().Message();
    st = std::move(*s);
  }
  void TearDown() override {
    // The fetcher holds a plain pointer to the store and has to go before the store is closed.
    fetcher.reset();
    // st is null when SetUp failed, and TearDown runs even then.
    if (st) st->Close();
  }

  int64_t Now() const { return base::UnixSeconds(clock.Now()); }

  // The fetcher keeps programmes just for guide ids that some channel uses, so a test expecting
  // rows must call this first.
  void UseChannels(const std::vector<std::string>& epg_ids) {
    for (const std::string& id : epg_ids) {
      store::Channel c;
      c.stable_key = "key-" + id;
      c.account_id = "acc";
      c.name = id;
      c.epg_id = id;
      ASSERT_FALSE(st->UpsertChannel(ctx, c));
    }
  }

  void SetSources(const std::vector<std::pair<std::string, std::string>>& id_url, std::vector<int64_t> prio = {}) {
    std::vector<store::EPGSource> list;
    for (size_t i = 0; i < id_url.size(); ++i) {
      store::EPGSource s;
      s.id = id_url[i].first;
      s.url = id_url[i].second;
      // Sources beyond the end of prio get 0, which leaves their order to their ids.
      s.priority = i < prio.size() ? prio[i] : 0;
      list.push_back(s);
    }
    ASSERT_FALSE(st->ReplaceEPGSources(ctx, list));
  }

  store::EPGSource Source(const std::string& id) {
    auto all = st->EPGSources(ctx);
    EXPECT_TRUE(all);
    for (const auto& s : *all) {
      if (s.id == id) return s;
    }
    // The ASSERT macros cannot be used in a function that returns a value, so the failure is noted
    // and an empty source goes back.
    ADD_FAILURE() << "no source " << id;
    return {};
  }

  // Goes straight to FetchOne, past the due check, the pruning and the callback. Back-off
  // therefore does not hold it up, and updated does not move.
  base::Result<int64_t> FetchNow(const std::string& id) {
    auto all = st->EPGSources(ctx);
    EXPECT_TRUE(all);
    return fetcher->FetchOne(ctx, Source(id), *all);
  }

  // "title@source" of a guide id's programmes, by start.
  std::vector<std::string> Rows(const std::string& epg_id) {
    // The window runs from the epoch to 2^40 seconds, far beyond the times used here, so it hides
    // no row.
    auto rows = st->ProgrammesFor(ctx, epg_id, 0, int64_t{1} << 40);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& p : *rows) out.push_back(p.title + "@" + p.source_id);
    return out;
  }

  // May be called repeatedly in one test: the new fetcher carries on from the state in the source
  // rows. No client is set, so the fetcher makes its own with the guide settings.
  void MakeFetcher(Timing timing = {}, Limits limits = {}) {
    Deps d;
    d.store = st.get();
    d.tmp_dir = scratch;
    d.clock = &clock;
    d.timing = timing;
    d.limits = limits;
    auto f = Fetcher::New(std::move(d));
    ASSERT_TRUE(f) << f.error().Message();
    fetcher = std::move(*f);
    fetcher->SetOnUpdated([this] { updated.fetch_add(1); });
  }

  testutil::TempDir tmp;
  // Built from tmp, which must therefore be declared first.
  std::string scratch = tmp.Join("data/tmp");
  std::unique_ptr<store::Store> st;
  base::ManualClock clock;
  base::Context ctx;
  std::unique_ptr<Fetcher> fetcher;
  // Atomic because the callback may run on the thread that executes Run.
  std::atomic<int> updated{0};
};

TEST_F(FetcherTest, ConditionalDownloadsAndTheGenerationSwap) {
  const int64_t t0 = Now();
  std::mutex mu;
  std::string etag = "\"v1\"";
  // Three of the six survive. Nobody uses unused.uk, the programme three days back ended before
  // the 24 hours that are kept, and the one nine days ahead starts after the eight days. "Earlier
  // today" ended an hour ago and stays.
  std::string guide = Guide(t0, {{"a.uk", 0, "News"},
                                 {"a.uk", 3600, "Film"},
                                 {"b.uk", -7200, "Earlier today"},
                                 {"unused.uk", 0, "Nobody watches"},
                                 {"a.uk", -3 * 86400, "Too old"},
                                 {"a.uk", 9 * 86400, "Too far ahead"}});
  testutil::HTTPServer srv([&](const SeenRequest& r) {
    // The handler runs on the server's side while the test later swaps etag and guide.
    std::scoped_lock lock(mu);
    if (r.Header("If-None-Match") == etag) return testutil::TextReply(304, "Not Modified");
    return Ok(guide, {{"ETag", etag}, {"Last-Modified", "Mon, 13 Nov 2023 10:00:00 GMT"}});
  });
  UseChannels({"a.uk", "b.uk"});
  SetSources({{"main", srv.URL("/guide.xml")}});
  MakeFetcher();

  fetcher->Pass(ctx);
  ASSERT_EQ(srv.Requests().size(), 1u);
  SeenRequest first = srv.Requests()[0];
  EXPECT_EQ(first.Header("User-Agent"), "LuramServer/1 (XMLTV)");
  EXPECT_EQ(first.Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(first.HasHeader("If-None-Match"));
  EXPECT_FALSE(first.HasHeader("If-Modified-Since"));
  EXPECT_EQ(Rows("a.uk"), (std::vector<std::string>{"News@main", "Film@main"}));
  EXPECT_EQ(Rows("b.uk"), (std::vector<std::string>{"Earlier today@main"}));
  EXPECT_EQ(st->ProgrammeCount(ctx), 3);
  store::EPGSource s = Source("main");
  EXPECT_EQ(s.last_fetch, t0);
  EXPECT_EQ(s.last_ok, t0);
  EXPECT_EQ(s.next_allowed, 0);
  EXPECT_EQ(s.etag, "\"v1\"");
  EXPECT_EQ(s.last_modified, "Mon, 13 Nov 2023 10:00:00 GMT");
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(s.programmes, 3);
  EXPECT_EQ(updated.load(), 1);

  // Not due again within six hours.
  clock.Advance(5h + 59min);
  fetcher->Pass(ctx);
  EXPECT_EQ(srv.Requests().size(), 1u);

  // Unchanged: 304 leaves rows and count, moves last_ok.
  clock.Advance(1min);
  // Exactly six hours have passed since the first attempt, and the due check includes the
  // boundary.
  fetcher->Pass(ctx);
  ASSERT_EQ(srv.Requests().size(), 2u);
  EXPECT_EQ(srv.Requests()[1].Header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(srv.Requests()[1].Header("If-Modified-Since"), "Mon, 13 Nov 2023 10:00:00 GMT");
  s = Source("main");
  EXPECT_EQ(s.last_ok, t0 + 6 * 3600);
  EXPECT_EQ(s.programmes, 3);
  EXPECT_EQ(st->ProgrammeCount(ctx), 3);
  EXPECT_EQ(updated.load(), 1) << "a pass that stored nothing";

  // A new edition: the vanished programme goes, the new one comes.
  {
    std::scoped_lock lock(mu);
    etag = "\"v2\"";
    guide = Guide(t0, {{"a.uk", 0, "News"}, {"a.uk", 7200, "Later"}});
  }
  clock.Advance(6h);
  // Twelve hours after t0 the old rows are still inside both the keep and the prune windows, so
  // b.uk is emptied by the new edition and not by age.
  fetcher->Pass(ctx);
  EXPECT_EQ(Rows("a.uk"), (std::vector<std::string>{"News@main", "Later@main"}));
  EXPECT_EQ(Rows("b.uk"), std::vector<std::string>{});
  EXPECT_EQ(Source("main").programmes, 2);
  EXPECT_EQ(Source("main").etag, "\"v2\"");
  EXPECT_EQ(updated.load(), 2);

  // Three days on, the answer is 304 again; pruning still runs.
  clock.Advance(72h);
  // It is now 84 hours after t0, and the last programme ended at three hours, well past the 36
  // hours that pruning spares. Removing rows is not storing, so updated stays at 2.
  fetcher->Pass(ctx);
  EXPECT_EQ(srv.Requests().size(), 4u);
  EXPECT_EQ(st->ProgrammeCount(ctx), 0);
  EXPECT_EQ(updated.load(), 2);
}

TEST_F(FetcherTest, PayloadIsRecognisedByItsFirstBytes) {
  const std::string guide = Guide(Now(), {{"c", 0, "One"}, {"c", 3600, "Two"}});
  struct Case {
    std::string name;
    // A function, so that an archive is built when its case comes up.
    std::function<Reply()> reply;
    int64_t kept;  // -1: the fetch fails
    std::string last_error;
    std::string error_part;
  };
  const std::string gz = Gzip(guide);
  // The content decides, so a wrong or absent Content-Encoding makes no difference. The last_error
  // tells where a fault came to light: a bad header or a broken zip fails on opening, while a gzip
  // stream cut in half still opens and fails later, when the parser reaches the cut.
  const Case cases[] = {
      {"plain", [&] { return Ok(guide); }, 2, "", ""},
      {"gzip without Content-Encoding", [&] { return Ok(gz); }, 2, "", ""},
      {"plain labelled gzip",
       [&] {
         return Ok(guide, {{"Content-Encoding", "gzip"}});
       },
       2, "", ""},
      {"gzip labelled gzip",
       [&] {
         return Ok(gz, {{"Content-Encoding", "gzip"}});
       },
       2, "", ""},
      {"zip: the xml entry",
       [&] {
         // The capitals in the extension show that its case is ignored, and the text file listed
         // first is passed over.
         return Ok(Zip(tmp, {{"README.txt", "read me"}, {"guide.XML", guide}}));
       },
       2, "", ""},
      {"zip: xmltv in a folder",
       [&] {
         return Ok(Zip(tmp, {{"a.txt", "x"}, {"dir/Week.xmltv", guide}}));
       },
       2, "", ""},
      {"zip: the only entry",
       [&] {
         // A sole entry is accepted whatever its name.
         return Ok(Zip(tmp, {{"data.bin", guide}}));
       },
       2, "", ""},
      {"zip without xml",
       [&] {
         // With two entries and no telling extension there is no choice to make, although both
         // hold a valid guide.
         return Ok(Zip(tmp, {{"a.txt", guide}, {"b.txt", guide}}));
       },
       -1, "unreadable payload", "zip without xml"},
      {"zip cut short",
       [&] {
         // A zip keeps its directory at the end, so the first 40 bytes cannot be opened as an
         // archive.
         return Ok(Zip(tmp, {{"guide.xml", guide}}).substr(0, 40));
       },
       -1, "unreadable payload", "zip: "},
      {"bad gzip header", [&] { return Ok("\x1f\x8b" + std::string(30, 'x')); }, -1, "unreadable payload",
       "gzip: invalid header"},
      {"gzip cut short", [&] { return Ok(gz.substr(0, gz.size() / 2)); }, -1, "parse error", "parse: gzip"},
  };
  UseChannels({"c"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = c.reply();
    // The handler refers to reply, which is declared before the server and so outlives it.
    testutil::HTTPServer srv([&](const SeenRequest&) { return reply; });
    std::string id = "src" + std::to_string(n++);
    SetSources({{id, srv.URL("/g")}});
    MakeFetcher();
    auto kept = FetchNow(id);
    if (c.kept >= 0) {
      ASSERT_TRUE(kept) << kept.error().Message();
      EXPECT_EQ(*kept, c.kept);
    } else {
      ASSERT_FALSE(kept);
      EXPECT_NE(kept.error().Message().find(c.error_part), std::string::npos) << kept.error().Message();
    }
    EXPECT_EQ(Source(id).last_error, c.last_error);
    // Checked after successes and failures alike, once FetchOne has returned and let go of its
    // payload.
    EXPECT_EQ(FilesIn(scratch), std::vector<std::string>{}) << "scratch files left";
  }
}

TEST_F(FetcherTest, FailuresBackOffAndKeepTheOldProgrammes) {
  const int64_t t0 = Now();
  const std::string guide = Guide(t0, {{"c", 0, "Kept"}, {"c", 3600, "Also kept"}});
  struct Case {
    std::string name;
    std::function<Reply()> reply;
    std::string last_error;
    base::Duration backoff;
    std::string error;  // its beginning
    Limits limits = {};
  };
  const int64_t at = t0 + 6 * 3600;  // when the failing fetch runs
  // Backoff is what next_allowed must lie beyond the attempt. Retry-After is held between one hour
  // and seven days: 120 s rises to 1 h, three and five hours pass unchanged, and an unreadable
  // value falls to the floor. The body cut by 20 bytes loses the last 19, which are the closing
  // programme and tv tags with their newlines, and one more from the title's end tag. The limits
  // of 200 bytes likewise show up as broken XML.
  const Case cases[] = {
      {"not found", [] { return testutil::TextReply(404, "Not Found"); }, "HTTP 404", 1h, "HTTP 404"},
      {"server error", [] { return testutil::TextReply(500, "Oops"); }, "HTTP 500", 1h, "HTTP 500"},
      {"short Retry-After still an hour",
       [] {
         Reply r = testutil::TextReply(503, "Busy");
         r.headers.emplace_back("Retry-After", "120");
         return r;
       },
       "HTTP 503", 1h, "HTTP 503, retry after 1h0m0s"},
      {"Retry-After as a date",
       [&] {
         Reply r = testutil::TextReply(503, "Busy");
         // Counted from the manual clock's time of the failing fetch, not from the real time.
         r.headers.emplace_back("Retry-After", HTTPDate(at + 3 * 3600));
         return r;
       },
       "HTTP 503", 3h, "HTTP 503, retry after 3h0m0s"},
      {"Retry-After as an RFC 850 date",
       [&] {
         Reply r = testutil::TextReply(429, "Slow Down");
         // RFC 850 spells the weekday out and has a two-digit year.
         r.headers.emplace_back("Retry-After", HTTPDate(at + 5 * 3600, "%A, %d-%b-%y %H:%M:%S GMT"));
         return r;
       },
       "HTTP 429", 5h, "HTTP 429, retry after 5h0m0s"},
      {"unreadable Retry-After",
       [] {
         Reply r = testutil::TextReply(429, "Slow Down");
         r.headers.emplace_back("Retry-After", "soon");
         return r;
       },
       "HTTP 429", 1h, "HTTP 429, retry after 1h0m0s"},
      {"Retry-After of years is held to a week",
       [] {
         Reply r = testutil::TextReply(503, "Busy");
         // Some 3,170 years in seconds, to show that huge values are capped and do not overflow.
         r.headers.emplace_back("Retry-After", "99999999999");
         return r;
       },
       "HTTP 503", 168h, "HTTP 503, retry after 168h0m0s"},
      {"cut short", [&] { return Ok(guide.substr(0, guide.size() - 20)); }, "parse error", 1h,
       "parse: XML syntax error"},
      {"empty body", [] { return Ok(""); }, "parse error", 1h, "parse: no XML element"},
      {"a block page served with 200", [] { return Ok("<html><body>Access denied</body></html>"); }, "parse error", 1h,
       "parse: root element is <html>, not <tv>"},
      {"body beyond the limit", [&] { return Ok(guide); }, "parse error", 1h, "parse: XML syntax error",
       Limits{.body = 200}},
      {"decoded beyond the limit", [&] { return Ok(Gzip(guide)); }, "parse error", 1h, "parse: XML syntax error",
       Limits{.decoded = 200}},
      {"no answer",
       [] {
         Reply r;
         r.hang_up = true;
         return r;
       },
       "network error", 1h, "network: "},
  };
  UseChannels({"c"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Set(base::FromUnix(t0));
    std::mutex mu;
    bool failing = false;
    // The first request gets a good guide with an ETag, later ones the failure of the case, so
    // there is old state for the failure to spare.
    testutil::HTTPServer srv([&](const SeenRequest&) {
      std::scoped_lock lock(mu);
      return failing ? c.reply() : Ok(guide, {{"ETag", "\"e\""}});
    });
    std::string id = "src" + std::to_string(n++);
    SetSources({{id, srv.URL("/secret-path/g.xml")}});
    MakeFetcher();
    ASSERT_TRUE(FetchNow(id));
    ASSERT_EQ(Rows("c").size(), 2u);
    // The small limits come in after the seeding download, which could not pass under them.
    MakeFetcher({}, c.limits);

    clock.Set(base::FromUnix(at));
    {
      std::scoped_lock lock(mu);
      failing = true;
    }
    auto kept = FetchNow(id);
    ASSERT_FALSE(kept);
    // rfind with position 0 finds the text only at the very start, so this checks a prefix.
    EXPECT_EQ(kept.error().Message().rfind(c.error, 0), 0u) << kept.error().Message();
    EXPECT_EQ(kept.error().Message().find("secret-path"), std::string::npos) << "the URL stays out of errors";
    store::EPGSource s = Source(id);
    EXPECT_EQ(s.last_error, c.last_error);
    EXPECT_EQ(s.last_fetch, at);
    // From here the row mixes two attempts: last_fetch and the error belong to the failed one,
    // while last_ok, the ETag and the count still come from the seeding download at t0.
    EXPECT_EQ(s.last_ok, t0);
    EXPECT_EQ(s.next_allowed, at + std::chrono::duration_cast<std::chrono::seconds>(c.backoff).count());
    EXPECT_EQ(s.etag, "\"e\"");
    EXPECT_EQ(s.programmes, 2);
    EXPECT_EQ(Rows("c"), (std::vector<std::string>{"Kept@" + id, "Also kept@" + id}));
  }
}

TEST_F(FetcherTest, URLsThatMakeNoRequestOrReachNoServer) {
  // The server lives just long enough to be given a port. Once it is gone nothing listens there,
  // and a connection is refused.
  int closed_port;
  {
    testutil::HTTPServer gone([](const SeenRequest&) { return Ok(""); });
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    std::string last_error;
    base::Duration backoff;
    std::string error;
  };
  // The unclosed bracket makes the address unparsable, which earns the 24-hour back-off. The ftp
  // address parses but cannot be fetched, and counts as a network error with one hour.
  const Case cases[] = {
      {"http://[::1/guide.xml", "bad url", 24h, "bad url"},
      {fmt::format("http://127.0.0.1:{}/guide.xml", closed_port), "network error", 1h, "network: "},
      {"ftp://127.0.0.1/guide.xml", "network error", 1h, "network: "},
  };
  MakeFetcher();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    SetSources({{"s", c.url}});
    auto kept = FetchNow("s");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().Message().rfind(c.error, 0), 0u) << kept.error().Message();
    store::EPGSource s = Source("s");
    EXPECT_EQ(s.last_error, c.last_error);
    EXPECT_EQ(s.next_allowed, Now() + std::chrono::duration_cast<std::chrono::seconds>(c.backoff).count());
  }
}

TEST_F(FetcherTest, WhenSourcesAreDue) {
  std::mutex mu;
  // Held in a variable so the test can change the server's answer halfway, under the same lock the
  // handler takes.
  std::function<Reply()> answer = [] { return testutil::TextReply(304, "Not Modified"); };
  testutil::HTTPServer srv([&](const SeenRequest&) {
    std::scoped_lock lock(mu);
    return answer();
  });
  SetSources({{"blank", ""}, {"s", srv.URL("/g")}});
  MakeFetcher();
  auto requests = [&] { return srv.Requests().size(); };

  fetcher->Pass(ctx);
  EXPECT_EQ(requests(), 1u) << "a source never fetched is due";
  store::EPGSource untouched;
  untouched.id = "blank";
  // The store fills in url_hash itself. With that copied over, equality means every other field
  // still has its default.
  untouched.url_hash = Source("blank").url_hash;
  EXPECT_EQ(Source("blank"), untouched) << "a source without a URL gets no fetch state";

  {
    std::scoped_lock lock(mu);
    answer = [] {
      Reply r = testutil::TextReply(503, "Busy");
      r.headers.emplace_back("Retry-After", "36000");
      return r;
    };
  }
  clock.Advance(6h);
  // This attempt, at six hours, gets a back-off of 36000 s, which lasts until hour 16. At hour 12
  // the source is old enough but still held back; at hour 16 the back-off has just run out and the
  // third request goes out.
  fetcher->Pass(ctx);
  EXPECT_EQ(requests(), 2u);
  clock.Advance(6h);
  fetcher->Pass(ctx);
  EXPECT_EQ(requests(), 2u) << "in back-off for ten hours";
  clock.Advance(4h);
  fetcher->Pass(ctx);
  EXPECT_EQ(requests(), 3u);

  // The clock is set back a year: the attempt in its future does not hold
  // the source back for that long.
  clock.Advance(-365 * 24h);
  // The last 503 set a fresh ten-hour back-off. The request goes out all the same, as an attempt
  // stamped in the future overrides it.
  fetcher->Pass(ctx);
  EXPECT_EQ(requests(), 4u);
}

TEST_F(FetcherTest, PrecedenceBetweenSources) {
  const int64_t t0 = Now();
  // Both guides offer x, while y and z have one supplier each, so x alone shows who takes
  // precedence.
  testutil::HTTPServer srv([&](const SeenRequest& r) {
    if (r.target == "/a") return Ok(Guide(t0, {{"x", 0, "X by a"}, {"y", 0, "Y by a"}}));
    return Ok(Guide(t0, {{"x", 0, "X by b"}, {"z", 0, "Z by b"}}));
  });
  UseChannels({"x", "y", "z"});

  // Equal priorities: the id that sorts first wins the shared id.
  SetSources({{"b", srv.URL("/b")}, {"a", srv.URL("/a")}}, {0, 0});
  MakeFetcher();
  fetcher->Pass(ctx);
  EXPECT_EQ(Rows("x"), std::vector<std::string>{"X by a@a"});
  EXPECT_EQ(Rows("y"), std::vector<std::string>{"Y by a@a"});
  EXPECT_EQ(Rows("z"), std::vector<std::string>{"Z by b@b"});
  EXPECT_EQ(Source("a").programmes, 2);
  // b offered two programmes, but x belongs to a, which leaves z.
  EXPECT_EQ(Source("b").programmes, 1);

  // b now precedes a: its download takes x over and clears a's rows of it.
  SetSources({{"b", srv.URL("/b")}, {"a", srv.URL("/a")}}, {0, 5});
  // Six hours on, both sources are due again. The priorities are now 0 for b and 5 for a, and the
  // lower number wins over the order of the ids.
  clock.Advance(6h);
  fetcher->Pass(ctx);
  EXPECT_EQ(Rows("x"), std::vector<std::string>{"X by b@b"});
  EXPECT_EQ(Rows("y"), std::vector<std::string>{"Y by a@a"});
  EXPECT_EQ(Rows("z"), std::vector<std::string>{"Z by b@b"});
  EXPECT_EQ(Source("a").programmes, 1);
}

// Waits up to a few seconds for cond; polling is fine for a test helper.
bool Eventually(const std::function<bool()>& cond) {
  // 500 sleeps of 10 ms come to about five seconds, and the check after the loop catches a change
  // during the last one.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST_F(FetcherTest, KicksDuringAPassCollapseIntoOnePass) {
  // entered tells the test that a pass is in the middle of its request, and release holds it there
  // while the kicks arrive.
  base::Event entered, release;
  testutil::HTTPServer srv([&](const SeenRequest&) {
    entered.Close();
    // The limit of five seconds keeps the handler from hanging if the test gives up early.
    release.Wait(base::Context(), 5s);
    return testutil::TextReply(304, "Not Modified");
  });
  SetSources({{"s", srv.URL("/g")}});
  Timing timing;
  // Long enough that no tick adds a pass while the test counts.
  timing.tick = 1h;
  MakeFetcher(timing);
  auto [run_ctx, stop] = base::WithCancel(ctx);
  base::Thread runner("epg-run", [&, c = run_ctx] { fetcher->Run(c); });

  ASSERT_TRUE(entered.Wait(ctx, 5s));
  // Five kicks leave a single pending wake-up, which Run finds when the pass ends.
  for (int i = 0; i < 5; ++i) fetcher->Kick();
  release.Close();
  ASSERT_TRUE(Eventually([&] { return fetcher->Passes() >= 2; }));
  // Time for a wrong third pass to show itself before the exact count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fetcher->Passes(), 2);
  // The manual clock has not moved, so the source was last tried zero seconds ago.
  EXPECT_EQ(srv.Requests().size(), 1u) << "the second pass finds nothing due";

  // A kick that comes while Run is waiting wakes it too, long before the hour is up.
  fetcher->Kick();
  EXPECT_TRUE(Eventually([&] { return fetcher->Passes() == 3; }));
  // Run must have ended before the events and the server that its thread uses go out of scope.
  stop();
  runner.Join();
}

TEST_F(FetcherTest, TicksMakePasses) {
  // A pass over an empty source list still counts, so ticks can be watched without any download.
  SetSources({});
  Timing timing;
  timing.tick = 20ms;
  MakeFetcher(timing);
  auto [run_ctx, stop] = base::WithCancel(ctx);
  base::Thread runner("epg-run", [&, c = run_ctx] { fetcher->Run(c); });
  // The first pass comes at the start, so three passes need at least two ticks.
  EXPECT_TRUE(Eventually([&] { return fetcher->Passes() >= 3; }));
  stop();
  runner.Join();
}

// A download that stalls after the start of a guide.
Reply Stalling(const std::string& head, base::Event& seen, base::Event& done) {
  Reply r;
  // The stream holds references, so head, seen and done must outlive the server that runs it.
  r.stream = [&head, &seen, &done](const testutil::BodyWriter& w) {
    if (!w(head)) return;
    seen.Close();
    // A space every 20 ms keeps the body open without completing the guide. A failed write is how
    // the server learns that the client has left.
    while (!done.Wait(base::Context(), 20ms)) {
      if (!w(" ")) return;  // the client is gone
    }
  };
  return r;
}

TEST_F(FetcherTest, StoppingDuringADownloadRecordsNothing) {
  const std::string guide = Guide(Now(), {{"c", 0, "One"}});
  const std::string head = guide.substr(0, guide.size() / 2);
  base::Event seen, done;
  testutil::HTTPServer srv([&](const SeenRequest&) { return Stalling(head, seen, done); });
  UseChannels({"c"});
  SetSources({{"s", srv.URL("/g")}});
  MakeFetcher();
  auto [run_ctx, stop] = base::WithCancel(ctx);
  base::Thread runner("epg-run", [&, c = run_ctx] { fetcher->Run(c); });
  // Once seen is closed the first half has been sent, so the stop falls in the middle of the body.
  ASSERT_TRUE(seen.Wait(ctx, 5s));
  stop();
  // After the join no thread of the fetcher can still change the row read below.
  runner.Join();
  done.Close();
  store::EPGSource s = Source("s");
  // FetchOne stamped only its own copy of the source. The stored row still looks unfetched, so the
  // source is due at the next start.
  EXPECT_EQ(s.last_fetch, 0) << "no state saved on the way out";
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(updated.load(), 0);
}

TEST_F(FetcherTest, TheTimeOutCoversHeadersAndBody) {
  const std::string guide = Guide(Now(), {{"c", 0, "One"}});
  const std::string head = guide.substr(0, guide.size() / 2);
  base::Event seen, done;
  testutil::HTTPServer srv([&](const SeenRequest& r) {
    // Two seconds is far beyond the 250 ms time-out, so no header arrives in time.
    if (r.target == "/slow-headers") return testutil::DelayedReply(2s);
    return Stalling(head, seen, done);
  });
  UseChannels({"c"});
  Timing timing;
  timing.request_timeout = 250ms;
  MakeFetcher(timing);

  SetSources({{"body", srv.URL("/slow-body")}});
  auto kept = FetchNow("body");
  done.Close();
  ASSERT_FALSE(kept);
  // The parser is what reads the body, so a time-out there surfaces as a parse failure. The
  // caller's own ctx is still live, and so the failure is recorded, unlike after a stop.
  EXPECT_EQ(kept.error().Message().rfind("parse: ", 0), 0u) << kept.error().Message();
  EXPECT_EQ(Source("body").last_error, "parse error");

  SetSources({{"headers", srv.URL("/slow-headers")}});
  kept = FetchNow("headers");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message().rfind("network: ", 0), 0u) << kept.error().Message();
  EXPECT_EQ(Source("headers").last_error, "network error");
}

TEST_F(FetcherTest, LeftoverScratchFilesAreRemovedAtStart) {
  // Opening the store does not create this folder, so the test makes it.
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  testutil::WriteFile(scratch + "/epg-abc123.zip", "stale");
  testutil::WriteFile(scratch + "/other.txt", "not ours");
  // New does the clearing, without any pass. The file with a foreign name must survive.
  MakeFetcher();
  EXPECT_EQ(FilesIn(scratch), std::vector<std::string>{"other.txt"});
}

TEST(RetryAfterTest, SecondsAndDates) {
  // The dates below are measured against this: 01:13:20 on the 15th is three hours later.
  const base::Time now = base::FromUnix(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string value;
    base::Duration want;
  };
  // Negative values pass through here; raising them to the least back-off is left to the download.
  // A number must fill the whole value apart from surrounding blanks, so "12abc" gives zero and
  // not 12. An unknown weekday, a 31st of November or a zone other than GMT also makes the value
  // unreadable. The asctime form pads a one-digit day with a space.
  const Case cases[] = {
      {"120", 120s},
      {"  7 ", 7s},
      {"-30", -30s},
      {"+5", 5s},
      {"", 0s},
      {"soon", 0s},
      {"12abc", 0s},
      {"Wed, 15 Nov 2023 01:13:20 GMT", 3h},
      {"Wednesday, 15-Nov-23 01:13:20 GMT", 3h},
      {"Wed Nov 15 01:13:20 2023", 3h},
      {"Tue Nov  7 22:13:20 2023", -7 * 24h},
      {"Tue, 14 Nov 2023 21:13:20 GMT", -1h},
      {"Xyz, 15 Nov 2023 01:13:20 GMT", 0s},
      {"Wed, 31 Nov 2023 01:13:20 GMT", 0s},
      {"Wed, 15 Nov 2023 01:13:20 CET", 0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  }
}

}  // namespace
}  // namespace luram::epg
