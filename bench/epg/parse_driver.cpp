// The driver of parse_vs_xmllint. `gen FILE MB` writes a guide of about MB
// megabytes: programmes with credits, ratings, titles in several languages,
// entity references and non-ASCII text, as large guides carry them.
// `parse FILE` reads FILE through the guide parser, dropping what it hands
// over, and prints the programmes decoded and kept; `digest FILE` also
// prints a digest of every programme handed over, to check that a change
// to the parser leaves its output alone. Built with the benchmarks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/epg/guide_fixtures.h"
#include "internal/epg/reader.h"
#include "internal/epg/xmltv.h"

namespace {

using namespace luram;

constexpr int kChannels = 800;
constexpr int64_t kT0 = 1'700'000'000;
constexpr int64_t kSlot = 1800;

const char* const kLangs[] = {"en", "fr", "de", "ru", "ja"};
const char* const kTitles[] = {
    "Programme &amp; Friends",       "Le journal de l&apos;après-midi", "Tatort: Müller &amp; Söhne", "Новости дня",
    "ニュース &#x30BB;&#x30F3;ター",
};
const char* const kDescs[] = {
    "A description of a typical length for a guide entry, about one line of text, sometimes two &lt;new&gt;.",
    "Un résumé d&apos;épisode comme les guides en portent, « entre guillemets » et avec des accents &#233;.",
    "Eine Beschreibung mit Umlauten: Größe, Übermut und Äpfel &amp; Birnen, wie üblich.",
    "Описание передачи обычной длины, с кавычками &quot;ёлочки&quot; и прочим текстом.",
    "番組の説明文です。長さは普通で、記号 &amp; も含まれます。",
};

struct File {
  FILE* f;
  void Put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }
};

int Generate(const char* path, long mb) {
  File out{std::fopen(path, "wb")};
  if (!out.f) return std::perror(path), 1;
  const long long want = mb * 1024LL * 1024LL;
  long long written = 0;
  auto put = [&](const std::string& s) {
    out.Put(s);
    written += static_cast<long long>(s.size());
  };
  put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
      "<tv generator-info-name=\"bench\">\n");
  for (int ch = 0; ch < kChannels; ++ch) {
    put("  <channel id=\"ch" + std::to_string(ch) + ".example\">\n    <display-name lang=\"en\">Channel " +
        std::to_string(ch) + "</display-name>\n    <icon src=\"http://logos.example/" + std::to_string(ch) +
        ".png\"/>\n  </channel>\n");
  }
  for (long long i = 0; written < want; ++i) {
    int ch = static_cast<int>(i % kChannels);
    long long slot = i / kChannels;
    int64_t start = kT0 + slot * kSlot;
    int a = static_cast<int>(i % 5), b = static_cast<int>((i / 5) % 5);
    std::string s = "  <programme start=\"" + luram::epg::fixtures::XMLTVTime(start, "+0100") + "\" stop=\"" +
                    luram::epg::fixtures::XMLTVTime(start + kSlot, "+0100") + "\" channel=\"ch" + std::to_string(ch) +
                    ".example\">\n";
    s += std::string("    <title lang=\"") + kLangs[a] + "\">" + kTitles[a] + "</title>\n";
    s += std::string("    <title lang=\"") + kLangs[b] + "\">" + kTitles[b] + "</title>\n";
    s += "    <sub-title lang=\"en\">Episode " + std::to_string(slot % 300) + "</sub-title>\n";
    s += std::string("    <desc lang=\"") + kLangs[a] + "\">" + kDescs[a] + "</desc>\n";
    s += std::string("    <desc lang=\"") + kLangs[b] + "\">" + kDescs[b] + "</desc>\n";
    s += "    <credits>\n      <director>Jeanne Dupré</director>\n"
         "      <actor role=\"Kommissar\">Jürgen Schäfer</actor>\n"
         "      <actor role=\"Witness\">Анна Петрова</actor>\n"
         "      <presenter>Lee &amp; Kim</presenter>\n    </credits>\n";
    s += "    <date>2023</date>\n";
    s += std::string("    <category lang=\"en\">Drama</category>\n    <category lang=\"") + kLangs[b] +
         "\">Série</category>\n";
    s += "    <episode-num system=\"xmltv_ns\">0." + std::to_string(slot % 300) +
         ".</episode-num>\n    <episode-num system=\"onscreen\">S01E" + std::to_string(slot % 300) + "</episode-num>\n";
    s += "    <icon src=\"http://images.example/p/" + std::to_string(i % 997) + ".jpg?w=300&amp;h=200\"/>\n";
    s += "    <video><aspect>16:9</aspect><quality>HDTV</quality></video>\n";
    s += "    <rating system=\"FSK\">\n      <value>12</value>\n    </rating>\n"
         "    <star-rating><value>7/10</value></star-rating>\n";
    s += "  </programme>\n";
    // Counted here rather than inside put: a loop condition that only a
    // lambda changes reads to the compiler as one that never does.
    out.Put(s);
    written += static_cast<long long>(s.size());
  }
  put("</tv>\n");
  return std::fclose(out.f) == 0 ? 0 : 1;
}

class FileReader final : public epg::Reader {
 public:
  explicit FileReader(FILE* f) : f_(f) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return std::fread(buf, 1, n, f_); }

 private:
  FILE* f_;
};

// FNV-1a over every field of every programme: two builds that print the same
// digest for a guide handed over the same programmes.
struct Digest {
  uint64_t h = 1469598103934665603ULL;
  void Add(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ 0xFF) * 1099511628211ULL;
  }
  void Add(int64_t v) { Add(std::to_string(v)); }
};

int ParseFile(const char* path, bool digest) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return std::perror(path), 1;
  std::setvbuf(f, nullptr, _IONBF, 0);  // the parser has its own buffer
  FileReader r(f);
  int64_t kept = 0;
  Digest d;
  auto count = epg::Parse(r, epg::ParseFilter{}, [&](store::Programme&& p) {
    ++kept;
    if (digest) {
      for (std::string_view s : {std::string_view(p.epg_id), std::string_view(p.title), std::string_view(p.sub_title),
                                 std::string_view(p.category), std::string_view(p.descr), std::string_view(p.icon_url),
                                 std::string_view(p.episode_num), std::string_view(p.series_key)}) {
        d.Add(s);
      }
      d.Add(p.start), d.Add(p.stop);
    }
    return base::Error();
  });
  std::fclose(f);
  if (!count) {
    std::fprintf(stderr, "parse: %s\n", count.error().Message().c_str());
    return 1;
  }
  std::printf("%lld %lld", static_cast<long long>(*count), static_cast<long long>(kept));
  if (digest) std::printf(" %016llx", static_cast<unsigned long long>(d.h));
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "gen") == 0) return Generate(argv[2], std::atol(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0) return ParseFile(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "digest") == 0) return ParseFile(argv[2], true);
  std::fprintf(stderr, "usage: parse_driver gen FILE MB | parse FILE | digest FILE\n");
  return 2;
}
