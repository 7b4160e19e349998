// The tray's icon: the embedded logo pictures as a Windows icon file (two
// 32-bit images, 16 and 32 pixels square).
//
// Thread-safety: the functions are pure and may be called from any task.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace luram::platform {

// One n × n picture as straight-alpha blue, green, red, alpha bytes, rows
// from the top: the PNG copied from its top-left corner without scaling into
// a transparent canvas. A missing or undecodable PNG gives a transparent one.
std::vector<uint8_t> CanvasFromPNG(std::span<const unsigned char> png, int n);

// The icon file of BGRA canvases of the given sizes (each n × n × 4 bytes).
std::vector<uint8_t> IconFile(std::span<const std::vector<uint8_t>> canvases, std::span<const int> sizes);

// The tray's icon file from the embedded logos.
std::vector<uint8_t> TrayIconICO();

namespace internal {
std::span<const unsigned char> Logo16();
std::span<const unsigned char> Logo32();
}  // namespace internal

}  // namespace luram::platform
