// A guide-side reader that hands its data over in pieces of varying size,
// as a network read does, for the fuzz targets that read through one.
//
// Thread-safety: one reader per task.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/epg/reader.h"

namespace luram::fuzz {

class CutReader final : public epg::Reader {
 public:
  // Pieces of at most max_piece bytes.
  CutReader(std::string_view data, uint32_t seed, size_t max_piece) : data_(data), cuts_(seed), max_piece_(max_piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0 || data_.empty()) return size_t{0};
    size_t k = std::min({n, data_.size(), cuts_.Next(max_piece_)});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  Cuts cuts_;
  size_t max_piece_;
};

}  // namespace luram::fuzz
