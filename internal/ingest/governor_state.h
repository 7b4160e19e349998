// The governor's state file, "ingest-governor.json" in the data directory:
// its JSON form, the checks a file read back must pass, the time strings it
// uses and the atomic write that replaces it.
//
// The file is ours, but it is read from disk at every start: a damaged or
// edited file must never crash the server, silence a host for longer than a
// provider could have asked, or point a portal's requests elsewhere. Decode
// therefore drops every value that fails its check, and keeps the rest.
//
// Thread-safety: every function may run on any task at once; the writes of
// one process are made one at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/ingest/governor.h"

namespace luram::ingest {

// Strike and penalty counters saturate here, in memory and in the file.
inline constexpr int kMaxGovCount = 1'000'000;

inline constexpr std::string_view kGovStateFile = "ingest-governor.json";

// What the file holds.
struct PersistedGov {
  std::string fingerprint;  // written when not empty; informative when read
  std::map<std::string, PersistedHost> hosts;
  std::map<std::string, std::string> endpoints;  // portal key -> endpoint path
};

// The file's text: members in their fixed order, map keys sorted, an indent
// of one space per level, no line end after the closing brace.
std::string EncodeGovState(const PersistedGov& g);

// The file read back, every field checked against its type and range (times
// against now: no silence may end more than the Retry-After cap and an hour
// ahead, no other time more than an hour). A value that fails is left out,
// with its place and fault appended to *dropped when given: the field, the
// list entry, the host entry (a bad host name) or the endpoint; the file
// fails only as a whole when it is not JSON, not an object, too large or
// too deeply nested. Lists come back oldest first. Keys it does not know are
// ignored.
base::Result<PersistedGov> DecodeGovState(std::string_view text, base::Time now,
                                          std::vector<std::string>* dropped = nullptr);

// RFC 3339 in the local time zone with its offset ("Z" at UTC), fractional
// seconds without trailing zeros; the zero Time as 0001-01-01T00:00:00Z.
std::string FormatStateTime(base::Time t);
// The inverse, for any offset; 0001-01-01T00:00:00Z gives the zero Time.
// Times the program cannot represent fail.
base::Result<base::Time> ParseStateTime(std::string_view s);

// Replaces dir/ingest-governor.json with data: written to a sibling ".tmp"
// (mode 600, never following a link) and renamed over it. dir is made
// (mode 750) when missing. Not synced to disk: losing the last seconds of
// this file costs at worst a silence forgotten.
base::Error WriteGovStateFile(const std::string& dir, std::string_view data);

// The file's text; a SysError with ENOENT when there is none. Files larger
// than any the governor writes fail.
base::Result<std::string> ReadGovStateFile(const std::string& dir);

}  // namespace luram::ingest
