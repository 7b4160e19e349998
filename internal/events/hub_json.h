// PublishJSON: publishing values that nlohmann-json can encode. Kept apart from
// hub.h so that the hub's wide audience does not compile nlohmann.
//
// Thread-safety: as Hub::Publish.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/events/hub.h"

namespace luram::events {

namespace detail {

// Whole-number doubles in j become integers, so that they print in the
// shortest form (5, not 5.0), as every JSON answer of the server does.
void ShortestNumbers(nlohmann::ordered_json& j);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The value's JSON text; absent when no value is given (nullptr, nullopt, an
// empty optional) or when encoding fails, which is not reported.
template <typename T>
RawJSON Encode(const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
    return RawJSON();
  } else if constexpr (IsOptional<V>::value) {
    if (!value) return RawJSON();
    return Encode(*value);
  } else {
    try {
      nlohmann::ordered_json j = value;
      ShortestNumbers(j);
      return RawJSON(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } catch (...) {
      return RawJSON();
    }
  }
}

}  // namespace detail

// Publishes an event of `kind` whose recording and data parts are the JSON
// encodings of the values given; `at` is stamped by the hub. Pass nullptr (or
// an empty optional) for a part that has no value. Encoding happens before
// the hub's lock is taken.
template <typename R = std::nullptr_t, typename D = std::nullptr_t>
void PublishJSON(Hub& hub, std::string kind, const R& recording = nullptr, const D& data = nullptr) {
  Event ev;
  ev.kind = std::move(kind);
  ev.recording = detail::Encode(recording);
  ev.data = detail::Encode(data);
  hub.Publish(std::move(ev));
}

}  // namespace luram::events
