// The one place that knows every account kind's source: the engine opens
// channels through the Source interface only, and the sources build on the
// engine's header without the engine building on theirs.
#include "internal/base/text.h"
#include "internal/ingest/m3u_source.h"
#include "internal/ingest/stalker.h"
#include "internal/ingest/xtream.h"

namespace luram::ingest {

ProbeSlotsFunc ProbeSlots = &DefaultProbeSlots;

base::Result<std::unique_ptr<Source>> NewSource(SourceHost& host) {
  const std::string& kind = host.account().kind;
  if (kind == "m3u") return NewM3USource(host);
  if (kind == "xtream") return NewXtreamSource(host);
  if (kind == "stalker") return NewStalkerSource(host);
  return base::Fail(base::WrapMsg(
      ErrInvalidConfig(), fmt::format("{}: unknown account kind {}", ErrInvalidConfig().Message(), base::Quote(kind))));
}

}  // namespace luram::ingest
