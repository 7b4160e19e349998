// The guide parser on a generated guide of 200,000 programmes (500 channels
// of 400 half-hour slots, every programme with title, sub-title,
// description, category, episode numbers and icon, as large guides carry
// them). The document is produced as it is read, so the benchmark also
// shows that parsing needs no more memory than its buffers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "internal/epg/guide_fixtures.h"
#include "internal/epg/reader.h"
#include "internal/epg/xmltv.h"

namespace luram::epg {
namespace {

constexpr int kChannels = 500;
constexpr int kPerChannel = 400;
constexpr int64_t kT0 = 1'700'000'000;
constexpr int64_t kSlot = 1800;

// The guide, one programme element at a time.
class GeneratedGuide final : public Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (pos_ == chunk_.size()) {
      if (!Next()) return size_t{0};
    }
    size_t k = std::min(n, chunk_.size() - pos_);
    std::memcpy(buf, chunk_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int64_t bytes() const { return bytes_; }

 private:
  bool Next() {
    pos_ = 0;
    chunk_.clear();
    if (state_ == 0) {
      chunk_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv>\n";
      for (int ch = 0; ch < kChannels; ++ch) {
        chunk_ += "  <channel id=\"channel-" + std::to_string(ch) + ".example\"><display-name>Channel " +
                  std::to_string(ch) + "</display-name></channel>\n";
      }
      state_ = 1;
    } else if (state_ == 1) {
      int ch = index_ / kPerChannel, i = index_ % kPerChannel;
      int64_t start = kT0 + i * kSlot;
      chunk_ = "  <programme start=\"" + fixtures::XMLTVTime(start, "+0100") + "\" stop=\"" +
               fixtures::XMLTVTime(start + kSlot, "+0100") + "\" channel=\"channel-" + std::to_string(ch) +
               ".example\">\n    <title lang=\"en\">Programme " + std::to_string(i % 50) +
               " &amp; Friends</title>\n    <sub-title lang=\"en\">Episode " + std::to_string(i) +
               "</sub-title>\n    <desc lang=\"en\">A description of a typical length for a guide entry, "
               "about one line of text, sometimes two.</desc>\n    <category lang=\"en\">Entertainment</category>\n"
               "    <episode-num system=\"onscreen\">S01E" +
               std::to_string(i) + "</episode-num>\n    <episode-num system=\"xmltv_ns\">0." + std::to_string(i) +
               ".</episode-num>\n    <icon src=\"http://images.example/" + std::to_string(i % 50) +
               ".png\"/>\n  </programme>\n";
      if (++index_ == kChannels * kPerChannel) state_ = 2;
    } else if (state_ == 2) {
      chunk_ = "</tv>\n";
      state_ = 3;
    } else {
      return false;
    }
    bytes_ += static_cast<int64_t>(chunk_.size());
    return true;
  }

  int state_ = 0;
  int index_ = 0;
  std::string chunk_;
  size_t pos_ = 0;
  int64_t bytes_ = 0;
};

// keep_every: 1 keeps every channel, 10 one channel in ten (a household
// that uses part of a large guide).
void BM_ParseGuide(benchmark::State& state) {
  const int keep_every = static_cast<int>(state.range(0));
  int64_t programmes = 0, bytes = 0;
  for (auto _ : state) {
    GeneratedGuide guide;
    ParseFilter filter;
    if (keep_every > 1) {
      filter.keep = [keep_every](std::string_view id) {
        // "channel-N.example"
        int n = std::atoi(std::string(id.substr(8)).c_str());
        return n % keep_every == 0;
      };
    }
    int64_t kept = 0;
    auto count = Parse(guide, filter, [&kept](store::Programme&& p) {
      benchmark::DoNotOptimize(p);
      ++kept;
      return base::Error();
    });
    if (!count || *count != kChannels * kPerChannel) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(kept);
    programmes += *count;
    bytes += guide.bytes();
  }
  state.counters["programmes/s"] = benchmark::Counter(static_cast<double>(programmes), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ParseGuide)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace luram::epg

BENCHMARK_MAIN();
