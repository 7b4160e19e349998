#include "internal/media/serve.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/httpx/client.h"
#include "internal/httpx/server.h"
#include "internal/testutil/command.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/test_ca.h"

namespace luram::media {
namespace {

using namespace std::chrono_literals;

// Bytes that differ from one offset to the next, so a misplaced copy shows.
std::string Pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 % 251);
  return s;
}

void Append(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

// The test's own recording: part files in a temporary folder, sizes and
// growth as the test sets them, and an optional estimate.
class FakeSource : public Source {
 public:
  base::Result<PartsView> Parts(const base::Context&) override {
    std::scoped_lock lock(mu_);
    ++calls_;
    asked_.Close();
    if (fail_) return base::Fail(base::Errorf("recorder gone"));
    return view_;
  }
  void Set(std::vector<Part> parts, bool growing) {
    std::scoped_lock lock(mu_);
    view_.parts = std::move(parts);
    view_.growing = growing;
  }
  // Appends to the last part and counts the bytes as the recording's.
  void Grow(const std::string& data) {
    std::scoped_lock lock(mu_);
    Append(view_.parts.back().path, data);
    view_.parts.back().size += static_cast<int64_t>(data.size());
  }
  void Stop() {
    std::scoped_lock lock(mu_);
    view_.growing = false;
  }
  void Fail() {
    std::scoped_lock lock(mu_);
    fail_ = true;
  }
  int calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  // Closed at the first Parts call.
  base::Event& asked() { return asked_; }

 private:
  std::mutex mu_;
  PartsView view_;
  bool fail_ = false;
  int calls_ = 0;
  base::Event asked_;
};

class EstimatingSource : public FakeSource, public Estimator {
 public:
  explicit EstimatingSource(int64_t estimate) : estimate_(estimate) {}
  int64_t EstimatedTotal(const base::Context&, int64_t) override { return estimate_; }

 private:
  int64_t estimate_;
};

struct Got {
  int status = 0;
  httpx::Headers headers;
  std::string body;
  base::Error err;  // how the body ended, success at its proper end
};

httpx::ServerOptions WithTLS(std::optional<netx::TLSServerConfig> tls) {
  httpx::ServerOptions o;
  o.tls = std::move(tls);
  return o;
}

// The media route's stand-in on a loopback port, closed and joined on every
// path out of the test.
class Running {
 public:
  Running(Source* src, ServeOptions opts, std::optional<netx::TLSServerConfig> tls)
      : serving_(
            [this, src, opts](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
              Serve(w, r, *src, "Late Show.ts", opts);
              served_.fetch_add(1);
              served_signal_.Notify();
            },
            WithTLS(std::move(tls))) {}
  int port() const { return serving_.port(); }

  // True once Serve has returned n times in all, within limit.
  bool ServedWithin(int n, base::Duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (served_.load() < n) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) return false;
      (void)base::WaitAny(base::Context(), left, {&served_signal_});
    }
    return true;
  }

 private:
  // Declared before the server, whose handler uses them: they outlive it.
  std::atomic<int> served_{0};
  base::Signal served_signal_;
  testutil::ServingHTTP serving_;
};

class MediaServe : public testing::Test {
 protected:
  // Serves `src`, which must outlive the server: Fetch asks the latest one.
  [[nodiscard]] std::unique_ptr<Running> Start(Source* src, ServeOptions opts = {},
                                               std::optional<netx::TLSServerConfig> tls = {}) {
    auto srv = std::make_unique<Running>(src, opts, tls);
    port_ = srv->port();
    return srv;
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/media"; }

  Got Fetch(const std::string& method, std::vector<std::pair<std::string, std::string>> headers = {},
            base::Duration limit = 10s) {
    Got g;
    httpx::Request req;
    req.method = method;
    req.url = URL();
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
    auto resp = client_->Do(ctx, req);
    if (!resp) {
      g.err = resp.error();
      cancel();
      return g;
    }
    g.status = (*resp)->status();
    g.headers = (*resp)->headers();
    char buf[16384];
    for (;;) {
      auto n = (*resp)->Read(buf, sizeof buf);
      if (!n) {
        g.err = n.error();
        break;
      }
      if (*n == 0) break;
      g.body.append(buf, *n);
    }
    cancel();
    return g;
  }

  // Part files holding `sizes` bytes of one pattern, in order.
  std::vector<Part> MakeParts(std::vector<int64_t> sizes) {
    std::vector<Part> parts;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string path = dir_.Join("part" + std::to_string(i) + ".ts");
      testutil::WriteFile(path, Pattern(at, static_cast<size_t>(sizes[i])));
      parts.push_back({path, sizes[i]});
      at += static_cast<size_t>(sizes[i]);
    }
    return parts;
  }

