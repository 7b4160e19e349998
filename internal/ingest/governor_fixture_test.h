// What the governor's test files share: one fixed start and short names for
// the profiles, so that the admission tables read as tables.
#pragma once

#include "internal/base/clock.h"
#include "internal/ingest/governor.h"

namespace luram::ingest::govtest {

inline const base::Time kT0 = base::FromUnix(1'700'000'000);  // 2023-11-14T22:13:20Z
inline constexpr auto X = GovProfile::kXtream;
inline constexpr auto S = GovProfile::kStalker;
inline constexpr auto M = GovProfile::kM3U;

}  // namespace luram::ingest::govtest
