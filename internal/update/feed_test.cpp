/*
 * Exercises the feed client end to end against FakeFeed, a TLS server on loopback that signs its
 * own checksum lists and records each request. The tests usually publish a version, then spoil one
 * piece of it with Set, Remove or SetOverride, and check the error text, the requests sent and the
 * files left on disk. VerifySums, ParseSums, DecodePublicKey and BaseURL are also called directly.
 * Within a test the feed's state carries over from one step to the next, so the order of steps
 * matters.
 */
#include "internal/update/feed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/httpx/client.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"
#include "internal/update/fake_feed_test.h"

namespace luram::update {
namespace {

using namespace std::chrono_literals;
using testutil::Reply;
using testutil::SeenRequest;

using testutil::FileMode;

// Sorted because directory iteration has no fixed order. A folder that cannot be opened gives an
// empty list instead of an exception.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FeedTest, LatestVersion) {
  FakeFeed feed;
  Client c = feed.MakeClient();
  struct Case {
    std::string name;
    std::optional<std::string> body;  // nullopt: no VERSION file
    std::string want;                 // the version, or the error's text
    bool ok;
  };
  // The size limit applies to the raw body, before trimming: 250 blanks and the 6 characters of
  // "1.0.34" make exactly 256 bytes and pass, while 294 blanks make 300 and fail although the
  // trimmed text is the same. The 65-character case is 7 characters of "1.0.34-" and 58 letters. A
  // leading v is kept in the result.
  for (const Case& tc : std::vector<Case>{
           {"line feed", "1.0.34\n", "1.0.34", true},
           {"white space and v", " \tv1.0.34 \r\n", "v1.0.34", true},
           {"256 bytes", std::string(250, ' ') + "1.0.34", "1.0.34", true},
           {"300 bytes", std::string(294, ' ') + "1.0.34", "GET dl/latest/VERSION: response too large", false},
           {"a word", "hello\n", "invalid published version \"hello\"", false},
           {"slash", "1.0/34", "invalid published version \"1.0/34\"", false},
           {"backslash", "1.0.34-a\\b", "invalid published version \"1.0.34-a\\\\b\"", false},
           {"query", "1.0.34-x?y", "invalid published version \"1.0.34-x?y\"", false},
           {"fragment", "1.0.34-x#y", "invalid published version \"1.0.34-x#y\"", false},
           {"percent", "1.0.34+a%2f", "invalid published version \"1.0.34+a%2f\"", false},
           {"blank", "1.0.34-a b", "invalid published version \"1.0.34-a b\"", false},
           {"line break", "1.0.34-a\nb", "invalid published version \"1.0.34-a\\nb\"", false},
           {"65 characters", "1.0.34-" + std::string(58, 'a'),
            "invalid published version \"1.0.34-" + std::string(58, 'a') + "\"", false},
           {"missing", std::nullopt, "GET dl/latest/VERSION: HTTP 404", false},
       }) {
    SCOPED_TRACE(tc.name);
    if (tc.body) {
      feed.Set("dl/latest/VERSION", *tc.body);
    } else {
      // The cases share one feed, so the file of the case before has to go for the server to
      // answer 404.
      feed.Remove("dl/latest/VERSION");
    }
    auto got = c.Latest(base::Context());
    if (tc.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.want);
    }
  }
  // The headers are checked on the first request only, since the cases all go through the same
  // client.
  auto seen = feed.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/dl/latest/VERSION");
  EXPECT_EQ(seen[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(seen[0].Header("User-Agent"), "LuramServer/1.0.33 (linux; linux/amd64)");

  // An override answers before the files are looked up, so this status does not depend on what the
  // cases left published.
  feed.SetOverride([](const SeenRequest&) { return testutil::TextReply(500, "Internal Server Error"); });
  auto failed = c.Latest(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "GET dl/latest/VERSION: HTTP 500");
}

TEST(FeedTest, SmallFilesHaveTheirOwnDeadline) {
  FakeFeed feed;
  feed.Publish("1.0.34", {});
  feed.SetOverride([](const SeenRequest&) { return testutil::DelayedReply(5s); });
  Client c = feed.MakeClient();
  // The server waits 5 seconds and the deadline is 200 ms. The 3 second bound below leaves room
  // for a slow machine and still proves that the call did not wait for the answer.
  c.limits.small_timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto got = c.Latest(base::Context());
  ASSERT_FALSE(got);
  // The expiry must surface as a transport error, not as an HTTP status or a bad version.
  EXPECT_NE(base::As<httpx::TransportError>(got.error()), nullptr) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(FeedTest, FetchProvesTheListWithTheReleaseKey) {
  FakeFeed feed;
  feed.Publish("1.0.34", {{"Luram-Server-Setup-1.0.34.exe", "setup"}, {"notes.txt", "notes"}});
  Client c = feed.MakeClient();
  auto rel = c.Fetch(base::Context(), "1.0.34");
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->version, "1.0.34");
  EXPECT_EQ(rel->sums.size(), 2u);
  EXPECT_EQ(rel->sums.at("notes.txt"), Sha256Hex("notes"));
  auto seen = feed.Requests();
  // Exactly two requests, the list before its signature, and none for the release files
  // themselves.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/dl/1.0.34/SHA256SUMS");
  EXPECT_EQ(seen[1].target, "/dl/1.0.34/SHA256SUMS.sig");
  EXPECT_EQ(seen[1].Header("Cache-Control"), "no-cache");

  // A feed that publishes its version with a leading v keeps it in the paths.
  feed.Publish("v1.0.35", {{"a", "b"}});
  auto with_v = c.Fetch(base::Context(), "v1.0.35");
  ASSERT_TRUE(with_v) << with_v.error().Message();
  EXPECT_EQ(feed.Requests().back().target, "/dl/v1.0.35/SHA256SUMS.sig");
}

TEST(FeedTest, SignaturesThatDoNotProveTheList) {
  FakeFeed feed;
  Client c = feed.MakeClient();
  // One list signed once; the cases below vary either the list or the signature's text, so each
  // failure has a single cause.
  const std::string list = Sha256Hex("x") + "  file\n";
  const std::string good = feed.key().Sign(list);
  std::string raw = feed.key().SignRaw(list);
  // A second fresh key pair, whose signatures are well formed but made by a key the client does
  // not hold.
  TestKey other;
  // Breaks the text into pieces of cols characters, each ended by CR LF. The 88 characters of a
  // signature become 64 + 24 or 76 + 12.
  auto wrap = [](const std::string& s, size_t cols) {
    std::string out;
    for (size_t i = 0; i < s.size(); i += cols) out += s.substr(i, cols) + "\r\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string list, sig;
    bool ok;
  };
  std::string changed = list;
  // Swaps one hex digit for another that is certain to differ, so the row stays well formed and
  // only the signature can refuse it.
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  std::string bad_char = good;
  // A character of the URL-safe Base64 alphabet, which the standard alphabet lacks.
  bad_char[10] = '-';
  // Line breaks inside the signature are accepted, a blank inside is not. 64 bytes encode to 88
  // characters ending in two "=", so cutting the last 2 removes just the padding. The 63 and 65
  // byte cases are valid Base64 of the wrong length.
  for (const Case& tc : std::vector<Case>{
           {"as made", list, good, true},
           {"white space around", list, "\n  " + good + " \t\n", true},
           {"wrapped at 64 columns", list, wrap(good, 64), true},
           {"wrapped at 76 columns", list, wrap(good, 76), true},
           {"list changed after signing", changed, good, false},
           {"63 bytes", list, security::Base64Std(raw.substr(0, 63)), false},
           {"65 bytes", list, security::Base64Std(raw + "x"), false},
           {"not Base64", list, "this is not a signature", false},
           {"URL alphabet", list, bad_char, false},
           {"padding missing", list, good.substr(0, good.size() - 2), false},
           {"padding inside", list, good.substr(0, 40) + "=" + good.substr(41), false},
           {"blank inside", list, good.substr(0, 40) + " " + good.substr(40), false},
           {"another key", list, other.Sign(list), false},
           {"empty", list, "", false},
       }) {
    SCOPED_TRACE(tc.name);
    // Each case runs twice: on the bare function, then through Fetch, which must turn every
    // refusal into the same ErrBadSignature.
    EXPECT_EQ(VerifySums(feed.key().Public(), tc.list, tc.sig), tc.ok);
    feed.Set("dl/1.0.34/SHA256SUMS", tc.list);
    feed.Set("dl/1.0.34/SHA256SUMS.sig", tc.sig);
    auto rel = c.Fetch(base::Context(), "1.0.34");
    if (tc.ok) {
      EXPECT_TRUE(rel) << rel.error().Message();
    } else {
      ASSERT_FALSE(rel);
      EXPECT_TRUE(base::Is(rel.error(), ErrBadSignature()));
      EXPECT_EQ(rel.error().Message(), "release signature is invalid");
    }
  }
  // A key one byte short is refused even with a matching list and a good signature.
  EXPECT_FALSE(VerifySums(feed.key().Public().substr(0, 31), list, good));
}

TEST(FeedTest, FetchErrors) {
  FakeFeed feed;
  feed.Publish("1.0.34", {{"a", "b"}});
  Client c = feed.MakeClient();

  // The steps build on each other: first the signature is missing, then it is too large, then the
  // list is too large and fails before the signature is requested.
  feed.Remove("dl/1.0.34/SHA256SUMS.sig");
  auto no_sig = c.Fetch(base::Context(), "1.0.34");
  ASSERT_FALSE(no_sig);
  EXPECT_EQ(no_sig.error().Message(), "signature: GET dl/1.0.34/SHA256SUMS.sig: HTTP 404");
  // A signature that could not be fetched must not be reported as one that is wrong.
  EXPECT_FALSE(base::Is(no_sig.error(), ErrBadSignature()));

  // One byte over the default limit of 4096; the list below is likewise one byte over 1 MiB.
  feed.Set("dl/1.0.34/SHA256SUMS.sig", std::string(4097, 'A'));
  auto big_sig = c.Fetch(base::Context(), "1.0.34");
  ASSERT_FALSE(big_sig);
  EXPECT_EQ(big_sig.error().Message(), "signature: GET dl/1.0.34/SHA256SUMS.sig: response too large");

  feed.Set("dl/1.0.34/SHA256SUMS", std::string((1 << 20) + 1, '\n'));
  auto big_list = c.Fetch(base::Context(), "1.0.34");
  ASSERT_FALSE(big_list);
  EXPECT_EQ(big_list.error().Message(), "GET dl/1.0.34/SHA256SUMS: response too large");

  // The unchanged count at the end shows that these versions are refused before anything is sent.
  // Unlike Latest, Fetch does not trim, so "1.0.34 " and "1.0.34\n" are invalid here.
  size_t before = feed.RequestCount();
  for (std::string bad :
       {"1.0/34", "1.0\\34", "../1.0.34", "1.0.34?x=1", "1.0.34#x", "1.0.34 ", "1.0.34\n", "x", "1.0.34-a%2fb"}) {
    SCOPED_TRACE(bad);
    auto r = c.Fetch(base::Context(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid version " + base::Quote(bad));
  }
  EXPECT_EQ(feed.RequestCount(), before);
}

TEST(FeedTest, ChecksumListRows) {
  const std::string a = Sha256Hex("a"), b = Sha256Hex("b");
  std::string upper = a;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::string list;
    std::map<std::string, std::string> want;
  };
  // A malformed row is skipped and reading goes on with the next, but an overlong line ends the
  // list, so the valid y row after it is lost. The longest line still read is 64 digits, 2 blanks
  // and a name of 65536 - 66 characters, 65536 in all. Digests come out in lower case, and blanks
  // within a name shrink to one space.
  for (const Case& tc : std::vector<Case>{
           {"two spaces", a + "  file.exe\n", {{"file.exe", a}}},
           {"CR before LF, star, upper case", upper + " *file.exe\r\n", {{"file.exe", a}}},
           {"no final line feed", a + "  x", {{"x", a}}},
           {"name with blanks joined by one space", a + "  my \t file\n", {{"my file", a}}},
           {"later line wins", a + "  x\n" + b + "  x\n", {{"x", b}}},
           {"63 digits", a.substr(1) + "  x\n" + b + "  y\n", {{"y", b}}},
           {"65 digits", a + "0  x\n", {}},
           {"not hex", std::string(64, 'g') + "  x\n", {}},
           {"single field", a + "\n" + b + "  y\n", {{"y", b}}},
           {"blank lines", "\n\n" + a + "  x\n\n", {{"x", a}}},
           {"line over 64 KiB ends the list",
            a + "  x\n" + std::string(65 * 1024, 'z') + "\n" + b + "  y\n",
            {{"x", a}}},
           {"line of exactly 64 KiB is read",
            a + "  " + std::string(64 * 1024 - 66, 'n') + "\n" + b + "  y\n",
            {{std::string(64 * 1024 - 66, 'n'), a}, {"y", b}}},
       }) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ParseSums(tc.list), tc.want);
  }
}

TEST(FeedTest, ListWithCarriageReturnsStarsAndUpperCaseVerifies) {
  FakeFeed feed;
  std::string digest = Sha256Hex("setup bytes");
  for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string list = digest + " *setup.exe\r\n";
  feed.Set("dl/1.0.34/SHA256SUMS", list);
  // The signature covers the list as published, with its upper case, star and CR. Normalising the
  // text before verifying it would break this test.
  feed.Set("dl/1.0.34/SHA256SUMS.sig", feed.key().Sign(list));
  feed.Set("dl/1.0.34/setup.exe", "setup bytes");
  Client c = feed.MakeClient();
  auto rel = c.Fetch(base::Context(), "1.0.34");
  ASSERT_TRUE(rel) << rel.error().Message();
  // Download compares against lower-case hex, so the parsed digest has to be lower case for the
  // file below to be accepted.
  EXPECT_EQ(rel->sums.at("setup.exe"), Sha256Hex("setup bytes"));
  testutil::TempDir dir;
  auto path = c.Download(base::Context(), *rel, "setup.exe", dir.Join("updates"));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(testutil::ReadFile(*path), "setup bytes");
}

TEST(FeedTest, DownloadProvesTheFile) {
  FakeFeed feed;
  // 307207 bytes, more than four 64 KiB buffers, so the copy loop needs at least five reads and
  // its last one is partial.
  const std::string setup(300 * 1024 + 7, 's');
  feed.Publish("1.0.34", {{"setup.exe", setup}, {"off.exe", "0123456789"}, {"long.exe", "0123456789"}});
  // Replaced after publishing, so the signed list keeps the digests of the first contents. One
  // file differs in its last byte at equal length, the other has one byte more.
  feed.Set("dl/1.0.34/off.exe", "012345678X");
  feed.Set("dl/1.0.34/long.exe", "0123456789+");
  Client c = feed.MakeClient();
  auto rel = c.Fetch(base::Context(), "1.0.34");
  ASSERT_TRUE(rel) << rel.error().Message();
  testutil::TempDir dir;
  const std::string folder = dir.Join("updates");

  auto path = c.Download(base::Context(), *rel, "setup.exe", folder);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, folder + "/setup.exe");
  EXPECT_EQ(testutil::ReadFile(*path), setup);
  EXPECT_EQ(FileMode(*path), 0750u);
  EXPECT_EQ(FileMode(folder), 0750u);
  auto seen = feed.Requests().back();
  EXPECT_EQ(seen.target, "/dl/1.0.34/setup.exe");
  // GetSmall sends this header for the feed's small texts; the file download does not.
  EXPECT_FALSE(seen.HasHeader("Cache-Control"));
  EXPECT_EQ(seen.Header("User-Agent"), "LuramServer/1.0.33 (linux; linux/amd64)");
  // A second download replaces the file.
  ASSERT_TRUE(c.Download(base::Context(), *rel, "setup.exe", folder));

