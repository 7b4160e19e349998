// Helpers that tests and benchmarks of the guide share for making guides:
// XMLTV time stamps and gzip bytes. Not part of the server.
//
// Thread-safety: pure functions.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace luram::epg::fixtures {

// unix as an XMLTV time with the given zone text ("20231114221320 +0000").
inline std::string XMLTVTime(int64_t unix, std::string_view zone = "+0000") {
  std::time_t t = unix;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf) + " " + std::string(zone);
}

// data as one gzip member, at the given deflate level.
inline std::string Gzip(const std::string& data, int level = Z_BEST_SPEED) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace luram::epg::fixtures
