// The store's raw connections, for the store's own code and for tests only
// (a test may need a row no method writes, such as a damaged sealed value):
// no other component's code includes this header; each keeps its rows
// through Store's methods, which hold all of the server's SQL.
//
// Thread-safety: as Store's pools; a lease is used by one task at a time.
#pragma once

#include "internal/store/store.h"

namespace luram::store::detail {

class Conns {
 public:
  // The writer connection, once free; ctx's error when ctx ends first.
  static base::Result<Lease> W(Store& s, const base::Context& ctx) { return s.W(ctx); }
  // A read-only connection of the pool.
  static base::Result<Lease> R(Store& s, const base::Context& ctx) { return s.R(ctx); }
};

}  // namespace luram::store::detail
