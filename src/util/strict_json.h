#pragma once
// Strict JSON reading for the program's own files and the service's answers.
//
// nlohmann-json on its own is too forgiving for these readers: it skips a byte-order mark and
// keeps the last of two equal keys without a word. `parse_strict_json` refuses both, and any
// text after the value other than space, tab, line feed and carriage return. The typed readers
// below then refuse a value of the wrong JSON type or an integer out of range; unknown keys are
// simply never asked for.
//
//   auto doc = util::parse_strict_json(bytes);
//   if (!doc) return defaults;
//   util::StrictObject obj(*doc);          // fails unless the value is an object
//   obj.field("volume", prefs.volume);     // std::uint8_t: 0..255, no sign, fraction or exponent
//   obj.field("microphone", prefs.microphone);  // null or a string
//   if (!obj.ok()) return defaults;        // obj.error() names the first fault

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvi::util {

using Json = nlohmann::json;

// Parses one JSON value: no byte-order mark, no repeated key in any object, nothing but
// white space (space, tab, LF, CR) around the value. Numbers keep their written kind:
// a non-negative integer is `number_unsigned`, a negative one `number_integer`, anything with a
// fraction or exponent (or too large for 64 bits) `number_float`.
std::expected<Json, std::string> parse_strict_json(std::string_view text);

// Typed readers of one value. Each fails with a short English reason.
std::expected<bool, std::string> json_bool(const Json& value);
std::expected<std::string, std::string> json_string(const Json& value);
// `null` gives none, a string gives the string.
std::expected<std::optional<std::string>, std::string> json_optional_string(const Json& value);
// A number written without minus sign, fraction or exponent, from 0 to `max`.
std::expected<std::uint64_t, std::string> json_unsigned(const Json& value, std::uint64_t max);
// A number written without fraction or exponent, from `min` to `max`.
std::expected<std::int64_t, std::string> json_signed(const Json& value, std::int64_t min,
                                                     std::int64_t max);

// Reads the members of one object field by field. A missing key leaves the target unchanged;
// the first fault is kept and every later read is skipped.
class StrictObject {
 public:
  explicit StrictObject(const Json& value);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The member named `key`, or nullptr when it is missing (or the reader has failed).
  const Json* find(std::string_view key) const;

  void field(std::string_view key, bool& out);
  void field(std::string_view key, std::string& out);
  void field(std::string_view key, std::optional<std::string>& out);

  template <std::unsigned_integral T>
  void field(std::string_view key, T& out) {
    read(key, [&](const Json& v) -> std::expected<void, std::string> {
      auto n = json_unsigned(v, std::numeric_limits<T>::max());
      if (!n) return std::unexpected(n.error());
      out = static_cast<T>(*n);
      return {};
    });
  }

  template <std::signed_integral T>
  void field(std::string_view key, T& out) {
    read(key, [&](const Json& v) -> std::expected<void, std::string> {
      auto n = json_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!n) return std::unexpected(n.error());
      out = static_cast<T>(*n);
      return {};
    });
  }

  // Reads a present member with `reader(const Json&) -> std::expected<void, std::string>`.
  template <typename Reader>
  void read(std::string_view key, Reader&& reader) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (auto r = std::forward<Reader>(reader)(*v); !r) fail(key, r.error());
  }

  // Records a fault of the caller's own (e.g. a value outside the allowed set).
  void fail(std::string_view key, std::string_view why);

 private:
  const Json* object_ = nullptr;
  std::string error_;
};

}  // namespace tolvi::util
