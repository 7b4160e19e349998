// The page as a browser gets it: the test server's routes on the program's
// own HTTP server, asked over real sockets.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/netx/tcp.h"
#include "internal/testutil/serving.h"
#include "tests/page_routes.h"
#include "webui/serve.h"
#include "webui/tree.h"

namespace luram::pagetest {
namespace {

namespace fs = std::filesystem;

// Compared as one string, so the order of the directives and the spacing between them count as
// well.
constexpr std::string_view kPageCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: https: http:; "
    "media-src 'self' blob:; connect-src 'self' ws: wss:; worker-src 'self' blob:; frame-ancestors "
    "'self'; base-uri 'none'; form-action 'none'";

// One reply as it came off the wire.
struct WireReply {
  // Leaving out Date, which changes with time, is what lets two replies be compared as whole
  // strings.
  std::string raw;  // every byte, the Date field taken out
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // The name must match in case as well. A missing field and an empty one both give "", which the
  // tests use to check that a field is absent.
  std::string Field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (k == name) return v;
    }
    return "";
  }
  // The names keep their order on the wire, so a comparison with a list also fixes that order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
};

// Sends one request on a fresh connection that the server closes after the
// reply, and splits what came back.
WireReply Exchange(int port, std::string_view method, std::string_view target, std::string_view extra_fields = "") {
  WireReply out;
  auto conn = netx::DialTCP(base::Context(), "127.0.0.1", port);
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    return out;
  }
  // "Connection: close" makes the end of the stream the end of the reply, so the reader needs no
  // Content-Length. Each extra field must bring its own CRLF; the last one added here closes the
  // header block.
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra_fields) + "\r\n";
  EXPECT_FALSE((*conn)->Write(req));
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::string got;
  char buf[16384];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    // The end of the stream, an error and the 10 s deadline, which is set once for the whole
    // reply, all stop the loop; whatever came so far is then parsed.
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no header block in " << got.substr(0, 200);
    return out;
  }
  out.body = got.substr(end + 4);
  std::istringstream head(got.substr(0, end));
  std::string line;
  std::getline(head, line);
  out.raw = line + "\n";
  // In "HTTP/1.1 200 OK" the version and its space take positions 0 to 8, so the three digits of
  // the code start at 9.
  out.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Skips the colon and the one space after it: in "Content-Length: 19" the colon is at 14 and
    // the value starts at 16.
    std::string name = line.substr(0, colon), value = line.substr(colon + 2);
    if (name == "Date") continue;
    out.fields.emplace_back(name, value);
    out.raw += line + "\n";
  }
  out.raw += "\n" + out.body;
  return out;
}

class PageServer : public ::testing::Test {
 protected:
  // Must stay above serving_, whose initialiser takes the handler from it; members are also
  // destroyed in reverse order, so the router outlives the server.
  httpx::Router router_ = PageRouter();
  testutil::ServingHTTP serving_{router_.AsHandler()};
  int port() { return serving_.port(); }
};

