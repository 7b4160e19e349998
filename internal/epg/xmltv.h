// The XMLTV reader: turns a guide document, read as a stream, into the
// store's programme records, one callback per programme kept. Only
// `programme` elements are read; channel definitions and everything else are
// skipped. Times become Unix seconds, texts are cut to the store's limits,
// the series key is derived from the title, and documents declared in
// Latin-1 or Windows-1252 are re-encoded on the fly.
//
// Thread-safety: Parse works on the caller's task with its own state; any
// number of parses may run at once. ParseTime is a pure function.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/epg/reader.h"
#include "internal/store/records.h"

namespace luram::epg {

// Text limits in bytes of UTF-8; a longer text is cut on a character
// boundary at or below its limit.
inline constexpr size_t kTitleLimit = 300;
inline constexpr size_t kSubTitleLimit = 300;
inline constexpr size_t kCategoryLimit = 120;
inline constexpr size_t kDescrLimit = 2000;
inline constexpr size_t kIconLimit = 1000;
inline constexpr size_t kEpisodeLimit = 60;

// The read buffer in front of the document.
inline constexpr size_t kParseBuffer = 256 * 1024;

// A stop that is missing, unreadable or not after the start is replaced by
// start + this.
inline constexpr int64_t kDefaultLength = 30 * 60;

struct ParseFilter {
  // Which channel ids to keep; empty keeps every non-empty id.
  std::function<bool(std::string_view channel_id)> keep;
  // The window in Unix seconds; 0 leaves that side open. A programme that
  // only touches the window (stop == from, start == to) is kept.
  int64_t from = 0;
  int64_t to = 0;
};

// Called for each programme kept (source_id left empty); an error ends the
// parse with that error.
using AddFunc = std::function<base::Error(store::Programme&&)>;

// Reads the document from r to its end. Returns the number of programme
// elements decoded, kept or not. Fails at the first malformed piece of XML
// (a document cut short included), on a read error, on an error from add,
// and for a document that holds no element at all (an empty body is no
// guide); programmes handed to add before the failure stay handed over.
base::Result<int64_t> Parse(Reader& r, const ParseFilter& filter, const AddFunc& add);

// An XMLTV time ("20240115120000 +0100", "202401151200", "20240115") in
// Unix seconds: digits up to the first blank, "+" or "-", padded with "0" to
// 14 and read as YYYYMMDDhhmmss in UTC, then shifted by a "+hhmm" or
// "-hh:mm" offset when one follows (a zone name or a malformed offset leaves
// UTC). nullopt for empty text or an invalid date or time.
std::optional<int64_t> ParseTime(std::string_view text);

using base::TrimSpace;

// s cut to at most limit bytes, ending on a character boundary.
std::string_view ClipUTF8(std::string_view s, size_t limit);

}  // namespace luram::epg
