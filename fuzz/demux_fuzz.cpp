// Fuzzes the demultiplexer's rule with a run of datagrams (each behind a
// two-byte length): whatever their bytes, a datagram with the probe magic is
// never QUIC, only 40 of them make a probe, what is taken for STUN has the
// STUN shape, and QUIC datagrams never decode as responses. The tail of the
// input is also read as an offered address, whose text must read back as
// the same address.
//
// Built by scripts/fuzz with clang and libFuzzer; the code under test uses
// only the standard library and zlib.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/p2p/addr.h"
#include "internal/p2p/wire.h"

using namespace luram::p2p;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void OneDatagram(std::string_view d) {
  DatagramKind kind = ClassifyDatagram(d);
  bool magic = d.size() >= 8 && std::memcmp(d.data(), "LURAMP2P", 8) == 0;
  Check((kind == DatagramKind::kProbe) == magic);
  Check(ParseProbe(d).has_value() == (magic && d.size() == kProbeSize));
  if (kind == DatagramKind::kSTUN) {
    Check(d.size() >= kStunHeaderSize && static_cast<uint8_t>(d[0]) < 0x40);
    size_t length = static_cast<uint8_t>(d[2]) << 8 | static_cast<uint8_t>(d[3]);
    Check(length % 4 == 0 && kStunHeaderSize + length <= d.size());
  }
  if (kind == DatagramKind::kQUIC) Check(DecodeBindingResponse(d).error == StunError::kNotBindingResponse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (size - pos >= 2) {
    size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    // Each datagram in a buffer of exactly its size.
    std::unique_ptr<char[]> copy(new char[len ? len : 1]);
    if (len) std::memcpy(copy.get(), data + pos, len);
    OneDatagram(std::string_view(copy.get(), len));
    pos += len;
    if (len == 0 && pos < size && data[pos] == 0xff) break;  // the rest is an address text
  }
  std::string_view text(reinterpret_cast<const char*>(data) + pos, size - pos);
  if (auto ip = IPAddr::Parse(text)) {
    auto again = IPAddr::Parse(ip->String());
    Check(again && *again == *ip);
    IPAddr plain = ip->Unmap();
    Check(!plain.Is4In6() && (plain.Is4() || plain.zone() == ip->zone() || ip->Is4In6()));
  }
  if (auto ap = ParseAddrPort(text)) {
    auto again = ParseAddrPort(ap->String());
    Check(again && *again == *ap);
  }
  return 0;
}
