// The channel push's list: a JSON array of channel entries read from a
// pull reader one entry at a time, never holding the whole list. Each entry
// is decoded on its own into a channel record; its keys that the record
// does not read are passed over without being built, and an entry longer
// than kChannelEntryMax bytes of JSON counts as broken, so that neither an
// entry nor a text in one grows past that size in memory.
//
// Thread-safety: a plain function; the sink's calls run on the caller's
// task.
#pragma once

#include <cstddef>
#include <functional>

#include "internal/base/error.h"
#include "internal/epg/reader.h"
#include "internal/store/records.h"

namespace luram::app {

inline constexpr size_t kChannelEntryMax = 64 * 1024;

enum class ChannelList {
  kDone,      // the closing bracket was read
  kNotArray,  // the first token is not an array's opening bracket
  kBroken,    // an entry that is no channel, too long, or a list cut short
  kRefused,   // the sink failed
};

struct ChannelListSink {
  // At the opening bracket, before any entry.
  std::function<base::Error()> begin;
  // Each entry whose stableKey, accountId and streamRef are all set; the
  // others are skipped.
  std::function<base::Error(const store::Channel&)> add;
};

// Reads the list from in, calling the sink; the sink's error goes to
// *sink_err with kRefused. A read error of in counts as the list's end.
ChannelList ReadChannelList(epg::Reader* in, const ChannelListSink& sink, base::Error* sink_err);

}  // namespace luram::app
