/*
 * Calls the page functions directly, on a writer that records status, headers and body and on a
 * request that carries little more than a method. Tables of inputs and expected results cover path
 * cleaning and content types. ServeAsset then gets uncleaned paths, and its answers are compared
 * with what FindFile returns for the expected name. The last test checks the embedded tree itself,
 * from which those expected files come.
 */
#include "webui/serve.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "webui/tree.h"

namespace luram::webui {
namespace {

// What a handler wrote, without a transport: the tunnel serves these
// functions too, with paths the HTTP router never cleaned.
class RecordingPageWriter : public httpx::ResponseWriter {
 public:
  httpx::Headers& header() override { return headers; }
  // The first status stays, as on a connection where the status line has already gone out.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error Write(std::string_view data) override {
    // A body written with no status before it implies 200.
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  httpx::Headers headers;
  // 0 means that no answer has been started.
  int status = 0;
  std::string body;
};

// A request without a transport. The target is fixed at "/" because ServeAsset takes its path as
// an argument and reads only the method from the request.
class PageRequest : public httpx::ServerRequest {
  // Static because it runs to build the base class's argument, before the object exists.
  static Init MakeInit(std::string method) {
    Init init;
    init.method = std::move(method);
    init.target = "/";
    return init;
  }

 public:
  explicit PageRequest(std::string method) : ServerRequest(MakeInit(std::move(method))) {}

