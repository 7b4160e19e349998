#include "internal/testutil/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace luram::testutil {
namespace {

using namespace std::chrono_literals;

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Waits up to limit for the child to end; true when it has.
bool Reaped(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

Nginx::Nginx(const std::string& root, NginxOptions options) {
  // The port is free when chosen, not when nginx binds it: another test may
  // take it in between, so a failed start tries another.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (Launch(root, options)) return;
  }
  ADD_FAILURE() << "nginx did not start:\n" << ReadFile(dir_.Join("error.log"));
}

Nginx::~Nginx() { Stop(); }

std::string Nginx::URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

bool Nginx::Launch(const std::string& root, const NginxOptions& o) {
  port_ = FreeLoopbackPort();
  const std::string d = dir_.Path();
  std::string conf = fmt::format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid {d}/nginx.pid;\n"
      "error_log {d}/error.log warn;\nevents {{ worker_connections 64; }}\n"
      "http {{\n  access_log off;\n  client_body_temp_path {d}/body;\n  proxy_temp_path {d}/proxy;\n"
      "  fastcgi_temp_path {d}/fastcgi;\n  uwsgi_temp_path {d}/uwsgi;\n  scgi_temp_path {d}/scgi;\n"
      "  types {{ video/mp2t ts; application/vnd.apple.mpegurl m3u8; }}\n"
      "  default_type application/octet-stream;\n"
      // Pacing works on what nginx writes itself, not on sendfile.
      "  sendfile off;\n"
      "  server {{\n    listen 127.0.0.1:{port};\n    root {root};\n{rate}  }}\n}}\n",
      fmt::arg("d", d), fmt::arg("port", port_), fmt::arg("root", root),
      fmt::arg("rate", o.limit_rate.empty() ? "" : fmt::format("    limit_rate {};\n", o.limit_rate)));
  WriteFile(dir_.Join("nginx.conf"), conf);

  std::vector<std::string> args = {"nginx", "-p", d, "-c", dir_.Join("nginx.conf"), "-e", dir_.Join("error.log")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn, not fork: the test process has threads.
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot run nginx (is it installed?)";
    return true;  // no point in trying again
  }
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (Accepts(port_)) {
      pid_ = pid;
      return true;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  Reaped(pid, 2000ms);
  return false;
}

void Nginx::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!Reaped(pid_, 3000ms)) {
    ::kill(pid_, SIGKILL);
    Reaped(pid_, 3000ms);
  }
  pid_ = -1;
}

}  // namespace luram::testutil
