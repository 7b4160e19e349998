/*
 * Works on path and argument text alone and never touches the disk. VolumeOf is the base of the
 * path checks: a result of two characters is a drive, a longer one a share, and an empty one means
 * no volume. IsRootPath and IsWithin first clean their input through JoinPath, then compare what
 * is left after the volume. The quoting functions stand apart and build a command line one
 * argument at a time.
 */
#include "internal/platform/winpath.h"

#include "internal/base/text.h"
#include "internal/platform/platform.h"

namespace luram::platform::win {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Empty pieces are skipped, so "\a\\b\" gives "a" and "b". The views point into the caller's
// string, which must outlive them.
std::vector<std::string_view> Segments(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t end = s.find(sep);
    if (end != 0) out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

// A drive keeps its letter case; a share is returned with backslashes, so "//nas/tv/rec" gives
// "\\nas\tv". A host without a share, "\\nas" or "\\nas\", is no volume.
std::string VolumeOf(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) return std::string(path.substr(0, 2));
  if (path.size() > 2 && IsSep(path[0]) && IsSep(path[1]) && !IsSep(path[2])) {
    size_t host_end = 2;
    while (host_end < path.size() && !IsSep(path[host_end])) ++host_end;
    if (host_end >= path.size()) return "";
    size_t share_end = host_end + 1;
    while (share_end < path.size() && !IsSep(path[share_end])) ++share_end;
    if (share_end == host_end + 1) return "";
    std::string v(path.substr(0, share_end));
    for (char& c : v) {
      if (c == '/') c = '\\';
    }
    return v;
  }
  return "";
}

bool IsAbsolute(std::string_view path) {
  std::string v = VolumeOf(path);
  if (v.empty()) return false;
  if (v.size() > 2) return true;  // a share is a root of its own
  // "C:" and "C:x" are relative to the drive's current folder, so a separator must follow the
  // colon.
  return path.size() > 2 && IsSep(path[2]);
}

bool IsRootPath(std::string_view path, char sep) {
  if (sep != '\\') return path.empty() || JoinPath('/', {path}) == "/";
  std::string clean = JoinPath('\\', {path});
  std::string v = VolumeOf(clean);
  return clean == "." || clean == "\\" || clean == v || clean == v + "\\";
}

// The size check comes first because the subtraction would wrap around for a suffix longer than
// the text.
bool EndsWithFold(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && base::EqualFold(text.substr(text.size() - suffix.size()), suffix);
}

// Compares whole segments, not characters, so "C:\database" is not inside "C:\data".
bool IsWithin(std::string_view path, std::string_view base, char sep) {
  std::string p = JoinPath(sep, {path}), b = JoinPath(sep, {base});
  bool fold = sep == '\\';
  std::string pv = fold ? VolumeOf(p) : "", bv = fold ? VolumeOf(b) : "";
  if (!base::EqualFold(pv, bv)) return false;
  // A relative path and a rooted one have no relative path between them.
  // A share is a root of its own.
  bool p_rooted = pv.size() > 2 || (p.size() > pv.size() && p[pv.size()] == sep);
  bool b_rooted = bv.size() > 2 || (b.size() > bv.size() && b[bv.size()] == sep);
  if (p_rooted != b_rooted) return false;
  std::string_view prest = std::string_view(p).substr(pv.size());
  std::string_view brest = std::string_view(b).substr(bv.size());
  auto ps = Segments(prest, sep), bs = Segments(brest, sep);
  if (bs.size() == 1 && bs[0] == ".") bs.clear();
  if (ps.size() == 1 && ps[0] == ".") ps.clear();
  // A path with fewer segments cannot lie below base; this also keeps ps[i] in range in the loop.
  if (ps.size() < bs.size()) return false;
  for (size_t i = 0; i < bs.size(); ++i) {
    if (bs[i] == "..") return false;  // a base above its start cannot be compared
    if (fold ? !base::EqualFold(ps[i], bs[i]) : ps[i] != bs[i]) return false;
  }
  return true;
}

// Counts backslashes and writes them only once the next character is known. For a\"b one backslash
// is pending at the quote, so 1 * 2 + 1 = 3 are written and the result is a\\\"b.
std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  if (!quote && arg.find('"') == std::string_view::npos) return std::string(arg);
  std::string out = quote ? "\"" : "";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as themselves unless a quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  if (quote) {
    // Without doubling, the last backslash of "C:\with space\" would escape the closing quote. The
    // unquoted branch has no such quote and writes them as they are.
    out.append(backslashes * 2, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

std::string QuoteArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += QuoteArg(args[i]);
  }
  return out;
}

}  // namespace luram::platform::win
