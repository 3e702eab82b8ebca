#include "util/strict_json.h"

#include <fmt/format.h>

#include <vector>

namespace tolvi::util {

namespace {

// Builds the DOM from SAX events, refusing a key that its object already holds.
class StrictDomBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictDomBuilder(Json& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    if (obj.contains(k)) {
      error_ = fmt::format("the key \"{}\" appears twice", k);
      return false;
    }
    // Reserve the slot now; the value event fills it.
    pending_ = &obj[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

 private:
  // Places a value where the parser is: the root, the pending key of an object, or the end of
  // an array. Returns the stored value.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_object()) {
      *pending_ = std::move(v);
      return pending_;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  std::string error_;
};

const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "an integer";
    case Json::value_t::number_float:
      return "a number with a fraction or exponent";
    default:
      return "not a JSON value";
  }
}

std::string expected_but(std::string_view wanted, const Json& v) {
  return fmt::format("expected {}, found {}", wanted, kind_name(v));
}

}  // namespace

std::expected<Json, std::string> parse_strict_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("the text begins with a byte-order mark"));
  }
  // The parser takes a NUL byte for the end of the input; JSON allows none outside escapes.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("the text holds a NUL byte"));
  }
  Json root;
  StrictDomBuilder builder(root);
  // strict: only white space may follow the value; comments are not JSON.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("not JSON") : builder.error());
  }
  return root;
}

std::expected<bool, std::string> json_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(expected_but("a boolean", value));
  return value.get<bool>();
}

std::expected<std::string, std::string> json_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(expected_but("a string", value));
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> json_optional_string(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(expected_but("a string or null", value));
  return std::optional<std::string>(value.get<std::string>());
}

std::expected<std::uint64_t, std::string> json_unsigned(const Json& value, std::uint64_t max) {
  // A negative integer (even "-0") parses as number_integer, a fraction or exponent as float.
  if (!value.is_number_unsigned()) {
    return std::unexpected(expected_but("a non-negative integer", value));
  }
  const auto n = value.get<std::uint64_t>();
  if (n > max) return std::unexpected(fmt::format("{} is larger than {}", n, max));
  return n;
}

std::expected<std::int64_t, std::string> json_signed(const Json& value, std::int64_t min,
                                                     std::int64_t max) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (max < 0 || n > static_cast<std::uint64_t>(max)) {
      return std::unexpected(fmt::format("{} is larger than {}", n, max));
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < min || n > max) {
      return std::unexpected(fmt::format("{} is outside {}..{}", n, min, max));
    }
    return n;
  }
  return std::unexpected(expected_but("an integer", value));
}

StrictObject::StrictObject(const Json& value) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = expected_but("an object", value);
  }
}

const Json* StrictObject::find(std::string_view key) const {
  if (!ok()) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

void StrictObject::field(std::string_view key, bool& out) {
  read(key, [&](const Json& v) -> std::expected<void, std::string> {
    auto b = json_bool(v);
    if (!b) return std::unexpected(b.error());
    out = *b;
    return {};
  });
}

void StrictObject::field(std::string_view key, std::string& out) {
  read(key, [&](const Json& v) -> std::expected<void, std::string> {
    auto s = json_string(v);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  });
}

void StrictObject::field(std::string_view key, std::optional<std::string>& out) {
  read(key, [&](const Json& v) -> std::expected<void, std::string> {
    auto s = json_optional_string(v);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  });
}

void StrictObject::fail(std::string_view key, std::string_view why) {
  if (error_.empty()) error_ = fmt::format("\"{}\": {}", key, why);
}

}  // namespace tolvi::util
