// The running digest against the published test vectors, fed whole and in
// pieces.
#include "internal/security/sha256.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace luram::security {
namespace {

TEST(Sha256Test, KnownVectorsWholeAndInPieces) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 whole;
    ASSERT_TRUE(whole.ok());
    whole.Update(c.in.data(), c.in.size());
    EXPECT_EQ(base::Hex(whole.Final()), c.hex);
    Sha256 pieces;
    for (size_t off = 0; off < c.in.size(); off += 4099) {
      pieces.Update(c.in.data() + off, std::min<size_t>(4099, c.in.size() - off));
    }
    EXPECT_EQ(base::Hex(pieces.Final()), c.hex);
  }
}

}  // namespace
}  // namespace luram::security
