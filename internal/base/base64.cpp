/*
 * Packs three bytes into four characters of a 64-character alphabet, and unpacks them by gathering
 * six bits per character and giving out a byte whenever eight are ready. Both directions take
 * their alphabet and padding rule from the form alone, so text made in one form decodes in that
 * form. No state is kept between calls.
 */
#include "internal/base/base64.h"

#include <array>
#include <cstdint>

namespace luram::base {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view AlphabetOf(Base64Form f) {
  return f == Base64Form::kStd || f == Base64Form::kStdRaw ? kStdAlphabet : kURLAlphabet;
}
bool Padded(Base64Form f) { return f == Base64Form::kStd || f == Base64Form::kURL; }

}  // namespace

std::string Base64Encode(std::string_view in, Base64Form form) {
  const std::string_view alphabet = AlphabetOf(form);
  const bool pad = Padded(form);
  std::string out;
  // Rounds up to whole quads: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, which the raw forms
  // do not fill.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in, Base64Form form) {
  const std::string_view alphabet = AlphabetOf(form);
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  std::string chars;
  chars.reserve(in.size());
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    chars += c;
  }
  if (Padded(form)) {
    // Whole quads; up to two pads end the last one. A pad anywhere else is
    // outside the alphabet below.
    if (chars.size() % 4 != 0) return std::nullopt;
    for (int k = 0; k < 2 && !chars.empty() && chars.back() == '='; ++k) chars.pop_back();
  } else if (chars.size() % 4 == 1) {
    // One character over holds six bits, less than a byte; two or three over stand for one or two
    // bytes.
    return std::nullopt;
  }
  std::string out;
  out.reserve(chars.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : chars) {
    int v = value[static_cast<unsigned char>(c)];
    // Also refuses "=" in the raw forms, where no padding was taken off.
    if (v < 0) return std::nullopt;
    // "TW" is 19 and 22: 19 << 6 | 22 = 1238, 12 bits, and 1238 >> 4 = 77, "M"; four bits wait for
    // the next character.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace luram::base
