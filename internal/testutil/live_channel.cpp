/*
 * Makes a clip and has nginx serve its folder at a rate that spreads the file over its playing
 * time.
 */
#include "internal/testutil/live_channel.h"

#include <filesystem>

#include "internal/testutil/ffmpeg.h"

namespace luram::testutil {

std::unique_ptr<Nginx> ServeLiveChannel(const std::string& root, const std::string& name, int seconds) {
  std::filesystem::create_directories(root);
  ClipOptions o;
  o.seconds = seconds;
  auto clip = MakeClip(root + "/" + name, o);
  if (clip.empty()) return nullptr;
  // 1,000,000 bytes over 10 seconds give 100001; the 1 keeps the rate from being 0, which nginx
  // takes as unlimited.
  auto nginx = std::make_unique<Nginx>(root, NginxOptions{.limit_rate = std::to_string(clip.size() / seconds + 1)});
  if (!nginx->ok()) return nullptr;
  return nginx;
}

}  // namespace luram::testutil
