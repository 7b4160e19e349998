/*
 * Cuts the list into lines and fields as views into the input, and copies only the name and digest
 * of a line that passes the checks into the result map. A line that does not fit is skipped, so
 * one bad entry does not lose the others.
 */
#include "internal/update/sums.h"

#include <vector>

namespace luram::update {
namespace {

constexpr size_t kMaxSumsLine = 64 * 1024;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The white space that separates fields (the line feed ends the line).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::map<std::string, std::string> ParseSums(std::string_view list) {
  std::map<std::string, std::string> out;
  while (!list.empty()) {
    size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (line.size() > kMaxSumsLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2 || fields[0].size() != 64) continue;
    bool hex = true;
    for (char c : fields[0]) hex = hex && IsHex(c);
    if (!hex) continue;
    std::string name(fields[1]);
    // A name with blanks was split above and is put together again: "*my  file.zip" arrives as
    // "*my" and "file.zip" and ends as "my file.zip", so a run of blanks shrinks to one space.
    for (size_t k = 2; k < fields.size(); ++k) {
      name += ' ';
      name += fields[k];
    }
    if (!name.empty() && name.front() == '*') name.erase(0, 1);
    std::string digest(fields[0]);
    for (char& c : digest) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = std::move(digest);
  }
  return out;
}

}  // namespace luram::update
