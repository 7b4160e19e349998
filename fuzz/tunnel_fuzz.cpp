// Fuzzes what a web tunnel reads from a client: the record reader (fed in
// pieces of varying size) with the unsealer behind it, the handshake and
// control message decoders, and the hex parsers of SRP values. The first
// byte picks the part. Whatever the bytes: no crash, no record held beyond
// the record limit, and no key material in any error text.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/webtunnel/messages.h"
#include "internal/webtunnel/record.h"
#include "internal/webtunnel/sealer.h"
#include "internal/webtunnel/srp.h"

using namespace luram;
using luram::fuzz::Check;

namespace {

const std::string kFuzzKey(32, '\x5a');

void FuzzRecords(fuzz::FuzzInput& in) {
  fuzz::Cuts cuts(in.Byte() | in.Byte() << 8);
  bool magic = in.Byte() & 1;
  std::string_view data = in.Rest();
  size_t pos = 0;
  webtunnel::RecordReader reader(
      [&](char* buf, size_t n) -> base::Result<size_t> {
        size_t take = std::min({n, cuts.Next(4096), data.size() - pos});
        std::copy_n(data.data() + pos, take, buf);
        pos += take;
        return take;
      },
      1024);
  if (magic) {
    if (auto err = webtunnel::ReadMagic(reader)) {
      Check(!err.Message().empty());
      return;
    }
  }
  auto opener = std::move(*webtunnel::RecordSealer::New(kFuzzKey));
  const std::string key_hex = webtunnel::HexBytes(kFuzzKey);
  for (;;) {
    auto rec = webtunnel::ReadRecord(reader);
    if (!rec) {
      Check(rec.error().Message().find(key_hex) == std::string::npos);
      return;
    }
    Check(rec->size() <= webtunnel::kMaxRecord);
    uint64_t before = opener->counter();
    auto plain = opener->Open(*rec);
    if (plain) {
      Check(opener->counter() == before + 1 && plain->size() + 16 == rec->size());
    } else {
      Check(opener->counter() == before);
      Check(plain.error().Message() == webtunnel::ErrOpenFailed().Message());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  switch (in.Byte() % 4) {
    case 0:
      FuzzRecords(in);
      break;
    case 1:
      if (auto m = webtunnel::ParseHandshakeMsg(in.Rest())) {
        // A proof's M1 goes on to the byte parser.
        if (auto b = webtunnel::ParseHexBytes(m->M1)) Check(b->size() * 2 == m->M1.size());
      }
      break;
    case 2:
      if (auto m = webtunnel::ParseControlMsg(in.Rest())) Check(m->t.size() <= size);
      break;
    default: {
      std::string_view text = in.Rest();
      auto v = webtunnel::ParseBigHex(text, webtunnel::kMaxAHexDigits);
      if (v) {
        Check(!text.empty() && text.size() <= webtunnel::kMaxAHexDigits);
        Check(v->bytes().size() <= (text.size() + 1) / 2);
        auto again = webtunnel::ParseBigHex(v->Hex(), webtunnel::kMaxAHexDigits);
        Check(again && *again == *v);
      }
      break;
    }
  }
  return 0;
}