  for (std::string name : {"off.exe", "long.exe"}) {
    SCOPED_TRACE(name);
    auto bad = c.Download(base::Context(), *rel, name, folder);
    ASSERT_FALSE(bad);
    // The error is found by identity although its message also carries the file's name.
    EXPECT_TRUE(base::Is(bad.error(), ErrChecksumMismatch()));
    EXPECT_EQ(bad.error().Message(), "downloaded file does not match its checksum: " + name);
  }
  // Longer than the limit: cut there, so it cannot match.
  Client small = c;
  small.limits.file_bytes = 9;
  auto cut = small.Download(base::Context(), *rel, "off.exe", folder);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), ErrChecksumMismatch()));
  // The failed downloads shared this folder with the good one, so neither a ".part" file nor a
  // refused target may remain.
  EXPECT_EQ(Names(folder), std::vector<std::string>{"setup.exe"});

  size_t before = feed.RequestCount();
  for (std::string name : {"missing.exe", "../setup.exe", "sub/setup.exe", "sub\\setup.exe", ""}) {
    SCOPED_TRACE(name);
    Release listed = *rel;
    // These names are given a row on purpose, so that their refusal comes from the separator and
    // not from a missing entry. "missing.exe" and the empty name stay unlisted.
    if (!name.empty() && name != "missing.exe") listed.sums[name] = Sha256Hex("x");
    auto r = c.Download(base::Context(), listed, name, folder);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNoChecksum()));
    EXPECT_EQ(r.error().Message(), "no checksum published for this file: " + name);
  }
  EXPECT_EQ(feed.RequestCount(), before);

  feed.Remove("dl/1.0.34/setup.exe");
  auto gone = c.Download(base::Context(), *rel, "setup.exe", dir.Join("other"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "GET setup.exe: HTTP 404");
  // The status is checked before the ".part" file is opened, so a 404 leaves no file behind.
  EXPECT_TRUE(Names(dir.Join("other")).empty());
}

