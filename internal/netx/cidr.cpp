#include "internal/netx/cidr.h"

#include <string>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace luram::netx {

namespace ip = boost::asio::ip;

namespace {

// An address as the family it stands for: a mapped IPv6 one as IPv4.
ip::address Unmapped(const ip::address& a, int* prefix) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    if (prefix) *prefix -= 96;
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

template <typename Net, typename Addr>
bool Within(const Addr& net, int prefix, const Addr& addr) {
  return Net(addr, static_cast<unsigned short>(prefix)).canonical() ==
         Net(net, static_cast<unsigned short>(prefix)).canonical();
}

}  // namespace

std::string ShareKey(std::string_view ip) {
  boost::system::error_code ec;
  const ip::address a = ip::make_address(ip, ec);
  if (ec || a.is_v4()) return std::string(ip);
  // A mapped address is the IPv4 host it stands for (a dual-stack socket's
  // view of it), never the one /64 that every mapped address shares.
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_string();
  return ip::network_v6(a.to_v6(), 64).canonical().to_string();
}

bool InNetwork(const ip::address& net, int prefix, const ip::address& addr) {
  const bool mapped = net.is_v6() && net.to_v6().is_v4_mapped();
  if (prefix < 0 || prefix > (net.is_v4() ? 32 : 128)) return false;
  const ip::address n = Unmapped(net, &prefix);
  const ip::address a = Unmapped(addr, nullptr);
  if (n.is_v4() != a.is_v4()) return false;
  if (n.is_v4()) {
    // A mapped net with fewer than 96 bits still holds every IPv4 address.
    if (mapped && prefix < 0) prefix = 0;
    return Within<ip::network_v4>(n.to_v4(), prefix, a.to_v4());
  }
  return Within<ip::network_v6>(n.to_v6(), prefix, a.to_v6());
}

bool InCIDR(const ip::address& addr, std::string_view range) {
  boost::system::error_code ec;
  const std::string text(range);
  if (addr.is_v4()) {
    auto net = ip::make_network_v4(text, ec);
    return !ec && InNetwork(net.address(), net.prefix_length(), addr);
  }
  auto net = ip::make_network_v6(text, ec);
  return !ec && InNetwork(net.address(), net.prefix_length(), addr);
}

}  // namespace luram::netx
