// The components that the App makes from a Deps refuse to be made without
// what they cannot work without, naming themselves, instead of failing at
// their first use.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/scheduling.h"
#include "internal/app/settings_service.h"
#include "internal/app/slot_prober.h"
#include "internal/app/state_view.h"
#include "internal/app/status_loop.h"
#include "internal/remoteaccess/remote_access.h"
#include "internal/server/listeners.h"
#include "internal/webremote/web_access.h"

namespace luram::server {
namespace {

template <typename R>
std::string ErrorOf(const R& made) {
  return made ? std::string() : made.error().Message();
}

TEST(ComponentNew, MissingDependenciesAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ErrorOf(app::StatusLoop::New({})), "status loop: no hub"},
      {ErrorOf(app::SlotProber::New({})), "slot prober: no store"},
      {ErrorOf(app::Scheduling::New({})), "scheduling: no store"},
      {ErrorOf(webremote::WebAccess::New({})), "web access: no store"},
      {ErrorOf(app::StateView::New({})), "state view: a component it reads is missing"},
      {ErrorOf(remoteaccess::RemoteAccess::New({})), "remote access: no identity"},
      {ErrorOf(app::SettingsService::New(base::Context(), {})), "settings: no store"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // What needs nothing is made from nothing.
  EXPECT_TRUE(Listeners::New({}));
}

}  // namespace
}  // namespace luram::server
