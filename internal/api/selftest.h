// The self-test behind POST /v1/test: the recordings disk (writable, its
// speed, its room), the clock, every provider server's reachability, LAN
// discovery and the relay link, each as one step that is ok or not.
//
// Thread-safety: RunTest may run on several request tasks at once (each
// writes a test file of its own); ProviderAddress is pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/store/records.h"

namespace luram::api {

struct SystemDeps;

struct TestStep {
  std::string id;
  bool ok = false;
  std::string detail;
};

// Where an account's provider server is dialled: host (without brackets)
// and port; nullopt when the account gives no address, which is also the
// case when the host part is empty ("http://:8080/live" must not become a
// dial of this machine's own port).
struct DialAddress {
  std::string host, port;
  // "host:port", an IPv6 host in brackets.
  std::string Text() const;
};
std::optional<DialAddress> ProviderAddress(const store::Account& account);

// Every step in order. Takes no lock of the App while it dials; each dial
// ends after 5 s or with ctx, name lookup included.
std::vector<TestStep> RunTest(const base::Context& ctx, const SystemDeps& d);

// The disk steps alone, on folder ("disk_write", then "disk_space" when
// the volume can be measured against low_percent).
std::vector<TestStep> DiskSteps(const std::string& folder, int64_t low_percent);

}  // namespace luram::api