  testutil::TempDir dir_;
  std::shared_ptr<httpx::Client> client_ = httpx::Client::New();
  int port_ = 0;
};

TEST_F(MediaServe, FinishedRecordingRanges) {
  FakeSource src;
  // The last file holds more than belongs to the recording.
  auto parts = MakeParts({300, 500, 260});
  parts.back().size = 200;
  src.Set(parts, false);
  const std::string whole = Pattern(0, 1000);
  auto srv = Start(&src);

  struct Case {
    std::string method;
    std::string range;
    int status;
    std::string content_range;  // "" = absent
    int64_t first, length;      // the body expected (and its Content-Length)
  } cases[] = {
      {"GET", "", 200, "", 0, 1000},
      {"GET", "bytes=100-", 206, "bytes 100-999/1000", 100, 900},
      {"GET", "bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"GET", "bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"GET", "bytes=250-649", 206, "bytes 250-649/1000", 250, 400},  // across three parts
      {"GET", "bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"GET", "bytes=0-10,20-30", 206, "bytes 0-10/1000", 0, 11},
      // The first range that can be served is; 416 only when none can.
      {"GET", "bytes=5000-6000,0-10", 206, "bytes 0-10/1000", 0, 11},
      {"GET", "bytes=5000-6000, -100", 206, "bytes 900-999/1000", 900, 100},
      {"GET", "bytes=5000-6000,2000-", 416, "bytes */1000", 0, 0},
      {"GET", "bytes= 7-7 ", 206, "bytes 7-7/1000", 7, 1},
      {"GET", "items=0-10", 200, "", 0, 1000},
      {"GET", "Bytes=0-10", 200, "", 0, 1000},
      {"HEAD", "bytes=100-", 206, "bytes 100-999/1000", 100, 0},
      {"GET", "bytes=2000-", 416, "bytes */1000", 0, 0},
      // Open range from the very end: nothing to send, not an empty 206.
      {"GET", "bytes=1000-", 416, "bytes */1000", 0, 0},
      {"GET", "bytes=1000-1000", 416, "bytes */1000", 0, 0},
      {"GET", "bytes=5-3", 416, "bytes */1000", 0, 0},
      {"GET", "bytes=-0", 416, "bytes */1000", 0, 0},
      {"GET", "bytes=abc-", 416, "bytes */1000", 0, 0},
      {"GET", "bytes=10", 416, "bytes */1000", 0, 0},
      {"GET", "bytes=1-2-3", 416, "bytes */1000", 0, 0},
      {"GET", "bytes=99999999999999999999-", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.range);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.push_back({"Range", c.range});
    Got g = Fetch(c.method, h);
    ASSERT_FALSE(g.err) << g.err.Message();
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(g.headers.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(g.headers.Get("Content-Disposition"), "inline; filename=\"Late Show.ts\"");
    EXPECT_FALSE(g.headers.Has("X-Luram-Growing"));
    EXPECT_EQ(g.headers.Get("ETag").size(), 26u);
    if (c.status == 416) {
      EXPECT_EQ(g.body, "range not satisfiable\n");
      EXPECT_EQ(g.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(g.headers.Get("X-Content-Type-Options"), "nosniff");
      continue;
    }
    EXPECT_EQ(g.headers.Get("Content-Type"), "video/mp2t");
    if (c.method == "HEAD") {
      EXPECT_EQ(g.headers.Get("Content-Length"), "900");
      EXPECT_EQ(g.body, "");
      continue;
    }
    EXPECT_EQ(g.headers.Get("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(g.body, whole.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length)));
  }
}

TEST_F(MediaServe, PartFilesRemovedOrCutAreServedFromWhatExists) {
  FakeSource src;
  // The source still counts every part whole: the first file is gone and
  // the second was cut to 200 bytes.
  auto parts = MakeParts({300, 500, 260});
  ASSERT_EQ(::unlink(parts[0].path.c_str()), 0);
  ASSERT_EQ(::truncate(parts[1].path.c_str(), 200), 0);
  src.Set(parts, false);
  const std::string whole = Pattern(300, 200) + Pattern(800, 260);
  auto srv = Start(&src);

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    int64_t first, length;
  } cases[] = {
      {"", 200, "", 0, 460},
      {"bytes=100-299", 206, "bytes 100-299/460", 100, 200},  // across the cut
      {"bytes=-60", 206, "bytes 400-459/460", 400, 60},
      {"bytes=500-", 416, "bytes */460", 0, 0},  // inside the counted size, past the files
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.push_back({"Range", c.range});
    Got g = Fetch("GET", h);
    ASSERT_FALSE(g.err) << g.err.Message();
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.headers.Get("Content-Range"), c.content_range);
    if (c.status == 416) continue;
    EXPECT_EQ(g.headers.Get("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(g.body, whole.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length)));
  }
}

TEST_F(MediaServe, ValidatorsAndIfRange) {
  FakeSource src;
  auto parts = MakeParts({400, 600});
  // 1994-11-06 08:49:37.25 UTC and a second earlier: the newest counts, cut
  // to whole seconds.
  auto set_mtime = [](const std::string& path, int64_t sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  };
  set_mtime(parts[0].path, 784111776, 0);
  set_mtime(parts[1].path, 784111777, 250'000'000);
  src.Set(parts, false);
  auto srv = Start(&src);

  Got first = Fetch("GET");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.headers.Get("ETag");
  EXPECT_EQ(first.headers.Get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_EQ(etag.size(), 26u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.find_first_not_of("0123456789abcdef", 1), 25u) << etag;
  EXPECT_EQ(Fetch("GET").headers.Get("ETag"), etag) << "stable while the files are unchanged";

  struct Case {
    std::string if_range;
    int status;
  } cases[] = {
      {etag, 206},
      {"  " + etag + " ", 206},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 206},
      {"\"000000000000000000000000\"", 200},
      {"Sun, 06 Nov 1994 08:49:38 GMT", 200},
      {"W/" + etag, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_range);
    Got g = Fetch("GET", {{"Range", "bytes=100-199"}, {"If-Range", c.if_range}});
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.body.size(), c.status == 206 ? 100u : 1000u);
    EXPECT_EQ(g.body.substr(0, 100), Pattern(c.status == 206 ? 100 : 0, 100));
  }

  // A touched file (same names, same sizes) is a new entity: a resume must
  // not splice two versions.
  set_mtime(parts[1].path, 784111777, 250'000'001);
  Got after = Fetch("GET", {{"Range", "bytes=100-199"}, {"If-Range", etag}});
  EXPECT_NE(after.headers.Get("ETag"), etag);
  EXPECT_EQ(after.status, 200);
}

TEST_F(MediaServe, EmptyRecordingAndFailingSource) {
  FakeSource empty;
  empty.Set(MakeParts({0}), false);
  FakeSource failing;
  failing.Set(MakeParts({10}), false);
  failing.Fail();
  std::atomic<Source*> current = &empty;
  struct Switch : Source {
    std::atomic<Source*>* at;
    base::Result<PartsView> Parts(const base::Context& ctx) override { return at->load()->Parts(ctx); }
  } sw;
  sw.at = &current;
  auto srv = Start(&sw);

  for (std::string range : {"", "bytes=0-"}) {
    SCOPED_TRACE(range);
    Got g = range.empty() ? Fetch("GET") : Fetch("GET", {{"Range", range}});
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.headers.Get("Content-Length"), "0");
    EXPECT_EQ(g.body, "");
  }
  EXPECT_EQ(Fetch("GET", {{"Range", "bytes=-10"}}).status, 416);

  current = &failing;
  Got g = Fetch("GET");
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body, "media unavailable\n");
  EXPECT_EQ(g.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(g.headers.Get("X-Content-Type-Options"), "nosniff");
}

// Once the request has taken its first look, appends `chunks` of `size`
// bytes every few milliseconds, then ends the recording; joined on every
// path out of the test.
class Grower {
 public:
  Grower(FakeSource* src, int64_t from, int chunks, int64_t size) {
    task_ = base::Thread("grow", [=, this] {
      if (!src->asked().Wait(ctx_, 10s)) return;
      int64_t at = from;
      for (int i = 0; i < chunks; ++i) {
        if (!base::SleepFor(ctx_, 20ms)) return;
        src->Grow(Pattern(static_cast<size_t>(at), static_cast<size_t>(size)));
        at += size;
      }
      src->Stop();
    });
  }
  ~Grower() {
    cancel_();
    task_.Join();
  }

 private:
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context());
  base::Context& ctx_ = cc_.first;
  base::CancelFunc& cancel_ = cc_.second;
  base::Thread task_;
};

TEST_F(MediaServe, GrowingRecordingIsFollowedUntilItStops) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    size_t first;
  } cases[] = {
      {"", 200, "bytes 0-999/*", 0},
      {"bytes=1000-", 206, "bytes 1000-1000/*", 1000},  // from the live edge: new bytes only
      {"bytes=400-", 206, "bytes 400-999/*", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    FakeSource src;
    src.Set(MakeParts({600, 400}), true);
    auto srv = Start(&src, {.poll = 10ms, .max_idle_polls = 600});
    Grower grow(&src, 1000, 10, 500);
    Got g = c.range.empty() ? Fetch("GET") : Fetch("GET", {{"Range", c.range}});
    ASSERT_FALSE(g.err) << g.err.Message();
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(g.headers.Get("X-Luram-Growing"), "1");
    EXPECT_EQ(g.headers.Get("Cache-Control"), "no-store");
    EXPECT_FALSE(g.headers.Has("Content-Length"));
    EXPECT_FALSE(g.headers.Has("ETag"));
    EXPECT_EQ(g.body, Pattern(c.first, 6000 - c.first));
  }
}

TEST_F(MediaServe, HeadOfAGrowingRecordingReturnsAtOnce) {
  FakeSource src;
  src.Set(MakeParts({1000}), true);
  // A follow would sit out a whole poll: the answer must not wait for one.
  auto srv = Start(&src, {.poll = 30s, .max_idle_polls = 600});
  auto began = std::chrono::steady_clock::now();
  Got g = Fetch("HEAD", {}, 5s);
  ASSERT_FALSE(g.err) << g.err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.headers.Get("Content-Range"), "bytes 0-999/*");
  EXPECT_EQ(g.headers.Get("X-Luram-Growing"), "1");
  EXPECT_EQ(g.body, "");
  EXPECT_EQ(src.calls(), 1);
}

