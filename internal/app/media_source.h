// A recording as the media server sees it: its part files, whether it still
// grows, and a guess at its final size while it does. The API's media route
// and the web page's media route hand one to media::Serve.
//
// Thread-safety: asked from the serving task only; each call reads the
// recorder and the store afresh, on the request's context, so a client that
// leaves ends its reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/media/serve.h"
#include "internal/store/views_fwd.h"

namespace luram::recorder {
class RecorderView;
}

namespace luram::app {

class MediaSource final : public media::Source, public media::Estimator {
 public:
  MediaSource(store::RecordingStore& recordings, recorder::RecorderView& rec, const base::Clock& clock,
              std::string recording_id)
      : recordings_(recordings), rec_(rec), clock_(clock), id_(std::move(recording_id)) {}

  // The recorder's parts of the recording; its error when they cannot be
  // read.
  base::Result<media::PartsView> Parts(const base::Context& ctx) override;

  // The expected final size of a growing recording: the bytes so far, plus
  // what the rate seen since its start would add until its end, 3% more,
  // cut to whole packets. The rate is taken as 1 MB/s before 10 s have
  // passed or while nothing was written. written itself once the end has
  // passed; 0 when the recording cannot be read.
  int64_t EstimatedTotal(const base::Context& ctx, int64_t written) override;

 private:
  store::RecordingStore& recordings_;
  recorder::RecorderView& rec_;
  const base::Clock& clock_;
  std::string id_;
};

// The download name of a recording: its title without double quotes, then
// ".ts".
std::string MediaFileName(std::string_view title);

}  // namespace luram::app
