// A name server of the test's own on 127.0.0.1:53, for a test that runs
// inside network and mount namespaces of its own
// (LURAM_IN_NET_AND_MOUNT_NAMESPACE): it mounts a resolver configuration
// naming it over /etc/resolv.conf, which this process's resolver reads again
// when the file changes (and waits long on its own, so every limit seen is
// the caller's). Names beginning with "hang" are held unanswered until
// Release, which answers them "no such name"; names beginning with "nx"
// have no such name; names beginning with "servfail" get SERVFAIL, the
// answer of a resolver that cannot reach its upstream; every other name is
// 127.0.0.1.
//
// Thread-safety: Held and Release may be called from any task.
#pragma once

#include <netinet/in.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/testutil/tempdir.h"

namespace luram::testutil {

class FakeNameServer {
 public:
  FakeNameServer();
  ~FakeNameServer();
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  // Mounted and listening.
  bool ok() const { return mounted_ && bound_; }
  // How many questions are held.
  size_t Held();
  // Answers every held question, and every later one, "no such name".
  void Release();
  // While failing, every question gets SERVFAIL: the home router's
  // resolver has lost its upstream.
  void SetFailing(bool failing);

 private:
  struct Question {
    std::string packet;
    sockaddr_in from{};
  };

  void Serve();
  static std::string FirstLabel(const std::string& packet);
  // The reply to q with rcode; an A question gets 127.0.0.1 when address.
  void Answer(const Question& q, int rcode, bool address);

  TempDir dir_;
  bool mounted_ = false;
  int fd_ = -1;
  bool bound_ = false;
  base::Event stop_;
  std::mutex mu_;
  bool released_ = false;
  bool failing_ = false;
  std::vector<Question> held_;
  base::Thread thread_;
};

}  // namespace luram::testutil