TEST_F(MediaServe, ClientLeavingMidFollowEndsServe) {
  FakeSource src;
  src.Set(MakeParts({1000}), true);
  auto srv = Start(&src, {.poll = 30s, .max_idle_polls = 600});
  {
    httpx::Request req;
    req.url = URL();
    auto resp = client_->Do(base::Context(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    char buf[1000];
    size_t got = 0;
    while (got < sizeof buf) {
      auto n = (*resp)->Read(buf + got, sizeof buf - got);
      ASSERT_TRUE(n.has_value() && *n > 0);
      got += *n;
    }
    EXPECT_EQ(std::string(buf, got), Pattern(0, 1000));
  }  // the client hangs up while Serve waits for growth
  EXPECT_TRUE(srv->ServedWithin(1, 3s));
}

// A part file shorter than the size its source reports brings no bytes at
// each look: the looks are paced and the idle cap ends the body.
TEST_F(MediaServe, ShortPartFileDoesNotSpinTheFollower) {
  FakeSource src;
  auto parts = MakeParts({1000});
  parts[0].size = 1500;
  src.Set(parts, true);
  auto srv = Start(&src, {.poll = 20ms, .max_idle_polls = 5});
  auto began = std::chrono::steady_clock::now();
  Got g = Fetch("GET", {}, 5s);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, Pattern(0, 1000));
  EXPECT_TRUE(srv->ServedWithin(1, 1s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  // The first look and the cap's worth of idle ones, a few more at most.
  EXPECT_LE(src.calls(), 10);
}

TEST_F(MediaServe, EstimatedLength) {
  struct Case {
    std::string name;
    int64_t written, estimate, grows;  // grows: bytes appended before the end
    std::string range;
    int status;
    std::string content_range;
    int64_t length;     // Content-Length
    int64_t body_from;  // where in the recording the body comes from
    int64_t body_len;
    bool cut_short;  // the recording ended before the declared length
  } cases[] = {
      {"whole, reached", 1000, 3000, 2000, "", 200, "", 3000, 0, 3000, false},
      {"whole, ends early", 1000, 3000, 1000, "", 200, "", 3000, 0, 2000, true},
      {"closed range ahead of the writer", 1000, 3000, 2000, "bytes=1500-1999", 206, "bytes 1500-1999/3000", 500, 1500,
       500, false},
      // Past 8 MiB beyond the written end: the newest whole packets, under
      // the offsets asked for.
      {"far seek", 3'000'000, 20'000'000, 0, "bytes=15000000-", 206, "bytes 15000000-17097139/20000000", 2'097'140,
       3'000'000 - 2'097'140, 2'097'140, false},
      // A closed range gets no more than its own length.
      {"far seek, closed range", 3'000'000, 20'000'000, 0, "bytes=15000000-15000099", 206,
       "bytes 15000000-15000099/20000000", 100, 3'000'000 - 2'097'140, 100, false},
      {"far seek, little written", 1000, 20'000'000, 0, "bytes=15000000-", 206, "bytes 15000000-15000939/20000000", 940,
       60, 940, false},
      {"far seek, nothing written", 0, 20'000'000, 0, "bytes=15000000-", 416, "bytes */20000000", 0, 0, 0, false},
      {"from the estimate's end", 1000, 3000, 0, "bytes=3000-", 416, "bytes */3000", 0, 0, 0, false},
      {"beyond the estimate", 1000, 3000, 0, "bytes=3001-", 416, "bytes */3000", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstimatingSource src(c.estimate);
    src.Set(MakeParts({c.written}), true);
    auto srv = Start(&src, {.poll = 10ms, .max_idle_polls = 600});
    std::optional<Grower> grow;
    if (c.grows > 0) grow.emplace(&src, c.written, 4, c.grows / 4);
    Got g = c.range.empty() ? Fetch("GET") : Fetch("GET", {{"Range", c.range}});
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(g.headers.Get("X-Luram-Growing"), "1");
    if (c.status == 416) {
      EXPECT_EQ(g.body, c.written == 0 ? "not recorded yet\n" : "range not satisfiable\n");
      continue;
    }
    EXPECT_EQ(g.headers.Get("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(g.body.size(), static_cast<size_t>(c.body_len));
    EXPECT_TRUE(g.body == Pattern(static_cast<size_t>(c.body_from), static_cast<size_t>(c.body_len)));
    // A body short of its length must reach the client as a broken one.
    EXPECT_EQ(static_cast<bool>(g.err), c.cut_short) << g.err.Message();
  }
}

// What a download tool sees over HTTPS: the resumable range of a finished
// recording with its validators.
TEST_F(MediaServe, CurlOverHTTPSResumesADownload) {
  testutil::TestCA ca;
  auto ck = ca.IssueServer();
  testutil::WriteFile(dir_.Join("ca.pem"), ca.cert_pem());
  netx::TLSServerConfig tls;
  tls.cert_pem = ck.cert_pem;
  tls.key_pem = ck.key_pem;
  FakeSource src;
  src.Set(MakeParts({700, 300}), false);
  auto srv = Start(&src, {}, tls);
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/media";
  std::string curl = "curl -sS --max-time 10 --cacert " + dir_.Join("ca.pem");
  std::string head = base::Lower(testutil::RunCommand(curl + " -I " + url).output);
  size_t at = head.find("etag: ");
  ASSERT_NE(at, std::string::npos) << head;
  std::string etag = head.substr(at + 6, 26);
  std::string out = dir_.Join("out.ts");
  testutil::WriteFile(out, Pattern(0, 600));
  std::string resume = curl + " -D - -C - -H 'If-Range: " + etag + "' -o " + out + " " + url;
  std::string shown = base::Lower(testutil::RunCommand(resume).output);
  EXPECT_NE(shown.find("http/1.1 206"), std::string::npos) << shown;
  EXPECT_NE(shown.find("content-range: bytes 600-999/1000"), std::string::npos) << shown;
  EXPECT_NE(shown.find("content-type: video/mp2t"), std::string::npos) << shown;
  EXPECT_TRUE(testutil::ReadFile(out) == Pattern(0, 1000));
}

}  // namespace
}  // namespace luram::media
