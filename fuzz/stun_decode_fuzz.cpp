// Fuzzes the decoding of STUN Binding responses and of address attributes
// with arbitrary datagrams. Whatever the bytes: no read past the datagram,
// a datagram without the STUN shape never yields a transaction id, every
// success carries an address, and an address attribute decodes to the same
// address it encodes back to.
//
// Built by scripts/fuzz with clang and libFuzzer; the code under test uses
// only the standard library and zlib.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/p2p/wire.h"

using namespace luram::p2p;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The attribute value that writes ap, in the plain or the XOR form.
std::string Encode(const AddrPort& ap, bool xored, const StunTxID& tx) {
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  std::string v(4, '\0');
  v[1] = ap.ip.Is4() ? 1 : 2;
  uint16_t port = xored ? ap.port ^ 0x2112 : ap.port;
  v[2] = static_cast<char>(port >> 8);
  v[3] = static_cast<char>(port & 0xff);
  size_t n = ap.ip.Is4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    uint8_t mask = i < 4 ? cookie[i] : tx[i - 4];
    v.push_back(static_cast<char>(xored ? ap.ip.bytes()[i] ^ mask : ap.ip.bytes()[i]));
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so any read past it is seen.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  std::string_view datagram(copy.get(), size);

  BindingResponse r = DecodeBindingResponse(datagram);
  Check(!StunErrorText(r.error).empty() || r.error == StunError::kNone);
  if (!IsSTUN(datagram)) {
    Check(r.error == StunError::kNotBindingResponse);
    Check(r.tx == StunTxID{});
  } else {
    Check(std::memcmp(r.tx.data(), datagram.data() + 8, r.tx.size()) == 0);
  }
  if (r.error == StunError::kNone) Check(r.mapped.valid());

  StunTxID tx{};
  if (size >= 12) std::memcpy(tx.data(), data, tx.size());
  for (bool xored : {false, true}) {
    auto ap = ParseAddressAttr(datagram, xored, tx);
    if (!ap) continue;
    Check(size >= (ap->ip.Is4() ? 8u : 20u));
    auto again = ParseAddressAttr(Encode(*ap, xored, tx), xored, tx);
    Check(again && *again == *ap);
  }
  return 0;
}
