// Network ranges: whether an address lies in a prefix of another, or in a
// range written as CIDR text. IPv4-mapped IPv6 addresses count as the IPv4
// addresses they stand for, with their prefix counted over the IPv4 bits.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace luram::netx {

// Whether ip and net, both cut to prefix bits, are one network. False for
// addresses of different families and for a prefix outside 0 to the
// family's width (counted over the IPv6 bits for a mapped net).
bool InNetwork(const boost::asio::ip::address& net, int prefix, const boost::asio::ip::address& ip);

// Whether ip lies in the range ("192.168.1.0/24", "fd00::/8"); a range that
// does not parse holds nothing.
bool InCIDR(const boost::asio::ip::address& ip, std::string_view range);

// The key under which one peer's share of something is counted: an IPv4
// address as it is, an IPv4-mapped one as its IPv4 ("192.0.2.7"), any
// other IPv6 one as its /64 ("2001:db8:1:2::/64"), which one host holds
// whole on most networks; any other text as it is.
std::string ShareKey(std::string_view ip);

}  // namespace luram::netx
