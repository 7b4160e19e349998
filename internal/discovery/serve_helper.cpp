// A small program for the end-to-end test:
//   serve UDP-PORT NAME STATUS-FILE  runs a discovery Service with a fixed
//       description named NAME, on one-second ticks, until SIGTERM; SIGUSR1
//       opens the pairing window; the status is rewritten to STATUS-FILE
//       every 100 ms.
//   probe HOST:PORT  prints what a UDP probe gets back ("none": nothing).
//   query HOST:PORT NAME A|TXT  asks HOST directly (one legacy unicast DNS
//       question) and prints the answer's addresses or TXT strings in wire
//       order, joined by "|", or "none".
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "internal/discovery/discovery.h"

using namespace luram;

namespace {

// Skips a possibly compressed name; false when it runs past the end.
bool SkipName(const std::string& m, size_t* pos) {
  // Each pass steps over one length byte and its label: "nas.local" takes 4, then 6, then 1 for
  // the closing zero, 11 bytes in all.
  while (*pos < m.size()) {
    auto len = static_cast<uint8_t>(m[*pos]);
    if (len == 0) {
      ++*pos;
      return true;
    }
    // A pointer takes two bytes and ends the name. It is not followed, so a pointer loop cannot
    // trap this function.
    if ((len & 0xc0) == 0xc0) {
      *pos += 2;
      return *pos <= m.size();
    }
    *pos += 1 + len;
  }
  return false;
}

// Returns the exit status: 0 when something was found, 1 when nothing was, 2 when the address has
// no colon.
int Query(const std::string& address, const std::string& name, const std::string& type) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 2;
  uint16_t qtype = type == "TXT" ? 16 : 1;
  // The 12-byte header: id 0x1234, no flags, one question. The explicit length keeps the zero
  // bytes.
  std::string q("\x12\x34\0\0\0\x01\0\0\0\0\0\0", 12);
  size_t start = 0;
  // Turns "nas.local" into 3 "nas" 5 "local". A trailing dot adds no empty label, because start
  // has then reached the end.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  // The zero byte closes the name; type and class (1, Internet) follow with the high byte first.
  q += '\0';
  q += static_cast<char>(qtype >> 8);
  q += static_cast<char>(qtype & 0xff);
  q += std::string("\0\x01", 2);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  // Takes a numeric IPv4 address only; host names are not looked up.
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[9000];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  // A timeout gives n = -1 and so an empty message, which fails the header check below and prints
  // "none".
  std::string m(buf, n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string> found;
  if (m.size() >= 12) {
    int questions = (static_cast<uint8_t>(m[4]) << 8) | static_cast<uint8_t>(m[5]);
    int answers = (static_cast<uint8_t>(m[6]) << 8) | static_cast<uint8_t>(m[7]);
    size_t pos = 12;
    bool ok = true;
    // After its name, each question has 4 more bytes, type and class.
    for (int i = 0; i < questions && ok; ++i) ok = SkipName(m, &pos) && (pos += 4) <= m.size();
    for (int i = 0; i < answers && ok; ++i) {
      // Ten fixed bytes follow the name: type 2, class 2, TTL 4, data length 2. That puts the
      // length at offset 8.
      ok = SkipName(m, &pos) && pos + 10 <= m.size();
      if (!ok) break;
      int rtype = (static_cast<uint8_t>(m[pos]) << 8) | static_cast<uint8_t>(m[pos + 1]);
      size_t len = (static_cast<uint8_t>(m[pos + 8]) << 8) | static_cast<uint8_t>(m[pos + 9]);
      pos += 10;
      // Data that runs past the message stops the loop, but what was found before it is still
      // printed.
      if (pos + len > m.size()) break;
      if (rtype == 1 && len == 4) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, m.data() + pos, text, sizeof text);
        found.emplace_back(text);
      } else if (rtype == 16) {
        // TXT data is a row of strings, each behind its length byte: "pair=1" is stored as 6 and
        // six characters, so p moves by 7.
        for (size_t p = pos; p < pos + len;) {
          size_t l = static_cast<uint8_t>(m[p]);
          found.push_back(m.substr(p + 1, l));
          p += 1 + l;
        }
      }
      pos += len;
    }
  }
  std::string out;
  for (const auto& f : found) out += (out.empty() ? "" : "|") + f;
  std::printf("%s\n", found.empty() ? "none" : out.c_str());
  return found.empty() ? 1 : 0;
}

int Serve(int udp_port, const std::string& name, const std::string& status_file) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  // Threads inherit this mask. In a thread without it, SIGUSR1 would take its default action and
  // end the process instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  std::mutex mu;
  discovery::Info info;
  info.sid = "a1b2c3d4e5f6";
  info.name = name;
  info.fp = "0123456789abcdef";
  info.port = 47820;
  info.platform = "linux";
  discovery::Config cfg;
  // Captures mu and info by reference; both are declared before svc and so outlive it.
  cfg.info = [&] {
    std::scoped_lock lock(mu);
    return info;
  };
  cfg.udp_port = udp_port;
  cfg.log = [](std::string_view line) {
    // A string_view need not end in a zero byte, so the length is passed along.
    std::fprintf(stderr, "[discovery] %.*s\n", static_cast<int>(line.size()), line.data());
  };
  cfg.timing.tick = std::chrono::seconds(1);
  cfg.timing.browse = std::chrono::seconds(1);
  auto svc = discovery::Service::New(std::move(cfg));
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Thread runner("run", [&, ctx] { (*svc)->Run(ctx); });
  base::Thread reporter("status", [&, ctx] {
    do {
      // Written beside the target and then renamed over it, so a reader never finds a half-written
      // file. The temporary stream closes at the end of its statement, before the rename.
      std::string tmp = status_file + ".tmp";
      std::ofstream(tmp) << discovery::StatusJSON((*svc)->Status()) << "\n";
      std::rename(tmp.c_str(), status_file.c_str());
    } while (base::SleepFor(ctx, std::chrono::milliseconds(100)));
  });
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    // Repeated signals are harmless: pair stays true and Update runs again. SIGTERM and SIGINT
    // leave the loop.
    if (sig == SIGUSR1) {
      {
        // Unlocked before Update, because cfg.info takes the same mutex.
        std::scoped_lock lock(mu);
        info.pair = true;
      }
      (*svc)->Update();
      continue;
    }
    break;
  }
  // Both threads run until the context ends, so cancelling comes before the joins, and the joins
  // before the locals they use go away.
  cancel();
  runner.Join();
  reporter.Join();
  std::fprintf(stderr, "stopped\n");
  return 0;
}

}  // namespace

// Each mode needs its exact number of arguments; anything else prints the usage and returns 2.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "probe") == 0) {
    auto info = discovery::Probe(argv[2], std::chrono::seconds(2));
    std::printf("%s\n", info ? discovery::InfoJSON(*info).c_str() : "none");
    return info ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "query") == 0) return Query(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "serve") == 0) return Serve(std::atoi(argv[2]), argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s serve UDP-PORT NAME STATUS-FILE | probe HOST:PORT | query HOST:PORT NAME A|TXT\n",
               argv[0]);
  return 2;
}
