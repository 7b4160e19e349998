/*
 * Turns PNG pictures into the bytes of a Windows icon file held in memory. Each picture is decoded
 * into a square canvas, each canvas becomes a bitmap, and the file is a header, a directory of
 * sizes and offsets, and then the bitmaps in the same order. A bad picture never stops the
 * process; it only leaves its canvas transparent.
 */
#include "internal/platform/tray_icon.h"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace luram::platform {

namespace {

// The shifts put the low byte first whatever the byte order of the machine.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The device-independent bitmap of one image: header, pixels bottom row
// first, and an all-zero mask.
std::vector<uint8_t> Bitmap(const std::vector<uint8_t>& bgra, int n) {
  std::vector<uint8_t> out;
  auto un = static_cast<uint32_t>(n);
  Put32(out, 40);
  Put32(out, un);
  // An icon counts the colour rows and the mask rows together, so 16 pixels are written as height
  // 32.
  Put32(out, 2 * un);
  Put16(out, 1);
  Put16(out, 32);
  for (int i = 0; i < 6; ++i) Put32(out, 0);  // compression, size, resolutions, colours
  for (int y = n - 1; y >= 0; --y) {
    auto row = bgra.begin() + static_cast<ptrdiff_t>(y) * n * 4;
    out.insert(out.end(), row, row + n * 4);
  }
  // The mask has one bit per pixel, with rows padded to 4 bytes: for n = 16 that is 4 * 16 = 64
  // bytes, so the whole bitmap takes 40 + 1024 + 64 = 1128.
  out.resize(out.size() + static_cast<size_t>((n + 31) / 32 * 4 * n), 0);
  return out;
}

}  // namespace

std::vector<uint8_t> CanvasFromPNG(std::span<const unsigned char> png, int n) {
  std::vector<uint8_t> canvas(static_cast<size_t>(n) * n * 4, 0);
  if (png.empty()) return canvas;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return canvas;
  // The simplified reader gives straight (not premultiplied) alpha for a
  // format with an alpha channel, which is what the icon holds.
  image.format = PNG_FORMAT_BGRA;
  // Checked before the buffer is allocated, which limits it to 4096 * 4096 * 4 bytes, or 64 MiB.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return canvas;
  }
  // The size depends on image.format, so the format must be set first.
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return canvas;
  }
  int w = std::min<int>(n, static_cast<int>(image.width));
  int h = std::min<int>(n, static_cast<int>(image.height));
  for (int y = 0; y < h; ++y) {
    // The two strides differ: a canvas row is n * 4 bytes, a source row image.width * 4.
    std::memcpy(&canvas[static_cast<size_t>(y) * n * 4], &pixels[static_cast<size_t>(y) * image.width * 4],
                static_cast<size_t>(w) * 4);
  }
  return canvas;
}

std::vector<uint8_t> IconFile(std::span<const std::vector<uint8_t>> canvases, std::span<const int> sizes) {
  std::vector<std::vector<uint8_t>> bitmaps;
  for (size_t i = 0; i < canvases.size(); ++i) bitmaps.push_back(Bitmap(canvases[i], sizes[i]));
  std::vector<uint8_t> out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(bitmaps.size()));
  // With two images the first starts at 6 + 2 * 16 = 38 and, at 1128 bytes, puts the second at
  // 1166.
  auto offset = static_cast<uint32_t>(6 + 16 * bitmaps.size());
  for (size_t i = 0; i < bitmaps.size(); ++i) {
    out.push_back(static_cast<uint8_t>(sizes[i]));
    out.push_back(static_cast<uint8_t>(sizes[i]));
    out.push_back(0);
    out.push_back(0);
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, static_cast<uint32_t>(bitmaps[i].size()));
    Put32(out, offset);
    offset += static_cast<uint32_t>(bitmaps[i].size());
  }
  for (const auto& b : bitmaps) out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<uint8_t> TrayIconICO() {
  const int sizes[] = {16, 32};
  const std::vector<uint8_t> canvases[] = {CanvasFromPNG(internal::Logo16(), 16),
                                           CanvasFromPNG(internal::Logo32(), 32)};
  return IconFile(canvases, sizes);
}

}  // namespace luram::platform
