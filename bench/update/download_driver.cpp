// download_driver serve DIR SIZE_MB: a TLS feed on loopback whose version
//   1.0.34 lists "big.bin", SIZE_MB MiB streamed in 64 KiB blocks that are
//   made as they are sent; writes DIR/port, DIR/ca.pem, DIR/key and serves
//   until SIGTERM or SIGINT.
// download_driver download DIR: fetches and verifies the list, then
//   downloads big.bin into DIR/client; prints "bytes seconds peak_kb
//   base_kb" (peak resident memory, and the resident size before the
//   download).
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <openssl/evp.h>

#include "internal/base/context.h"
#include "internal/security/tokens.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/test_ca.h"
#include "internal/update/fake_feed_test.h"
#include "internal/update/feed.h"

namespace {

using namespace luram;

constexpr size_t kBlock = 64 * 1024;

// Block i of the file: a fixed random block with i in its first bytes.
struct Content {
  // The random block is drawn once per Content, so two objects hold different bytes. The digest
  // and the streamed body must therefore come from the same one.
  explicit Content(uint64_t blocks) : blocks(blocks), block(security::RandomBytes(kBlock)) {}
  // Copies the whole block, then overwrites its first eight bytes with i in the machine's byte
  // order. The same i gives the same bytes on every call, while different blocks differ. A caller
  // that passes the same string again reuses its memory.
  void Fill(uint64_t i, std::string* out) const {
    *out = block;
    std::memcpy(out->data(), &i, sizeof i);
  }
  uint64_t blocks;
  std::string block;
};

// The temporary stream is closed at the end of the statement, so the text has been handed to the
// system before the call returns. The rename of the port file in Serve relies on that.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Finds the VmRSS line of the Linux status file. stol skips the blanks before the number and stops
// at the unit, so a line holding 5120 kB gives 5120. Without such a line the result is 0.
long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int Serve(const std::string& dir, uint64_t size_mb) {
  // One MiB is 16 blocks, so a SIZE_MB of 100 makes 1600 blocks.
  Content content(size_mb * 1024 * 1024 / kBlock);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::string piece;
  // The digest has to be in the list before a client can ask for the file, so every block is made
  // once here and again for each download. Only one block is held at a time, whatever the size.
  for (uint64_t i = 0; i < content.blocks; ++i) {
    content.Fill(i, &piece);
    EVP_DigestUpdate(sha, piece.data(), piece.size());
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha, d, &len);
  EVP_MD_CTX_free(sha);
  std::string hex;
  for (unsigned int k = 0; k < len; ++k) hex += fmt::format("{:02x}", d[k]);
  update::TestKey key;
  // This is the layout of sha256sum: hex digest, two spaces, file name. The signature covers these
  // exact bytes, newline included, so the handler must serve the list unchanged.
  const std::string list = hex + "  big.bin\n";
  const std::string sig = key.Sign(list);

  testutil::TestCA ca;
  auto issued = ca.IssueServer();
  testutil::HTTPServerOptions opts;
  opts.tls = std::make_pair(issued.cert_pem, issued.key_pem);
  testutil::HTTPServer server(
      [&](const testutil::SeenRequest& r) {
        if (r.target == "/dl/1.0.34/SHA256SUMS") return testutil::TextReply(200, "OK", list);
        if (r.target == "/dl/1.0.34/SHA256SUMS.sig") return testutil::TextReply(200, "OK", sig);
        if (r.target != "/dl/1.0.34/big.bin") return testutil::TextReply(404, "Not Found");
        testutil::Reply reply;
        reply.headers = {{"Content-Length", std::to_string(content.blocks * kBlock)}};
        // The body writer refers to content, a local of Serve, which outlives the handler call. It
        // stops at the first block that is not accepted.
        reply.stream = [&](const testutil::BodyWriter& w) {
          std::string block;
          for (uint64_t i = 0; i < content.blocks; ++i) {
            content.Fill(i, &block);
            if (!w(block)) return;
          }
        };
        return reply;
      },
      opts);
  WriteText(dir + "/ca.pem", ca.cert_pem());
  WriteText(dir + "/key", security::Base64Std(key.Public()));
  // The port is written last and under a temporary name. The rename is atomic, so whoever waits
  // for the port file never reads half a number and finds the certificate and key already written.
  WriteText(dir + "/port.tmp", std::to_string(server.port()));
  std::rename((dir + "/port.tmp").c_str(), (dir + "/port").c_str());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig_no = 0;
  sigwait(&set, &sig_no);
  return 0;
}

int Download(const std::string& dir) {
  httpx::ClientOptions opts = update::FeedHTTPOptions();
  opts.ca_pem = ReadText(dir + "/ca.pem");
  update::Client c = update::NewClient("1.0.33", "linux", opts);
  c.base = "https://127.0.0.1:" + ReadText(dir + "/port");
  auto key = update::DecodePublicKey(ReadText(dir + "/key"));
  if (!key) return 2;
  c.public_key = *key;
  auto rel = c.Fetch(base::Context(), "1.0.34");
  if (!rel) {
    std::fprintf(stderr, "fetch: %s\n", rel.error().Message().c_str());
    return 1;
  }
  // Taken after the fetch, so memory already used for TLS and the list counts towards the base and
  // not the download.
  long base_kb = RSSKiB();
  auto start = std::chrono::steady_clock::now();
  auto path = c.Download(base::Context(), *rel, "big.bin", dir + "/client");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!path) {
    std::fprintf(stderr, "download: %s\n", path.error().Message().c_str());
    return 1;
  }
  // On Linux ru_maxrss is in KiB, the same unit as RSSKiB. It is the peak of the whole process
  // life, so it includes the time before the download.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Opening at the end makes tellg the size of the file.
  std::ifstream f(*path, std::ios::ate | std::ios::binary);
  std::printf("%lld %.3f %ld %ld\n", static_cast<long long>(f.tellg()), secs, u.ru_maxrss, base_kb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "serve") return Serve(argv[2], std::stoull(argv[3]));
  if (argc >= 3 && std::string(argv[1]) == "download") return Download(argv[2]);
  std::fprintf(stderr, "usage: download_driver serve DIR SIZE_MB | download DIR\n");
  return 2;
}
