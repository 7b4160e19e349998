// The one name lookup of the program: bounded by a Context, so that neither
// a hanging name service nor a slow one holds a caller past its deadline or
// past its end. A few tasks of this component, started on first use and
// kept for the life of the process, run the system's blocking lookup; the
// caller waits for the answer and for ctx in one wait. A lookup whose
// caller stopped waiting is taken off the queue when it has not started,
// and otherwise frees what it holds once the name service answers.
//
// Thread-safety: LookupHost may run on any number of tasks at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace luram::netx {

// The failure the resolver reported for a name: its code (EAI_*) and text.
struct LookupError {
  std::string host;
  int code = 0;
  std::string text;  // gai_strerror(code)
  // "lookup <host>: <text>"
  std::string Message() const;
};

// The addresses of host in the resolver's order, in canonical text form
// (CanonicalIP), without repeats. A literal address is given back at once.
// A name is looked up until the answer comes or ctx ends (its deadline is
// the time limit): then the error is ctx's, wrapped as "lookup <host>: ...";
// a resolver failure is a LookupError. An answer without addresses is a
// LookupError with code EAI_NONAME.
base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host);
// The same for one address family: AF_INET or AF_INET6 gives addresses of
// that family only, AF_UNSPEC both (as above). A literal of the other
// family is a LookupError with code EAI_ADDRFAMILY.
base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host, int family);

// The lookups not freed yet: those waited for and those given up on that a
// task still runs.
size_t LookupsInFlight();

}  // namespace luram::netx
