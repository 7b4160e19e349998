/*
 * Compares the finished icon byte for byte with a stored one, and checks that damaged pictures
 * give an empty canvas and larger ones are cropped.
 */
#include "internal/platform/tray_icon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace luram::platform {
namespace {

std::vector<uint8_t> ReadGolden() {
  std::ifstream in(LURAM_SOURCE_DIR "/internal/platform/testdata/tray-icon.ico", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TrayIconTest, MatchesTheIndependentlyMadeIcon) {
  auto golden = ReadGolden();
  // Checked first, so a missing golden file fails here: 6 + 32 for the headers, then 1128 and 4264
  // for the bitmaps.
  ASSERT_EQ(golden.size(), 5430u);
  auto ico = TrayIconICO();
  ASSERT_EQ(ico.size(), golden.size());
  EXPECT_TRUE(ico == golden);
}

TEST(TrayIconTest, MissingOrCutPictureIsTransparent) {
  auto logo = internal::Logo32();
  const std::vector<uint8_t> clear(32 * 32 * 4, 0);
  struct Case {
    const char* name;
    std::span<const unsigned char> png;
  };
  // 33 bytes are the 8-byte PNG signature and the 25-byte header chunk, so the size is known but
  // no pixels follow.
  for (const Case& c :
       {Case{"missing", {}}, Case{"cut in half", logo.first(logo.size() / 2)}, Case{"header only", logo.first(33)}}) {
    EXPECT_TRUE(CanvasFromPNG(c.png, 32) == clear) << c.name;
  }
  // The 32-pixel logo in the 16-pixel canvas: its top-left corner, unscaled.
  auto whole = CanvasFromPNG(logo, 32);
  auto corner = CanvasFromPNG(logo, 16);
  // A row takes 16 * 4 = 64 bytes in the corner and 128 in the whole picture.
  for (int y = 0; y < 16; ++y) {
    ASSERT_TRUE(std::equal(corner.begin() + y * 64, corner.begin() + y * 64 + 64, whole.begin() + y * 128)) << y;
  }
}

}  // namespace
}  // namespace luram::platform
