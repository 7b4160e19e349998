// Our WebSocket against the peers of other stacks (Node's ws, Python's
// websockets, Chromium), driven by tests/websocket_peers.test.mjs.
//
//   ws_peer serve       serves on 127.0.0.1 and prints "ws://127.0.0.1:PORT"
//                       until standard input closes:
//                         /echo    each message back with its type
//                         /stream  the byte-stream view: bytes back in
//                                  binary messages of at most 1000 bytes
//                         /close?code=&reason=  closes at once with them
//                         /ping    pings; sends "pong ok" once answered
//                         /other   refuses the upgrade with 403
//                         /        a blank page, for a browser's sockets
//   ws_peer dial URL    echoes a text, a 300000-byte binary and an empty
//                       message through URL, pings, closes; prints "ok"
//                       (status 0), "refused STATUS" (3) or "fail: ..." (1)
#include <cstdio>
#include <iostream>
#include <string>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/httpx/server.h"
#include "internal/httpx/websocket.h"
#include "internal/netx/tcp.h"

namespace {

using namespace luram;
using namespace std::chrono_literals;

void Serve(httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const std::string path = r.path();
  if (path == "/other") return httpx::PlainError(w, 403, "not here");
  if (path == "/") {
    // A page of this origin for the browser's sockets: a blank page elsewhere
    // may not reach loopback.
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write("<!doctype html><title>ws peer</title>");
    return;
  }
  auto ws = httpx::UpgradeWebSocket(w, r);
  if (!ws) return;
  if (path == "/echo") {
    while (auto m = (*ws)->ReadMessage()) {
      if ((*ws)->WriteMessage(m->type, m->data)) break;
    }
  } else if (path == "/stream") {
    auto conn = netx::WebSocketConn(std::move(*ws), 1000);
    char buf[4096];
    for (;;) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n || *n == 0 || conn->Write(std::string_view(buf, *n))) break;
    }
    conn->Close();
  } else if (path == "/close") {
    (*ws)->Close(std::stoi("0" + r.Query("code")), r.Query("reason"));
  } else if (path == "/ping") {
    netx::WebSocket* raw = ws->get();
    base::Thread reader("ws-peer-read", [raw] {
      while (raw->ReadMessage()) {
      }
    });
    auto err = raw->Ping(base::Context(), 5s);
    (void)raw->WriteMessage(netx::WSType::kText, err ? "pong missing" : "pong ok");
    raw->Close();
    reader.Join();
  } else {
    (*ws)->Close(netx::kWSClosePolicy, "unknown path");
  }
}

int RunServe() {
  auto server = httpx::Server::New(Serve);
  auto ln = netx::ListenTCP("127.0.0.1", 0);
  if (!server || !ln) return 1;
  const int port = (*ln)->LocalAddr().port;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Thread serving("ws-peer-serve", [&, ctx = ctx] { (void)(*server)->Serve(ctx, std::move(*ln)); });
  std::printf("ws://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  cancel();
  (*server)->Close();
  serving.Join();
  return 0;
}

int Fail(const std::string& why) {
  std::printf("fail: %s\n", why.c_str());
  return 1;
}

int RunDial(const std::string& url) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  auto ws = netx::DialWebSocket(ctx, url, {});
  cancel();
  if (!ws) {
    if (const auto* refused = base::As<netx::WSUpgradeRefused>(ws.error())) {
      std::printf("refused %d\n", refused->status);
      return 3;
    }
    return Fail(ws.error().Message());
  }
  netx::WebSocket& c = **ws;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  base::Queue<netx::WSMessage> got(8);
  base::Thread reader("ws-peer-read", [&] {
    while (auto m = c.ReadMessage()) got.TryPush(std::move(*m));
    got.Close();
  });
  std::string result = "ok";
  for (auto [type, data] : {std::pair{netx::WSType::kText, std::string("h\xc3\xa9llo")},
                            {netx::WSType::kBinary, big},
                            {netx::WSType::kText, std::string()}}) {
    if (auto err = c.WriteMessage(type, data)) {
      result = "write: " + err.Message();
      break;
    }
    auto m = got.Pop(base::Context(), 5s);
    if (!m || m->type != type || m->data != data) {
      result = "echo differs";
      break;
    }
  }
  if (result == "ok") {
    if (auto err = c.Ping(base::Context(), 5s)) result = "ping: " + err.Message();
  }
  c.Close(netx::kWSCloseNormal, "done");
  reader.Join();
  if (result != "ok") return Fail(result);
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return RunServe();
  if (mode == "dial" && argc > 2) return RunDial(argv[2]);
  std::fprintf(stderr, "usage: ws_peer serve | ws_peer dial URL\n");
  return 2;
}