TEST(FeedTest, BrokenTransfersLeaveNoPartFile) {
  FakeFeed feed;
  const std::string setup(256 * 1024, 'q');
  feed.Publish("1.0.34", {{"setup.exe", setup}});
  Client c = feed.MakeClient();
  auto rel = c.Fetch(base::Context(), "1.0.34");
  ASSERT_TRUE(rel) << rel.error().Message();
  testutil::TempDir dir;
  const std::string folder = dir.Join("updates");

  // The body stops half way on a connection that claimed more.
  feed.SetOverride([&](const SeenRequest& r) -> std::optional<Reply> {
    // Other paths fall through to the published files, so the override spoils the setup file
    // alone.
    if (r.target != "/dl/1.0.34/setup.exe") return std::nullopt;
    Reply reply;
    // Promises 262144 bytes while the stream below writes 1000 and stops.
    reply.headers = {{"Content-Length", std::to_string(setup.size())}};
    reply.stream = [&](const testutil::BodyWriter& w) { w(std::string_view(setup).substr(0, 1000)); };
    return reply;
  });
  auto cut = c.Download(base::Context(), *rel, "setup.exe", folder);
  ASSERT_FALSE(cut);
  // A short body has to be reported as a failed transfer; a mismatch would mean that the cut was
  // taken for the end of the file.
  EXPECT_FALSE(base::Is(cut.error(), ErrChecksumMismatch())) << cut.error().Message();
  EXPECT_TRUE(Names(folder).empty());

  // The caller's context ends during the body.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  feed.SetOverride([&](const SeenRequest& r) -> std::optional<Reply> {
    if (r.target != "/dl/1.0.34/setup.exe") return std::nullopt;
    Reply reply;
    reply.stream = [&](const testutil::BodyWriter& w) {
      w("first part");
      // Called from the server's side once the first bytes are written, so the context ends while
      // the download is under way.
      cancel();
      // Keeps the body going so that it does not finish before the cancellation is noticed. It
      // stops when a write reports failure, or after 100 rounds of 5 ms.
      for (int i = 0; i < 100 && w(std::string(1024, 'x')); ++i) std::this_thread::sleep_for(5ms);
    };
    return reply;
  });
  auto canceled = c.Download(ctx, *rel, "setup.exe", folder);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Names(folder).empty());

  // A redirect from the https feed to plain http is not followed.
  testutil::HTTPServer plain([&](const SeenRequest&) { return testutil::TextReply(200, "OK", setup); });
  feed.SetOverride([&](const SeenRequest& r) -> std::optional<Reply> {
    if (r.target != "/dl/1.0.34/setup.exe") return std::nullopt;
    return testutil::RedirectReply(302, plain.URL("/setup.exe"));
  });
  auto down = c.Download(base::Context(), *rel, "setup.exe", folder);
  ASSERT_FALSE(down);
  const auto* t = base::As<httpx::TransportError>(down.error());
  ASSERT_NE(t, nullptr) << down.error().Message();
  EXPECT_EQ(t->kind, httpx::FailureKind::kRefusedScheme);
  // The refusal must come before the hop: the plain server would have sent the correct bytes, yet
  // it sees no request.
  EXPECT_TRUE(plain.Requests().empty());
  EXPECT_TRUE(Names(folder).empty());

  // Redirects within https are followed, five at most.
  feed.SetOverride([&](const SeenRequest& r) -> std::optional<Reply> {
    if (r.target.rfind("/r", 0) == 0) {
      // The first target is "/r5/dl/latest/VERSION", from which stoi reads 5 and stops at the
      // slash. Each answer then points to the next lower number until "/r0" gives the version, so
      // the starting number is the count of redirects.
      int n = std::stoi(r.target.substr(2));
      if (n == 0) return testutil::TextReply(200, "OK", "1.0.34\n");
      return testutil::RedirectReply(302, "/r" + std::to_string(n - 1));
    }
    return std::nullopt;
  });
  // Five redirects are the most FeedHTTPOptions allows, so starting at 5 succeeds and starting at
  // 6 fails.
  for (int n : {5, 6}) {
    SCOPED_TRACE(n);
    Client redirected = c;
    redirected.base = feed.Base() + "/r" + std::to_string(n);
    auto got = redirected.Latest(base::Context());
    EXPECT_EQ(static_cast<bool>(got), n == 5) << (got ? *got : got.error().Message());
  }
}

