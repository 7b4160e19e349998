// The relay link of the server against a scripted relay of another stack
// (tests/relay_link.test.mjs): runs one Link with a fresh identity on URL and
// prints, one line each:
//   status {...}                    the status JSON whenever it changes
//   log <line>                      the link's log
//   accept <ip> <remote address>    each stream, then echoed back to the relay
// until standard input closes. Flags (milliseconds): --ping, --pong,
// --backoff (the least wait; by default one session only).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/dvrlink/link.h"
#include "internal/security/identity.h"

namespace {

using namespace luram;
using namespace std::chrono_literals;

std::mutex out_mu;

void Print(const std::string& line) {
  std::scoped_lock lock(out_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_link_peer URL [--ping MS] [--pong MS] [--backoff MS]\n");
    return 2;
  }
  dvrlink::Timing timing;
  timing.min_backoff = 1h;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    auto ms = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    if (flag == "--ping") timing.ping_interval = ms;
    if (flag == "--pong") timing.pong_wait = ms;
    if (flag == "--backoff") timing.min_backoff = ms;
  }
  char tmpl[] = "/tmp/relay-link-peer-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  auto id = security::LoadOrCreateIdentity(tmpl, "peer");
  if (!id) {
    std::fprintf(stderr, "identity: %s\n", id.error().Message().c_str());
    return 1;
  }
  base::TaskGroup echoes;
  dvrlink::Config cfg;
  cfg.url = argv[1];
  cfg.chain_der = id->ChainDER();
  cfg.key = id->PrivateKey();
  cfg.version = "1.0-test";
  cfg.enabled = true;
  cfg.timing = timing;
  cfg.logf = [](const std::string& line) { Print("log " + line); };
  cfg.accept = [&echoes](std::unique_ptr<netx::Conn> conn, std::string ip) {
    Print("accept " + ip + " " + conn->RemoteAddr().String());
    std::shared_ptr<netx::Conn> c(std::move(conn));
    echoes.Go("echo", [c] {
      char buf[65536];
      for (;;) {
        auto n = c->Read(buf, sizeof buf);
        if (!n || *n == 0 || c->Write(std::string_view(buf, *n))) break;
      }
      c->Close();
    });
  };
  auto link = dvrlink::Link::New(cfg);
  if (!link) {
    std::fprintf(stderr, "%s\n", link.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Thread run("link", [&, ctx = ctx] { (*link)->Run(ctx); });
  base::Event stdin_closed;
  base::Thread watch_stdin("stdin", [&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stdin_closed.Close();
  });
  std::string last;
  while (!stdin_closed.Wait(base::Context(), 10ms)) {
    std::string now = dvrlink::StatusJSON((*link)->Status());
    if (now != last) {
      Print("status " + now);
      last = now;
    }
  }
  cancel();
  run.Join();
  watch_stdin.Join();
  link->reset();
  echoes.Wait();
  std::filesystem::remove_all(tmpl);
  return 0;
}
