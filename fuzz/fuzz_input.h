// What the fuzz targets share: the input cut into the pieces a target
// steers by, and the check that turns a broken invariant into a crash the
// fuzzer keeps.
//
// Thread-safety: a FuzzInput belongs to one call of the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace luram::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads steering values off the front of the input; the rest is the data.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next byte, 0 once the input is used up.
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Up to n bytes, fewer at the end.
  std::string_view Take(size_t n) {
    if (n > size_ - pos_) n = size_ - pos_;
    std::string_view s(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return s;
  }
  std::string_view Rest() { return Take(size_ - pos_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A small generator of read lengths, so a reader hands the data over in
// pieces of varying size, as a network read does.
class Cuts {
 public:
  explicit Cuts(uint32_t seed) : x_(seed | 1) {}
  size_t Next(size_t max) {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return 1 + x_ % max;
  }

 private:
  uint32_t x_;
};

}  // namespace luram::fuzz
