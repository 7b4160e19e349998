// Fuzzes the guide parser: the lenient tokenizer, the programme decoding and
// the time stamps. Whatever the document, the parse ends (with programmes or
// an error), reading it in pieces of any size gives exactly what reading it
// whole gives, and every programme kept respects the store's limits.
//
// Built with afl++ by scripts/fuzz (the code under test uses the base
// library, which clang cannot compile).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/cut_reader.h"
#include "fuzz/fuzz_input.h"
#include "internal/epg/xml_tokenizer.h"
#include "internal/epg/xmltv.h"

using namespace luram;
using luram::fuzz::Check;

namespace {

struct Outcome {
  std::vector<store::Programme> kept;
  int64_t count = -1;
  std::string error;
};

Outcome ParseWith(epg::Reader& r, const epg::ParseFilter& filter) {
  Outcome o;
  auto res = epg::Parse(r, filter, [&](store::Programme&& p) {
    o.kept.push_back(std::move(p));
    return base::Error();
  });
  if (res) {
    o.count = *res;
  } else {
    o.error = res.error().Message();
  }
  return o;
}

void CheckProgramme(const store::Programme& p, const epg::ParseFilter& filter) {
  Check(!p.epg_id.empty());
  Check(p.stop > p.start);
  if (filter.from > 0) Check(p.stop >= filter.from);
  if (filter.to > 0) Check(p.start <= filter.to);
  Check(p.title.size() <= epg::kTitleLimit);
  Check(p.sub_title.size() <= epg::kSubTitleLimit);
  Check(p.category.size() <= epg::kCategoryLimit);
  Check(p.descr.size() <= epg::kDescrLimit);
  Check(p.icon_url.size() <= epg::kIconLimit);
  Check(p.episode_num.size() <= epg::kEpisodeLimit);
}

// Every token of the document with all text decoded, as no guide read asks
// for it: the entity and line-end decoding of every text run gets fuzzed too.
void Tokenize(std::string_view doc, uint32_t seed) {
  fuzz::CutReader r(doc, seed, 97);
  epg::XMLTokenizer tz(&r, 4096);
  tz.WantText(true);
  int64_t depth = 0;
  for (size_t n = 0; n <= doc.size() + 2; n++) {
    auto t = tz.Next();
    if (!t) return;
    const epg::XMLToken& tok = **t;
    if (tok.kind == epg::TokenKind::kEndOfDocument) {
      Check(depth == 0);
      return;
    }
    if (tok.kind == epg::TokenKind::kStart) {
      Check(!tok.name.empty() && tok.attrs.size() <= epg::kMaxAttrs);
      Check(++depth <= static_cast<int64_t>(epg::kMaxDepth));
    }
    if (tok.kind == epg::TokenKind::kEnd) Check(--depth >= 0);
    if (tok.kind == epg::TokenKind::kText) Check(tok.text.size() <= epg::kMaxText + 8);
  }
  // Each token consumes input: more tokens than bytes is a loop.
  Check(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint32_t seed = in.Byte() | (uint32_t{in.Byte()} << 8);
  const uint8_t mode = in.Byte();
  std::string_view doc = in.Rest();

  epg::ParseFilter filter;
  if (mode & 1) filter.keep = [](std::string_view id) { return id.size() % 2 == 1; };
  if (mode & 2) filter.from = 1'705'320'000;
  if (mode & 4) filter.to = 1'705'406'400;

  epg::StringReader whole{std::string(doc)};
  Outcome a = ParseWith(whole, filter);
  fuzz::CutReader cut(doc, seed, 97);
  Outcome b = ParseWith(cut, filter);
  Check(a.error == b.error);
  Check(a.count == b.count);
  Check(a.kept == b.kept);
  Check(a.error.empty() == (a.count >= 0));
  Check(a.count < 0 || static_cast<int64_t>(a.kept.size()) <= a.count);
  for (const auto& p : a.kept) CheckProgramme(p, filter);

  Tokenize(doc, seed);
  // The time stamps alone, on the first line of the document.
  if (auto t = epg::ParseTime(doc.substr(0, doc.find('\n'))))
    Check(*t > -(int64_t{1} << 40) && *t < (int64_t{1} << 40));
  return 0;
}
