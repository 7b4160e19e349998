// The self-test. The provider dial's name lookup is bounded like the dial
// itself, so the 5 s limit and the request's end also cut a lookup short.
#include "internal/api/selftest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "internal/api/system_routes.h"
#include "internal/app/settings_service.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/discovery/discovery.h"
#include "internal/diskx/diskx.h"
#include "internal/ingest/provider_http.h"
#include "internal/netx/conn.h"
#include "internal/netx/tcp.h"
#include "internal/recorder/read_view.h"
#include "internal/recorder/recording_json.h"
#include "internal/security/tokens.h"
#include "internal/store/catalogue_store.h"

namespace luram::api {
namespace {

using namespace std::chrono_literals;

// Runs the checks one after another and gathers them in a flat list of steps; a failed check
// becomes a step with ok false and does not stop the ones after it. The disk check writes a
// temporary file and removes it again. The account check turns each stored account into a host and
// port, opens a TCP connection and closes it at once, so it shows that the server answers, not
// that the credentials work. Discovery and relay are only asked for their current status.
constexpr size_t kBlock = 1 << 20;
// Eight blocks of 1 MiB each. The speed in DiskWrite is kBlocks divided by seconds, which is a
// rate in MB only while kBlock stays 1 MiB.
constexpr int kBlocks = 8;
// Applies to each dial, not to the whole test: accounts are dialled in turn, so three silent
// servers can take 15 s.
constexpr base::Duration kDialLimit = 5s;

// One write test in folder: ok with the speed, or the failure.
TestStep DiskWrite(const std::string& folder) {
  TestStep step{"disk_write", false, ""};
  auto start = std::chrono::steady_clock::now();
  std::string path = folder + "/.luram-test-" + security::NewToken().substr(0, 16);
  // O_EXCL fails on an existing name, so the unlink below can only hit a file this call created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, because building the strings below may change errno.
    const int err = errno;
    step.detail = "cannot write in " + folder;
    // A read-only mount is the one cause a user can act on without help.
    if (err == EROFS || err == EACCES || err == EPERM) step.detail += ": " + base::ErrnoText(err);
    return step;
  }
  std::string zeros(kBlock, '\0');
  std::string failure;
  for (int i = 0; i < kBlocks && failure.empty(); ++i) {
    size_t done = 0;
    // write may take only part of a block: after 600000 of 1048576 bytes, the next call offers the
    // remaining 448576.
    while (done < zeros.size()) {
      ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of 0 sets no errno, so it is reported as a full disk. The break leaves only the
        // inner loop; the non-empty failure ends the outer one.
        failure = base::ErrnoError("write", path, n < 0 ? errno : ENOSPC).Message();
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  // Without the sync the time would mostly measure memory, and a late write error would go unseen.
  if (failure.empty() && ::fsync(fd) != 0) failure = base::ErrnoError("sync", path, errno).Message();
  ::close(fd);
  ::unlink(path.c_str());
  if (!failure.empty()) {
    step.detail = failure;
    return step;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  step.ok = true;
  // 8 blocks in 0.5 s give "16 MB/s". The floor of 1 ms prevents a division by zero.
  step.detail = fmt::format("{:.0f} MB/s", kBlocks / std::max(secs, 0.001));
  return step;
}

std::string RFC3339UTC(base::Time t) {
  std::time_t secs = base::UnixSeconds(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

bool Reachable(const base::Context& parent, const DialAddress& addr) {
  int port = 0;
  auto [end, ec] = std::from_chars(addr.port.data(), addr.port.data() + addr.port.size(), port);
  // The whole text must be a number: "80a" stops early and an empty port does not parse, while
  // 70000 parses but is out of range.
  if (ec != std::errc() || end != addr.port.data() + addr.port.size() || port < 1 || port > 65535) return false;
  auto [ctx, cancel] = base::WithTimeout(parent, kDialLimit);
  auto conn = netx::DialTCP(ctx, addr.host, port);
  cancel();
  if (!conn) return false;
  (*conn)->Close();
  return true;
}

}  // namespace

std::string DialAddress::Text() const {
  // A colon in the host marks IPv6: "::1" with port 8080 becomes "[::1]:8080".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::optional<DialAddress> ProviderAddress(const store::Account& account) {
  // Any kind other than "stalker" and "m3u" falls through to base.
  const std::string& raw = account.kind == "stalker" ? account.creds.portal
                           : account.kind == "m3u"   ? account.creds.url
                                                     : account.creds.base;
  std::string text(base::TrimSpace(raw));
  if (text.empty()) return std::nullopt;
  // A bare "host:8080" gets a scheme before parsing, and so also the default port 80 if it names
  // none.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto authority = ingest::ParseAuthority(text);
  if (!authority) return std::nullopt;
  // The default port follows the scheme as written: only "https" is 443.
  std::string port = !authority->port.empty() ? authority->port : authority->scheme == "https" ? "443" : "80";
  return DialAddress{authority->host, port};
}

std::vector<TestStep> DiskSteps(const std::string& folder, int64_t low_percent) {
  std::vector<TestStep> steps{DiskWrite(folder)};
  if (auto u = diskx::Stat(folder)) {
    double percent = u->FreePercent();
    // Exactly low_percent free still passes. This step is added even when the write failed.
    steps.push_back({"disk_space", percent >= static_cast<double>(low_percent),
                     fmt::format("{:.1f} GB free ({:.0f}%)", static_cast<double>(u->free) / 1e9, percent)});
  }
  return steps;
}

std::vector<TestStep> RunTest(const base::Context& ctx, const SystemDeps& d) {
  app::Settings s = d.settings->CurrentSettings();
  const std::string folder = d.settings->RecordingsDir();
  // A disk that is away is not tested on its bare mount point: that would
  // write to, and measure, another disk.
  std::vector<TestStep> steps =
      d.rec && d.rec->DiskMissing()
          ? std::vector<TestStep>{{"disk_write", false, fmt::format("{} ({})", recorder::kDetailDiskMissing, folder)}}
          : DiskSteps(folder, s.disk_low_percent);

  base::Time now = d.clock->Now();
  std::time_t secs = base::UnixSeconds(now);
  std::tm local{};
  ::localtime_r(&secs, &local);
  // Catches a clock that was never set, such as one starting in 1970. The year is judged in local
  // time, the detail shown in UTC.
  steps.push_back({"clock", local.tm_year + 1900 > 2025, RFC3339UTC(now)});

  auto accounts = d.catalogue->Accounts(ctx);
  // A failed read of the accounts gives the same step as an empty list.
  if (!accounts || accounts->empty()) {
    steps.push_back({"accounts", false, "no source pushed yet"});
  } else {
    std::sort(accounts->begin(), accounts->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& a : *accounts) {
      TestStep step{"account:" + a.id, false, ""};
      auto addr = ProviderAddress(a);
      // Tested before the address, so an account with lost credentials reports that cause and is
      // not dialled.
      if (a.sealed_lost) {
        step.detail = a.name +
                      ": credentials unreadable (sealed with another secret.key): restore it or push the "
                      "sources again";
      } else if (!addr) {
        step.detail = "no address";
      } else if (!Reachable(ctx, *addr)) {
        step.detail = a.name + ": unreachable";
      } else {
        step.ok = true;
        step.detail = fmt::format("{}: reachable ({} slot(s))", a.name, a.EffectiveSlots());
      }
      steps.push_back(std::move(step));
    }
  }

  // Without a discovery object the step is left out, whereas "remote" below is present either way.
  if (auto* disc = d.discovery()) {
    discovery::Status st = disc->Status();
    steps.push_back(
        {"discovery", st.mdns && st.udp, fmt::format("mdns={} verified={} udp={}", st.mdns, st.mdns_verified, st.udp)});
  }
  if (auto relay = d.relay.status()) {
    // A relay that is switched off counts as ok; an enabled one must be "online".
    steps.push_back({"remote", !relay->enabled || relay->state == "online", "relay: " + relay->state});
  } else {
    steps.push_back({"remote", true, "relay: disabled"});
  }
  return steps;
}

}  // namespace luram::api
