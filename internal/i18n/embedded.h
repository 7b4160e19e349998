// The locale files compiled into the program by the build (embed_locales.cmake
// writes the table from locales/*.json).
//
// Thread-safety: constant data.
#pragma once

#include <span>
#include <string_view>

namespace luram::i18n::internal {

struct LocaleFile {
  std::string_view name;  // "locales/en.json"
  std::string_view data;
};

std::span<const LocaleFile> LocaleFiles();

}  // namespace luram::i18n::internal
