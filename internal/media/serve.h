// Serving a recording's media over HTTP: the part files of a recording,
// concatenated in order, offered as one "video/mp2t" resource with a single
// byte range (the first satisfiable one of a list), validators for finished recordings (ETag, Last-Modified,
// If-Range), an open-ended follow of a recording that still grows, and an
// estimated length where the caller can guess the final size. It knows
// nothing of recordings: the caller supplies the parts through a Source.
//
// Thread-safety: Serve runs on the request's task for as long as it follows
// a growing recording; it holds no lock and opens each part file read-only
// for one copy only, so the writer may append meanwhile. A Source is asked
// from that one task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/handler.h"

namespace luram::media {

// One part file: the first `size` bytes of `path` belong to the recording.
struct Part {
  std::string path;
  int64_t size = 0;
};

// A fresh view of the recording's parts.
struct PartsView {
  std::vector<Part> parts;  // in order
  bool growing = false;     // still being written
};

class Source {
 public:
  virtual ~Source() = default;
  // Asked again whenever a fresh view is needed; each answer may be longer
  // than the last.
  virtual base::Result<PartsView> Parts(const base::Context& ctx) = 0;
};

// The optional second face of a Source: the expected final total, given the
// bytes written so far.
class Estimator {
 public:
  virtual ~Estimator() = default;
  virtual int64_t EstimatedTotal(const base::Context& ctx, int64_t written) = 0;
};

// The pace of following a growing recording.
struct ServeOptions {
  // Between looks at the parts when the last one brought no bytes.
  base::Duration poll = std::chrono::milliseconds(500);
  // Looks in a row without new bytes after which the body ends.
  int max_idle_polls = 600;
};

// Answers the request (GET or HEAD) completely from the source; file_name,
// when not empty, goes into "Content-Disposition". Blocks while it follows a
// growing recording, until the growth stops, the growth stalls or the
// request's context ends.
void Serve(httpx::ResponseWriter& w, httpx::ServerRequest& r, Source& src, std::string_view file_name);
void Serve(httpx::ResponseWriter& w, httpx::ServerRequest& r, Source& src, std::string_view file_name,
           const ServeOptions& opts);

}  // namespace luram::media