TEST(FeedTest, BaseAndKey) {
  {
    testutil::ScopedEnv env("LURAM_UPDATE_BASE", " https://feed.example.com/luram// ");
    EXPECT_EQ(BaseURL(), "https://feed.example.com/luram");
  }
  {
    // Blanks alone count as not set and lead to the built-in base.
    testutil::ScopedEnv env("LURAM_UPDATE_BASE", "  ");
    EXPECT_EQ(BaseURL(), BuiltinBaseURL());
  }
  // The search starts at the last character, so it finds only a trailing slash.
  EXPECT_EQ(BuiltinBaseURL().find('/', BuiltinBaseURL().size() - 1), std::string::npos);
  EXPECT_EQ(PublicKey().size(), 32u);
  EXPECT_FALSE(DownloadPage().empty());
  EXPECT_EQ(DownloadPage().find("://"), std::string::npos);

  auto good = DecodePublicKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 32u);
  // In order: empty text, one byte too few, one byte too many, text outside the alphabet, and the
  // good key with a character of the URL-safe alphabet.
  for (std::string bad :
       {"", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA",
        "not base64 at all!!", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo="}) {
    SCOPED_TRACE(bad);
    auto r = DecodePublicKey(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "update: invalid embedded public key");
  }
}

TEST(FeedTest, TestKeyBuildTrustsItsBuildTreeKey) {
  // With a real release key embedded there is no matching private key to sign with, so the test
  // does not apply.
  if (!TrustsTestKey()) GTEST_SKIP() << "this build embeds a release key";
  std::string file = LURAM_TEST_RELEASE_KEY_FILE;
  // The private key file may be read and written by its owner only.
  EXPECT_EQ(FileMode(file), 0600u);
  auto key = TestKey::FromFile(file);
  ASSERT_TRUE(key) << file;
  // Ties the two halves together: the key embedded in the program is the public part of the file's
  // private key, and a signature made with the file verifies under it.
  EXPECT_EQ(key->Public(), PublicKey());
  EXPECT_TRUE(VerifySums(PublicKey(), "list", key->Sign("list")));
}

}  // namespace
}  // namespace luram::update
