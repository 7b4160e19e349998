// What the tests of the program share: the built program run as a child
// process, with discovery, the relay, direct access and updates switched
// off, the caller's LURAM_ variables dropped and its own added, standard
// output and standard error into files (the child is killed and reaped on
// every path); a free loopback port; a bounded wait; a bounded call of a
// running server pinned to its certificate; the JSON replies of a test
// server, the pinned HTTPS server that stands in for a running one, and what
// a command printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/httpx/client.h"
#include "internal/netx/tcp.h"
#include "internal/security/identity.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/ts_gen.h"

extern char** environ;

namespace luram::cli {

inline int FreePort() {
  auto ln = netx::ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(ln);
  return ln ? (*ln)->LocalAddr().port : 0;
}

// Polls pred every 100 ms until it holds or timeout has passed.
inline bool WaitFor(const std::function<bool()>& pred, base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

inline testutil::Reply JSONReply(int status, std::string body) {
  testutil::Reply r = testutil::TextReply(status, status == 200 ? "OK" : "Error", std::move(body));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// An HTTPS test server on 127.0.0.1 standing in for a running server: it
// presents the certificate the server's own identity code makes in
// data_dir, which the administrator client pins, and answers every request
// with the reply last given to Answer (JSON "{}" at first). Held like a
// pointer to its HTTPServer; null, with a test failure, when the identity
// cannot be made.
class PinnedServer {
 public:
  explicit PinnedServer(const std::string& data_dir) {
    std::filesystem::create_directories(data_dir);
    auto id = security::LoadOrCreateIdentity(data_dir, "Test Server");
    if (!id) {
      ADD_FAILURE() << id.error().Message();
      return;
    }
    cert_pem_ = id->CertPEM();
    testutil::HTTPServerOptions tls;
    tls.tls = std::make_pair(id->CertPEM(), id->KeyPEM());
    server_ = std::make_unique<testutil::HTTPServer>(
        [this](const testutil::SeenRequest&) {
          std::scoped_lock lock(mu_);
          return reply_;
        },
        tls);
  }
  PinnedServer(const PinnedServer&) = delete;
  PinnedServer& operator=(const PinnedServer&) = delete;

  void Answer(testutil::Reply r) {
    std::scoped_lock lock(mu_);
    reply_ = std::move(r);
  }
  const std::string& cert_pem() const { return cert_pem_; }
  explicit operator bool() const { return server_ != nullptr; }
  testutil::HTTPServer* get() const { return server_.get(); }
  testutil::HTTPServer* operator->() const { return server_.get(); }

 private:
  std::mutex mu_;
  testutil::Reply reply_ = JSONReply(200, "{}");
  std::string cert_pem_;
  // Last, so that it stops before what its handler reads goes.
  std::unique_ptr<testutil::HTTPServer> server_;
};

// method on path of the server on the loopback port, over HTTPS pinned to
// the certificate in data_dir, with a device's bearer token when given; the
// status and body, status 0 while nothing answers. Bounded by 30 s: some
// calls derive a key with many rounds, which a loaded sanitized build makes
// slow, and a port where nothing listens is refused at once anyway.
inline std::pair<int, std::string> PinnedCall(const std::string& data_dir, int port, const std::string& method,
                                              const std::string& path, const std::string& body = "",
                                              const std::string& bearer = "") {
  auto pool = security::LoadCertPool(data_dir);
  if (!pool) return {0, ""};
  httpx::ClientOptions o;
  o.ca_pem = pool->pem;
  o.connect_timeout = std::chrono::seconds(2);
  auto client = httpx::Client::New(o);
  httpx::Request req;
  req.method = method;
  req.url = "https://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  if (!bearer.empty()) req.headers.Add("Authorization", "Bearer " + bearer);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  testutil::Cleanup end(cancel);
  auto resp = client->Do(ctx, req);
  if (!resp) return {0, resp.error().Message()};
  auto read = (*resp)->ReadAll(1 << 20);
  return {(*resp)->status(), read ? *read : ""};
}

// serve over data_dir and recordings on the loopback port, with discovery
// and the UDP port off.
inline std::vector<std::string> ServeArgs(const std::string& data_dir, const std::string& recordings, int port) {
  return {"serve",      "--data", data_dir,        "--recordings", recordings, "--port", std::to_string(port),
          "--udp-port", "-1",     "--no-discovery"};
}

// The part files below a recordings folder, by path, with their sizes.
inline std::map<std::string, int64_t> PartFiles(const std::string& root) {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".ts") {
      out[it->path().string()] = static_cast<int64_t>(it->file_size(ec));
    }
  }
  return out;
}

// A command's exit status and what it printed.
struct Ran {
  int status = -1;
  std::string out, err;
};

// A live channel at path that loops seconds of generated MPEG-TS, one 8 KiB
// chunk every pace (20 ms is about the pace of a broadcast of two seconds).
inline void LoopingStream(testutil::FakeProvider& provider, const std::string& path, int seconds = 2,
                          std::chrono::milliseconds pace = std::chrono::milliseconds(20)) {
  testutil::TSGen gen;
  testutil::StreamPlan plan;
  plan.bytes = gen.Seconds(seconds);
  plan.loop = true;
  plan.chunk = 8 * 1024;
  plan.pace = pace;
  provider.Stream(path, {plan});
}

// Writes into the store of data_dir an M3U account "acc" of the provider,
// its channel "ch" named channel on path, and a recording of title that
// starts start_in seconds from now and ends in 10 minutes; the recording's
// id, or "" (with a test failure) when the store refuses.
inline std::string ScheduleInStore(const std::string& data_dir, const testutil::FakeProvider& provider,
                                   const std::string& path, const std::string& channel, const std::string& title,
                                   int64_t start_in) {
  auto st = store::Store::Open(data_dir);
  EXPECT_TRUE(st) << st.error().Message();
  if (!st) return "";
  testutil::Cleanup close([&] { (void)(*st)->Close(); });
  store::Account a;
  a.id = "acc";
  a.kind = "m3u";
  a.name = "Home IPTV";
  a.creds.url = provider.URL("/list.m3u");
  if ((*st)->ReplaceAccounts(base::Context(), {a}, "dev")) return "";
  store::Channel ch;
  ch.stable_key = "ch";
  ch.account_id = "acc";
  ch.name = channel;
  ch.stream_ref = provider.URL(path);
  if ((*st)->UpsertChannel(base::Context(), ch)) return "";
  store::Recording r;
  r.channel_key = "ch";
  r.account_id = "acc";
  r.title = title;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.start_at = now + start_in;
  r.end_at = now + 600;
  r.state = "scheduled";
  if ((*st)->InsertRecording(base::Context(), r)) return "";
  return r.id;
}

#ifdef LURAM_SERVER_BIN
class Program {
 public:
  // env: "NAME=value" entries over the inherited environment. err_path may
  // equal out_path, which then gets both streams.
  Program(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path,
          const std::vector<std::string>& env = {}) {
    std::vector<std::string> env_store;
    auto overridden = [&](const std::string& kv) {
      std::string name = kv.substr(0, kv.find('=') + 1);
      for (const auto& e : env) {
        if (e.starts_with(name)) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("LURAM_") || overridden(kv)) continue;
      env_store.push_back(kv);
    }
    // A default that env names is left out, so that the override is the
    // only entry: getenv would find the first of two.
    for (std::string kv :
         {"LURAM_DVR_URL=off", "LURAM_P2P_DISABLE=1", "LURAM_UPDATE_DISABLE=1", "LURAM_LISTEN_HOST=127.0.0.1"}) {
      if (!overridden(kv)) env_store.push_back(kv);
    }
    env_store.insert(env_store.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = {LURAM_SERVER_BIN};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err_path == out_path) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Both streams into out_path.
  Program(const std::vector<std::string>& args, const std::string& out_path, const std::vector<std::string>& env = {})
      : Program(args, out_path, out_path, env) {}
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when the process has not ended within timeout.
  int Wait(base::Duration timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};
#endif  // LURAM_SERVER_BIN

}  // namespace luram::cli