TEST_F(PageServer, IndexCarriesTheSecurityHeadersAndIsNeverStored) {
  for (std::string_view method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    WireReply r = Exchange(port(), method, "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Field("Content-Security-Policy"), kPageCSP);
    EXPECT_EQ(r.Field("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Field("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    EXPECT_EQ(r.Field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Field("Cache-Control"), "no-store");
    std::string_view index = webui::FindFile("index.html")->bytes;
    EXPECT_EQ(r.Field("Content-Length"), std::to_string(index.size()));
    // A HEAD reply has no body, yet its Content-Length above still gives the size of the index.
    EXPECT_EQ(r.body, method == "GET" ? index : "");
  }
}

TEST_F(PageServer, FilesCarryTheirTypeAndCaching) {
  struct Case {
    std::string_view target;
    std::string_view file;
    std::string_view type;
    std::string_view cache;
  };
  // The last rows reach a file by an indirect path: "a/.." cancels out, repeated and trailing
  // slashes are dropped, and %61 is the letter a. The body is checked against the plain file name,
  // so each spelling must lead to the same bytes.
  const Case cases[] = {
      {"/web/app.js", "app.js", "text/javascript; charset=utf-8", "public, max-age=300"},
      {"/web/sw.js", "sw.js", "text/javascript; charset=utf-8", "no-cache"},
      {"/web/i18n/en.json", "i18n/en.json", "application/json; charset=utf-8", "public, max-age=300"},
      {"/web/fonts/inter-latin.woff2", "fonts/inter-latin.woff2", "font/woff2", "public, max-age=300"},
      {"/web/style.css", "style.css", "text/css; charset=utf-8", "public, max-age=300"},
      {"/web/img/logo.png", "img/logo.png", "image/png", "public, max-age=300"},
      {"/web/vendor/LICENSE-mpegts.txt", "vendor/LICENSE-mpegts.txt", "text/plain; charset=utf-8",
       "public, max-age=300"},
      {"/web/a/../app.js", "app.js", "text/javascript; charset=utf-8", "public, max-age=300"},
      {"/web//vendor///mpegts.min.js", "vendor/mpegts.min.js", "text/javascript; charset=utf-8", "public, max-age=300"},
      {"/web/app.js/", "app.js", "text/javascript; charset=utf-8", "public, max-age=300"},
      {"/web/%61pp.js", "app.js", "text/javascript; charset=utf-8", "public, max-age=300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    WireReply r = Exchange(port(), "GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, webui::FindFile(c.file)->bytes);
    EXPECT_EQ(r.Field("Content-Type"), c.type);
    EXPECT_EQ(r.Field("Cache-Control"), c.cache);
    EXPECT_EQ(r.Field("Content-Security-Policy"), kPageCSP);
    EXPECT_EQ(r.Field("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Field("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    // By default a service worker controls only paths below its own folder, here /web/. This
    // header lets sw.js take in the whole site, and no other file may carry it.
    EXPECT_EQ(r.Field("Service-Worker-Allowed"), c.file == "sw.js" ? "/" : "");
  }
}

// Whether the router refuses a path or the page's own checks do, the
// browser sees the same bare reply.
TEST_F(PageServer, EveryRefusalIsTheRoutersPlain404ByteForByte) {
  // The reply to a path without a route is the model; each refusal below must equal its raw text,
  // field order included.
  WireReply router_404 = Exchange(port(), "GET", "/no/such/route");
  ASSERT_EQ(router_404.status, 404);
  EXPECT_EQ(router_404.Names(),
            (std::vector<std::string>{"Content-Type", "X-Content-Type-Options", "Content-Length", "Connection"}));
  EXPECT_EQ(router_404.Field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(router_404.body, "404 page not found\n");
  // The index is in the file tree but may be had only as "/", so its /web/ spellings are refused
  // too. The others are folders, dot names, climbs out of the root, also written with %2e and %2f,
  // backslashes as %5c, a trailing space as %20, a very long name and paths outside /web/.
  const std::string targets[] = {"/web/index.html",
                                 "/web/",
                                 "/web/.",
                                 "/web/.hidden",
                                 "/web/i18n",
                                 "/web/i18n/",
                                 "/web/../../etc",
                                 "/web/%2e%2e/%2e%2e/etc/passwd",
                                 "/web/..%2f..%2fetc",
                                 "/web/fonts/.x",
                                 "/web/a%5cb",
                                 "/web/i18n%5cen.json",
                                 "/web/app.js%20",
                                 "/web/" + std::string(8192, 'a'),
                                 "/web/./index.html",
                                 "/web/img/../index.html",
                                 "/web",
                                 "/index.html",
                                 "/app.js"};
  for (const auto& target : targets) {
    // Cut to 64 characters so that the name of 8192 letters doesn't flood a failure message.
    SCOPED_TRACE(target.substr(0, 64));
    EXPECT_EQ(Exchange(port(), "GET", target).raw, router_404.raw);
  }
  // A NUL never reaches the page's code: the server refuses the target.
  WireReply nul = Exchange(port(), "GET", "/web/app.js%00");
  EXPECT_EQ(nul.status, 400);
  EXPECT_NE(nul.body, webui::FindFile("app.js")->bytes);
}

TEST_F(PageServer, HeadGivesTheSameFieldsWithoutTheBody) {
  for (std::string_view target : {"/web/app.js", "/web/sw.js", "/web/fonts/sora-latin.woff2"}) {
    SCOPED_TRACE(target);
    WireReply get = Exchange(port(), "GET", target);
    WireReply head = Exchange(port(), "HEAD", target);
    EXPECT_EQ(head.status, 200);
    // The fields can be compared whole because Exchange has already dropped Date, which might
    // differ between the two requests.
    EXPECT_EQ(head.fields, get.fields);
    EXPECT_EQ(head.Field("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(PageServer, RangesAndConditionsAreIgnored) {
  std::string_view js = webui::FindFile("vendor/mpegts.min.js")->bytes;
  // A server that honoured these could answer 206 with a part, or 304 without a body; here each
  // must bring 200 and the whole file. Every entry ends its own lines with CRLF, as Exchange
  // requires.
  for (std::string_view fields :
       {"Range: bytes=0-9\r\n", "Range: bytes=-5\r\n", "If-None-Match: *\r\n",
        "If-Modified-Since: Wed, 21 Oct 2099 07:28:00 GMT\r\n", "If-Range: x\r\nRange: bytes=5-\r\n"}) {
    SCOPED_TRACE(fields);
    WireReply r = Exchange(port(), "GET", "/web/vendor/mpegts.min.js", fields);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, js);
    EXPECT_EQ(r.Field("Content-Range"), "");
  }
}

// The files come from the program, not from the folder they were staged in:
// with that folder moved away, each is still served, byte for byte.
TEST_F(PageServer, ServesEveryStagedFileWithTheStagingFolderGone) {
  const fs::path stage = LURAM_WEBUI_STAGE;
  const fs::path away = stage.string() + ".away";
  // A folder left behind by an interrupted run would make the rename fail, as a directory can't
  // replace one that isn't empty.
  fs::remove_all(away);
  fs::rename(stage, away);
  // Puts the folder back however the test ends, also when the ASSERT below returns early. The
  // error_code overload keeps the destructor from throwing.
  struct PutBack {
    fs::path from, to;
    ~PutBack() {
      std::error_code ec;
      fs::rename(from, to, ec);
    }
  } put_back{away, stage};
  ASSERT_FALSE(fs::exists(stage));
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(away)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The path below the moved folder, with forward slashes, is also the path in the URL:
    // i18n/en.json is asked for as /web/i18n/en.json.
    std::string rel = fs::relative(entry.path(), away).generic_string();
    SCOPED_TRACE(rel);
    std::ifstream in(entry.path(), std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The index has no /web/ address, so it is fetched from the root.
    WireReply r = Exchange(port(), "GET", rel == "index.html" ? "/" : "/web/" + rel);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Field("Content-Type"), webui::ContentType(rel));
  }
  // The loop finds staged files that the program lacks; the equal count also finds files in the
  // program that were never staged.
  EXPECT_EQ(files, webui::Tree().size());
  // Without a lower bound, an empty folder and an empty tree would agree at 0 and the test would
  // pass having checked nothing.
  EXPECT_GE(files, 40u);
}

}  // namespace
}  // namespace luram::pagetest
