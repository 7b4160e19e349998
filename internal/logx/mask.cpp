#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/logx/logx.h"

namespace luram::logx {
namespace {

// A replacement: kept capture groups and literal text, in order.
struct Piece {
  int group;  // > 0: that capture group as written; 0: the literal
  const char* literal;
};

struct Pattern {
  std::unique_ptr<RE2> re;
  std::vector<Piece> replacement;
};

// Latin-1 mode makes every byte one character, so a stray byte of invalid
// UTF-8 inside a credential is matched like any other and cannot cut the
// match short.
std::vector<Pattern> Compile() {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_case_sensitive(false);
  opt.set_log_errors(false);
  struct PatternDef {
    const char* re;
    std::vector<Piece> replacement;
  };
  const PatternDef pattern_defs[] = {
      {R"(\b(password|passwd|pass|pwd|username|user|mac|token|play_token|auth|key|secret|jws|deviceToken|pairingSecret)(["']?\s*[=:]\s*["']?)[^&\s"',;}]+)",
       {{1, nullptr}, {2, nullptr}, {0, "***"}}},
      {R"((authorization:\s*bearer\s+)\S+)", {{1, nullptr}, {0, "***"}}},
      {R"((bearer\s+)[A-Za-z0-9._+/=-]{8,})", {{1, nullptr}, {0, "***"}}},
      {R"(/(live|movie|series|timeshift)/[^/\s]+/[^/\s]+/)", {{0, "/"}, {1, nullptr}, {0, "/***/***/"}}},
      {R"(\b(?:[0-9a-f]{2}[:%3A-]{1,3}){5}[0-9a-f]{2}\b)", {{0, "**:**:**:**:**:**"}}},
      {R"((https?://)[^/@\s]+@)", {{1, nullptr}, {0, "***@"}}},
  };
  std::vector<Pattern> out;
  for (const PatternDef& s : pattern_defs) {
    out.push_back(Pattern{std::make_unique<RE2>(s.re, opt), s.replacement});
  }
  return out;
}

const std::vector<Pattern>& Patterns() {
  // Kept alive like the sink and the secrets: a line logged during static
  // destruction must not meet destroyed patterns.
  static const std::vector<Pattern>* patterns = new std::vector<Pattern>(Compile());
  return *patterns;
}

// Text with, for each byte, its offset in the original line (-1 for bytes a
// replacement wrote). It lets the secret step find what is left of a secret
// that a pattern only partly replaced.
struct Traced {
  std::string text;
  std::vector<int64_t> origin;

  void Copy(const Traced& from, size_t pos, size_t len) {
    text.append(from.text, pos, len);
    origin.insert(origin.end(), from.origin.begin() + pos, from.origin.begin() + pos + len);
  }
  void Write(std::string_view lit) {
    text.append(lit);
    origin.insert(origin.end(), lit.size(), -1);
  }
};

Traced Apply(const Pattern& p, const Traced& in) {
  const RE2& re = *p.re;
  if (!re.ok()) return in;
  const int ngroups = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(ngroups);
  Traced out;
  out.text.reserve(in.text.size());
  out.origin.reserve(in.text.size());
  const re2::StringPiece text(in.text);
  size_t pos = 0;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
    size_t begin = groups[0].data() - text.data();
    size_t end = begin + groups[0].size();
    out.Copy(in, pos, begin - pos);
    for (const Piece& piece : p.replacement) {
      if (piece.group == 0) {
        out.Write(piece.literal);
      } else if (groups[piece.group].data() != nullptr) {
        out.Copy(in, groups[piece.group].data() - text.data(), groups[piece.group].size());
      }
    }
    if (end == begin) {  // none of ours match empty, but never loop on one
      if (begin < text.size()) out.Copy(in, begin, 1);
      end = begin + 1;
    }
    pos = end;
  }
  if (pos < text.size()) out.Copy(in, pos, text.size() - pos);
  return out;
}

struct Secrets {
  std::mutex mu;
  std::set<std::string> known;
  // Longest first, so a secret that contains another is replaced whole.
  std::vector<std::string> ordered;
};

Secrets& TheSecrets() {
  static Secrets* s = new Secrets();  // outlives every logging thread at exit
  return *s;
}

// Marks, for each byte of s, whether it lies inside an occurrence of a secret
// (overlapping occurrences included).
std::vector<bool> Covered(std::string_view s, const std::vector<std::string>& secrets) {
  std::vector<bool> mark(s.size(), false);
  for (const std::string& secret : secrets) {
    for (size_t at = s.find(secret); at != std::string_view::npos; at = s.find(secret, at + 1)) {
      std::fill(mark.begin() + at, mark.begin() + at + secret.size(), true);
    }
  }
  return mark;
}

Traced ReplaceAll(const Traced& in, const std::string& secret) {
  Traced out;
  size_t pos = 0;
  for (size_t at = in.text.find(secret); at != std::string::npos; at = in.text.find(secret, pos)) {
    out.Copy(in, pos, at - pos);
    out.Write("***");
    pos = at + secret.size();
  }
  out.Copy(in, pos, in.text.size() - pos);
  return out;
}

std::string MaskOrThrow(std::string_view line) {
  Traced t;
  t.text.assign(line);
  t.origin.resize(line.size());
  for (size_t i = 0; i < line.size(); ++i) t.origin[i] = static_cast<int64_t>(i);
  for (const Pattern& p : Patterns()) t = Apply(p, t);

  Secrets& secrets = TheSecrets();
  std::scoped_lock lock(secrets.mu);
  if (secrets.ordered.empty()) return std::move(t.text);
  for (const std::string& secret : secrets.ordered) {
    if (t.text.find(secret) != std::string::npos) t = ReplaceAll(t, secret);
  }
  // A pattern may have replaced part of a secret (a password holding a space
  // after "pass="): what it kept of the secret is hidden too.
  std::vector<bool> in_secret = Covered(line, secrets.ordered);
  std::string out;
  out.reserve(t.text.size());
  for (size_t i = 0; i < t.text.size();) {
    int64_t o = t.origin[i];
    if (o < 0 || !in_secret[o]) {
      out += t.text[i++];
      continue;
    }
    while (i < t.text.size() && t.origin[i] >= 0 && in_secret[t.origin[i]]) ++i;
    out += "***";
  }
  return out;
}

}  // namespace

std::string Mask(std::string_view line) {
  try {
    return MaskOrThrow(line);
  } catch (...) {
    // Out of memory: a line that cannot be masked is not written as it was.
    return "***";
  }
}

void RegisterSecret(std::string_view secret) {
  if (secret.size() < 4) return;
  Secrets& s = TheSecrets();
  std::scoped_lock lock(s.mu);
  if (!s.known.emplace(secret).second) return;
  auto at =
      std::find_if(s.ordered.begin(), s.ordered.end(), [&](const std::string& x) { return x.size() < secret.size(); });
  s.ordered.emplace(at, secret);
}

}  // namespace luram::logx
