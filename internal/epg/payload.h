// Opening a downloaded guide: plain XML, gzip or zip, told apart by the
// first bytes of the body (servers mislabel their Content-Encoding, so it is
// never consulted). gzip is inflated as it streams; a zip, whose directory
// sits at its end, is first copied into a scratch file "epg-*.zip".
//
// Thread-safety: a Payload belongs to one task.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/epg/reader.h"

namespace luram::epg {

// The read buffer in front of the body, which the first bytes are peeked
// through.
inline constexpr size_t kPayloadBuffer = 64 * 1024;

// The decoded document. Destroying it closes the decoders and deletes the
// scratch file, if any.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual Reader& reader() = 0;
};

// Opens the payload that body carries; body must outlive the result. A zip
// is staged in scratch_dir (created with mode 0700 when missing). Fails for
// a bad gzip header, a zip that cannot be copied or read, and a zip with no
// entry to read ("zip without xml"); the scratch file is gone then too.
base::Result<std::unique_ptr<Payload>> OpenPayload(Reader* body, const std::string& scratch_dir);

// Deletes scratch files that a crash left in scratch_dir.
void RemoveStaleScratch(const std::string& scratch_dir);

}  // namespace luram::epg
