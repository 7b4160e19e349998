/*
 * Turns the interface list of getifaddrs into text keys, and the keys into one short digest. The
 * listing step only copies flags and raw address bytes. Which addresses count is decided later, by
 * flags in FingerprintOf and by value in FingerprintKey, so both can run on hand-made lists. An
 * empty string means "no key" or "no fingerprint" all the way through. Nothing here keeps state
 * between calls.
 */
#include "internal/ingest/netfp.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace luram::ingest {
namespace {

bool IsMappedV4(const std::array<uint8_t, 16>& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string KeyV4(const uint8_t* b) {
  // Unspecified, loopback (127/8), link-local unicast (169.254/16) and
  // link-local multicast (224.0.0/24).
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return "";
  if (b[0] == 127) return "";
  if (b[0] == 169 && b[1] == 254) return "";
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return "";
  return fmt::format("4:{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

std::string FingerprintKey(const NetAddress& a) {
  if (!a.ipv6) return KeyV4(a.ip.data());
  if (IsMappedV4(a.ip)) return KeyV4(a.ip.data() + 12);
  const auto& b = a.ip;
  bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  bool loopback = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  // The mask keeps the top two bits of the second byte: febf:: matches (0xbf & 0xc0 is 0x80),
  // fec0:: does not.
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;            // fe80::/10
  bool link_local_multicast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;  // ffx2::/16
  if (zero || loopback || link_local || link_local_multicast) return "";
  return "6:" + Hex(b.data(), 8) + "::/64";
}

std::string FingerprintOf(const std::vector<NetAddress>& addrs) {
  std::vector<std::string> keys;
  for (const NetAddress& a : addrs) {
    if (!a.up || a.loopback) continue;
    std::string k = FingerprintKey(a);
    if (!k.empty()) keys.push_back(std::move(k));
  }
  if (keys.empty()) return "";
  // std::unique drops only adjacent equals, so the sort must come first; it also makes the digest
  // independent of the order of the interfaces.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string joined;
  for (const std::string& k : keys) {
    if (!joined.empty()) joined.push_back(',');
    joined += k;
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return Hex(digest, 8);
}

std::vector<NetAddress> ListNetAddresses() {
  std::vector<NetAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (it->ifa_addr == nullptr) continue;
    NetAddress a;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // sin_addr is in network byte order, so the bytes land in the order KeyV4 tests and prints
      // them.
      std::memcpy(a.ip.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      a.ipv6 = true;
      std::memcpy(a.ip.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::string AddressFingerprint() { return FingerprintOf(ListNetAddresses()); }

}  // namespace luram::ingest
