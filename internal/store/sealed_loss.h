// What secret.key no longer opens. The store seals account credentials,
// guide addresses and the pairing secret under secret.key; a database
// restored without its key (or beside another one) keeps those rows, whose
// sealed values then read as empty. This says which kinds were lost, so
// that the server can tell its owner at start instead of failing later
// with an empty account.
//
// Thread-safety: FindSealedLoss reads through the store and may run on any
// task; SealedLoss is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace luram::store {

class Store;

struct SealedLoss {
  int64_t accounts = 0;       // accounts whose credentials or mirrors do not open
  int64_t guide_sources = 0;  // guide sources whose address does not open
  bool pairing_secret = false;

  bool Any() const { return accounts > 0 || guide_sources > 0 || pairing_secret; }
  // The one line that says what was lost and what to do; "" when nothing
  // was.
  std::string Line() const;
};

// The accounts and guide sources that do not open, and whether the sealed
// pairing secret (given as the server row stores it; empty when none was
// made yet) does not. The error of a read that failed.
base::Result<SealedLoss> FindSealedLoss(const base::Context& ctx, Store& st, std::string_view pairing_secret_enc);

}  // namespace luram::store
