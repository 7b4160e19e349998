/*
 * Runs one nginx process per object: the constructor picks a port, writes a configuration into a
 * fresh folder, forks and polls until the port answers. pid_ is set only after a connection
 * succeeds, so it both ends the retries and drives ok(). The destructor stops the process before
 * it removes the folder.
 */
#include "internal/testutil/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/testutil/tempdir.h"

namespace luram::testutil {
namespace {

// Binds port 0 so that the kernel picks, then gives the port up for nginx. Another process can
// take it in between, which the constructor's retries allow for. Returns 0 on failure.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

bool Listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Nginx::Nginx(const std::string& root, int64_t rate_bytes) {
  char tmpl[] = "/tmp/luram-nginx-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  for (int attempt = 0; attempt < 5 && pid_ < 0; attempt++) {
    port_ = FreePort();
    // "daemon off" and "master_process off" keep nginx in the forked process, so pid is the server
    // itself. Doubled braces come out of fmt as single ones.
    std::string conf = fmt::format(
        "daemon off;\nmaster_process off;\npid {0}/nginx.pid;\nerror_log {0}/error.log warn;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n  access_log off;\n  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  default_type video/mp2t;\n"
        "  server {{\n    listen 127.0.0.1:{1};\n    root {2};\n{3}  }}\n}}\n",
        dir_, port_, root, rate_bytes > 0 ? fmt::format("    limit_rate {};\n", rate_bytes) : "");
    WriteFile(dir_ + "/nginx.conf", conf);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    if (pid < 0) return;
    bool exited = false;
    // 200 rounds of 10 ms give each attempt about 2 seconds.
    for (int i = 0; i < 200; i++) {
      if (Listens(port_)) {
        pid_ = pid;
        break;
      }
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {  // the port was taken
        // waitpid has already reaped the child, so the kill and wait below must not touch that pid
        // again.
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // With an error code remove_all reports failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Nginx::URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

}  // namespace luram::testutil
