// nginx on loopback serving a folder of test files: a real web server in
// front of media, such as the CDN that a provider's redirect leads to. Each
// instance runs its own nginx in the foreground with a configuration of its
// own on a free port, and stops it when it goes.
//
// Thread-safety: URL and port may be read from any task; construct and
// destroy on one.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/testutil/tempdir.h"

namespace luram::testutil {

struct NginxOptions {
  // Each connection is paced to this many bytes a second (nginx's
  // limit_rate, such as "200k"); empty: as fast as it goes.
  std::string limit_rate;
};

class Nginx {
 public:
  // Serves root (an absolute folder); fails the running test when nginx
  // does not come up.
  explicit Nginx(const std::string& root, NginxOptions options = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path) const;

 private:
  bool Launch(const std::string& root, const NginxOptions& o);
  void Stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback TCP port that nothing listens on at the time of the call:
// connections to it are refused.
int FreeLoopbackPort();

}  // namespace luram::testutil
