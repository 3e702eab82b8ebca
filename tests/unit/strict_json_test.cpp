#include "util/strict_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using tolvi::util::Json;
using tolvi::util::parse_strict_json;
using tolvi::util::StrictObject;

TEST(StrictJson, AcceptsPlainDocuments) {
  struct Case {
    std::string text;
    Json want;
  };
  const std::vector<Case> cases = {
      {"{}", Json::object()},
      {" \t\r\n{\"a\":1}\n\r\t ", Json{{"a", 1u}}},
      {"[1,[2,{\"b\":[]}],\"x\"]",
       Json::array({1u, Json::array({2u, Json{{"b", Json::array()}}}), "x"})},
      {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", Json{{"a", {{"a", 1u}}}, {"b", {{"a", 2u}}}}},
      {"\"text\"", Json("text")},
      {"null", Json(nullptr)},
  };
  for (const auto& c : cases) {
    auto got = parse_strict_json(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(StrictJson, RefusesWhatNlohmannForgives) {
  const std::vector<std::string> bad = {
      "\xEF\xBB\xBF{}",                     // byte-order mark
      "{\"a\":1,\"a\":1}",                  // repeated key, same value
      "{\"a\":1,\"b\":{\"c\":1,\"c\":2}}",  // repeated key deeper down
      "{} {}",                              // a second value
      "{}x",                                // trailing text
      "{}\f",                               // form feed is not JSON white space
      "{}\v",
      std::string("{}\0", 3),  // trailing NUL (the parser stops there)
      std::string("{}\0{}", 5),
      "{} // note",            // comments
      "",                      // nothing at all
      "{\"a\":\"\xC3\x28\"}",  // invalid UTF-8 in a string
      "{\"a\":1,}",            // trailing comma
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(parse_strict_json(text).has_value()) << text;
  }
}

TEST(StrictJson, UnsignedIntegersAreWrittenPlainAndInRange) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;  // none: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"255", 255},
      {"256", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"70.0", std::nullopt},
      {"7e1", std::nullopt},
      {"1E0", std::nullopt},
      {"\"70\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits becomes a float
  };
  for (const auto& c : cases) {
    auto doc = parse_strict_json(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto n = tolvi::util::json_unsigned(*doc, 255);
    EXPECT_EQ(n.has_value(), c.want.has_value()) << c.text;
    if (n && c.want) {
      EXPECT_EQ(*n, *c.want) << c.text;
    }
  }
}

TEST(StrictJson, SignedIntegers) {
  auto read = [](const char* text) {
    return tolvi::util::json_signed(*parse_strict_json(text), -10, 10);
  };
  EXPECT_EQ(read("-10").value(), -10);
  EXPECT_EQ(read("10").value(), 10);
  EXPECT_EQ(read("-0").value(), 0);
  EXPECT_FALSE(read("11").has_value());
  EXPECT_FALSE(read("-11").has_value());
  EXPECT_FALSE(read("1.5").has_value());
  EXPECT_FALSE(read("18446744073709551615").has_value());
}

struct Record {
  std::optional<std::string> name;
  std::string mode = "system";
  bool flag = true;
  std::uint8_t small = 70;
  std::uint16_t wide = 7;
  std::int64_t stamp = 0;
};

std::optional<Record> read_record(const std::string& text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::nullopt;
  Record r;
  StrictObject obj(*doc);
  obj.field("name", r.name);
  obj.field("mode", r.mode);
  obj.field("flag", r.flag);
  obj.field("small", r.small);
  obj.field("wide", r.wide);
  obj.field("stamp", r.stamp);
  if (!obj.ok()) return std::nullopt;
  return r;
}

TEST(StrictObject, ReadsTypedFieldsAndSkipsUnknownKeys) {
  auto r = read_record(R"({"name":"mic","flag":false,"small":255,"wide":65535,"stamp":-5,)"
                       R"("other":{"deep":[1,2,{"x":null}]}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "mic");
  EXPECT_EQ(r->mode, "system");  // missing: left as it was
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->small, 255);
  EXPECT_EQ(r->wide, 65535);
  EXPECT_EQ(r->stamp, -5);

  auto n = read_record(R"({"name":null})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->name, std::nullopt);
}

TEST(StrictObject, RefusesWrongTypesAndRanges) {
  const char* bad[] = {
      R"([])",
      R"("x")",
      R"({"name":5})",
      R"({"mode":null})",
      R"({"flag":null})",
      R"({"flag":"true"})",
      R"({"small":256})",
      R"({"small":-1})",
      R"({"small":70.0})",
      R"({"wide":65536})",
      R"({"stamp":1.0})",
  };
  for (const char* text : bad) EXPECT_FALSE(read_record(text).has_value()) << text;
}

TEST(StrictObject, KeepsTheFirstFault) {
  Json doc = *parse_strict_json(R"({"a":"x","b":1})");
  StrictObject obj(doc);
  bool a = false;
  std::uint8_t b = 0;
  obj.field("a", a);
  obj.fail("b", "later");
  obj.field("b", b);
  EXPECT_FALSE(obj.ok());
  EXPECT_NE(obj.error().find("\"a\""), std::string::npos) << obj.error();
  EXPECT_EQ(b, 0);
}

TEST(StrictJson, DeepNestingNeitherCrashesNorOverflows) {
  std::string text(200000, '[');
  text += std::string(200000, ']');
  auto doc = parse_strict_json(text);
  EXPECT_TRUE(doc.has_value());
}

}  // namespace
