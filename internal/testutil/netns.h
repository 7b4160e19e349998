// Multicast and broadcast never leave the machine in a test: such a test
// runs its body again in a child process inside a network namespace of its
// own (unshare -rn), where it builds the links it needs (veth pairs,
// bridges) and nothing reaches the host's real interfaces.
//
//   TEST(Mdns, Answers) {
//     LURAM_IN_NET_NAMESPACE();   // the parent stops here with the child's verdict
//     ... body, run only inside the namespace ...
//   }
//
// Thread-safety: call from the test's main thread, before it starts others.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace luram::testutil {

// True in the child that runs inside the namespace.
bool InNetNamespace();

struct NetNamespaceRun {
  bool skipped = false;  // namespaces cannot be made here; output says why
  int status = -1;
  std::string output;
};

// Runs the current test again, alone, inside a new network namespace, and
// waits for it (at most timeout_s seconds).
NetNamespaceRun RerunInNetNamespace(int timeout_s = 120);

// The same for a test that mounts what it needs (a small tmpfs to fill):
// it runs again inside a mount namespace of its own (unshare -m, private
// propagation), so its mounts are never seen outside and vanish with it.
bool InMountNamespace();
NetNamespaceRun RerunInMountNamespace(int timeout_s = 120);

// Inside a mount namespace: folder mounted over itself read-only, as a
// disk remounted read-only after an error is. False when that fails.
bool MountReadOnly(const std::string& folder);

// Both at once, for a test that mounts files of its own over the system's
// network configuration (a resolver configuration naming a server on its
// loopback). Inside, InNetNamespace is true.
NetNamespaceRun RerunInNetAndMountNamespace(int timeout_s = 120);

}  // namespace luram::testutil

// The parent stops at the macro with the verdict of its child run.
#define LURAM_RERUN_INSIDE_(in_child, rerun)                                 \
  do {                                                                       \
    if (!in_child()) {                                                       \
      auto run_ = rerun();                                                   \
      if (run_.skipped) GTEST_SKIP() << run_.output;                         \
      ASSERT_EQ(run_.status, 0) << "inside the namespace:\n" << run_.output; \
      return;                                                                \
    }                                                                        \
  } while (0)

#define LURAM_IN_NET_NAMESPACE() \
  LURAM_RERUN_INSIDE_(::luram::testutil::InNetNamespace, ::luram::testutil::RerunInNetNamespace)
#define LURAM_IN_NET_AND_MOUNT_NAMESPACE() \
  LURAM_RERUN_INSIDE_(::luram::testutil::InNetNamespace, ::luram::testutil::RerunInNetAndMountNamespace)
#define LURAM_IN_MOUNT_NAMESPACE() \
  LURAM_RERUN_INSIDE_(::luram::testutil::InMountNamespace, ::luram::testutil::RerunInMountNamespace)
