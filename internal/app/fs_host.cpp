/*
 * Decides whether a volume has room for the recordings folder, and turns folder browser refusals
 * into API errors.
 */
#include "internal/app/fs_host.h"

#include "internal/app/api_error.h"
#include "internal/diskx/diskx.h"

namespace luram::app {
namespace {

const fsbrowse::Flavour& P() { return fsbrowse::Posix(); }

}  // namespace

SpaceVerdict SpaceVerdictFor(uint64_t free, bool crossing, int64_t bytes) {
  if (diskx::TestLimit() > 0) return {};
  // A 1 GiB move across volumes needs 1.25 GiB free, one within a volume 256 MiB; a negative size
  // adds nothing.
  uint64_t need = kSpaceReserve + (crossing && bytes > 0 ? static_cast<uint64_t>(bytes) : 0);
  if (free < need) return {"insufficient_space", "not enough free space on this volume"};
  return {};
}

bool SamePath(std::string_view a, std::string_view b) { return P().SamePath(a, b); }

base::Error FsErr(const base::Error& err) {
  if (const auto* e = base::As<fsbrowse::Error>(err)) return APIErr(e->status, e->code, e->message);
  return err;
}

}  // namespace luram::app
