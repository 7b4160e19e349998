// nginx on loopback serving a folder, for tests and benchmarks that need a
// real web server in front of real media files: a free port, a temporary
// configuration, one process in the foreground, optionally paced with
// limit_rate so that a file streams like a live channel.
//
// Thread-safety: one owner; URL may be read from any task. The destructor
// stops the process and waits for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace luram::testutil {

class Nginx {
 public:
  // Serves root on 127.0.0.1; rate_bytes above 0 paces every answer to that
  // many bytes a second. ok() tells whether it came up.
  explicit Nginx(const std::string& root, int64_t rate_bytes = 0);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string URL(const std::string& path) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace luram::testutil