 protected:
  // Zero bytes at once: these requests have no body.
  base::Result<size_t> ReadBodyRaw(char*, size_t) override { return 0; }
};

TEST(PageCleanPath, CollapsesResolvesAndStopsAtTheRoot) {
  // "/a/b/../../../c" climbs one step more than it has and still lands on "/c". Only "." and ".."
  // as whole elements are special, so "/..." and "/..a/b" stay as they are, and a backslash is an
  // ordinary character. The empty path has to give "/", since ServeAsset cuts off the first
  // character unchecked.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../../etc", "/etc"},
      {"/a/../app.js", "/app.js"},
      {"/a//b///c", "/a/b/c"},
      {"/a/b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../../..", "/"},
      {"/a/b/../../../c", "/c"},
      {"/.hidden", "/.hidden"},
      {"/...", "/..."},
      {"/..a/b", "/..a/b"},
      {"/a\\..\\b", "/a\\..\\b"},
      {"relative/x", "/relative/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PageContentType, ByTheLastExtensionOfTheLastElement) {
  // The last rows have no match in the table: "dir.js/file" has its dot in the folder, "trailing."
  // yields a bare ".", and "app.JS" differs in case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"x.mjs", "text/javascript; charset=utf-8"},
      {"i18n/en.json", "application/json; charset=utf-8"},
      {"fonts/inter-latin.woff2", "font/woff2"},
      {"style.css", "text/css; charset=utf-8"},
      {"img/logo.png", "image/png"},
      {"fonts/LICENSE-Inter-OFL.txt", "text/plain; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"img/a.svg", "image/svg+xml"},
      {"archive.tar.gz", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"app.JS", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ContentType(path), want) << path;
}

TEST(PageSecurityHeaders, ReplaceEarlierValuesAndNameTheSources) {
  RecordingPageWriter w;
  // Two values under one name, because a browser enforces every policy it receives: a leftover one
  // would still restrict the page.
  w.headers.Add("Content-Security-Policy", "default-src *");
  w.headers.Add("Content-Security-Policy", "script-src *");
  w.headers.Add("Referrer-Policy", "unsafe-url");
  SecurityHeaders(w, "'self' wss://relay.example");
  int policies = 0;
  // Counts entries, each match adding 1, since Get returns a single value and could not show a
  // second.
  for (const auto& [k, v] : w.headers.All()) policies += k == "Content-Security-Policy";
  EXPECT_EQ(policies, 1);
  // Compared as a whole, which also checks the joints where the sources meet the fixed text on
  // either side.
  EXPECT_EQ(w.headers.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: https: "
            "http:; media-src 'self' blob:; connect-src 'self' wss://relay.example; worker-src 'self' "
            "blob:; frame-ancestors 'self'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(w.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
}

// Paths as a caller might hand them over, uncleaned: each gives the plain
// 404 or the file its cleaned form names, never a file outside the tree and
// never the document.
TEST(PageServeAsset, UncleanedPathsGiveTheNamedFileOrThePlain404) {
  struct Case {
    // An owning string with its own length, so that rows can hold a NUL byte and the
    // 8192-character names can be built in place.
    std::string rel;
    std::string_view file;  // "" for the 404
  };
  // "%2e%2e" is not decoded and remains an ordinary folder name that the tree lacks. "i18n" and
  // "fonts" are only prefixes of file names, so they are not found. The NUL rows show that a name
  // is compared over its full length and not cut to "app.js". 8192 slashes collapse to one, which
  // leaves "app.js".
  const Case cases[] = {
      {"app.js", "app.js"},
      {"a/../app.js", "app.js"},
      {"//app.js", "app.js"},
      {"app.js/", "app.js"},
      {"./i18n//en.json", "i18n/en.json"},
      {"../../app.js", "app.js"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"/", ""},
      {"../../etc/passwd", ""},
      {"%2e%2e/app.js", ""},
      {"index.html", ""},
      {"./index.html", ""},
      {"i18n/../index.html", ""},
      {".hidden", ""},
      {"fonts/.x", ""},
      {"i18n", ""},
      {"i18n/", ""},
      {"fonts", ""},
      {"app.js\\", ""},
      {"i18n\\en.json", ""},
      {std::string("app.js\0", 7), ""},
      {std::string("i18n/\0en.json", 13), ""},
      {std::string(8192, 'a'), ""},
      {std::string(8192, '/') + "app.js", "app.js"},
  };
  for (const auto& c : cases) {
    // Long names are cut to 16 characters to keep a failure message readable.
    SCOPED_TRACE(c.rel.size() > 64 ? c.rel.substr(0, 16) + "..." : c.rel);
    RecordingPageWriter w;
    PageRequest r("GET");
    ServeAsset(w, r, c.rel, "");
    if (c.file.empty()) {
      EXPECT_EQ(w.status, 404);
      EXPECT_EQ(w.body, "404 page not found\n");
      // Exactly the two headers checked below: a refusal made after SecurityHeaders or the
      // Cache-Control line would leave more.
      EXPECT_EQ(w.headers.All().size(), 2u);
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    } else {
      const File* f = FindFile(c.file);
      // Stops the test here, as the lines below read through f.
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, f->bytes);
      EXPECT_EQ(w.headers.Get("Content-Type"), ContentType(c.file));
    }
  }
}

TEST(PageServeAsset, HeadTellsTheLengthAndWritesNoBody) {
  RecordingPageWriter get, head;
  PageRequest g("GET"), h("HEAD");
  ServeAsset(get, g, "app.js", "");
  ServeAsset(head, h, "app.js", "");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The whole header list has to match, so a header set for GET alone would fail too.
  EXPECT_EQ(head.headers.All(), get.headers.All());
  // The length comes from the GET body, because HEAD leaves nothing to measure.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(get.body.size()));
}

TEST(PageTree, IsSortedAndHoldsThePageAndItsVendoredFiles) {
  auto tree = Tree();
  // Strictly less, so a duplicate path fails as well as a misplaced one. Starting at 1 keeps i - 1
  // in range and skips an empty tree.
  for (size_t i = 1; i < tree.size(); ++i) EXPECT_LT(tree[i - 1].path, tree[i].path);
  // Names that have to be present; the tree may hold others without failing here.
  for (std::string_view path : {"index.html",
                                "app.js",
                                "i18n.js",
                                "ui.js",
                                "style.css",
                                "i18n/en.json",
                                "i18n/zh-Hant.json",
                                "vendor/mpegts.min.js",
                                "vendor/LICENSE-mpegts.txt",
                                "fonts/inter-latin.woff2",
                                "fonts/inter-latin-ext.woff2",
                                "fonts/sora-latin.woff2",
                                "fonts/sora-latin-ext.woff2",
                                "fonts/LICENSE-Inter-OFL.txt",
                                "fonts/LICENSE-Sora-OFL.txt",
                                "img/favicon.png",
                                "img/logo.png",
                                "img/apple-touch-icon.png",
                                "tunnel.js",
                                "srp.js",
                                "download.js",
                                "sw.js",
                                "player.js",
                                "vendor/noble-hashes/sha2.js",
                                "vendor/noble-hashes/_md.js",
                                "vendor/noble-hashes/_u64.js",
                                "vendor/noble-hashes/utils.js",
                                "vendor/noble-hashes/hmac.js",
                                "vendor/noble-hashes/pbkdf2.js",
                                "vendor/noble-hashes/hkdf.js",
                                "vendor/noble-hashes/LICENSE.txt",
                                "vendor/noble-ciphers/aes.js",
                                "vendor/noble-ciphers/_polyval.js",
                                "vendor/noble-ciphers/utils.js",
                                "vendor/noble-ciphers/LICENSE.txt"}) {
    const File* f = FindFile(path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_FALSE(f->bytes.empty()) << path;
  }
  // Only exact file names are found: not a folder, not the empty name, and not one that sorts
  // after every path listed above.
  EXPECT_EQ(FindFile("i18n"), nullptr);
  EXPECT_EQ(FindFile(""), nullptr);
  EXPECT_EQ(FindFile("zzz"), nullptr);
  // The woff2 signature: the fonts went in as bytes, not as text.
  EXPECT_TRUE(FindFile("fonts/inter-latin.woff2")->bytes.starts_with("wOF2"));
  // This signature holds a byte outside ASCII, a CR LF pair and a lone LF, so a newline or text
  // conversion would show here.
  EXPECT_TRUE(FindFile("img/logo.png")->bytes.starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace luram::webui
