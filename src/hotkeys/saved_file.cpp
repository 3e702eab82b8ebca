#include "hotkeys/saved_file.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <utility>

#include "util/fs.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/unicode.h"

namespace tolvi::hotkeys {
namespace {

// Chord texts the program used to write as its defaults; keeping them would pin old users to
// chords that are no longer offered.
void drop_former_defaults(Saved& saved) {
  if (saved.dictate == "Ctrl+Alt+Space") saved.dictate.reset();
  if (saved.ask == "Ctrl+Alt+H") saved.ask.reset();
  if (saved.draw == "Ctrl+Alt+D") saved.draw.reset();
}

std::expected<void, std::string> read_said(const util::Json& value, std::vector<std::string>& out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return std::unexpected(std::string("not a list"));
  std::vector<std::string> ids;
  for (const auto& item : value) {
    auto id = util::json_string(item);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  out = std::move(ids);
  return {};
}

std::optional<Saved> try_parse_saved(std::string_view text) {
  auto doc = util::parse_strict_json(text);
  if (!doc) return std::nullopt;
  Saved saved;
  util::StrictObject obj(*doc);
  obj.field("dictate", saved.dictate);
  obj.field("ask", saved.ask);
  obj.field("draw", saved.draw);
  obj.field("pasteLast", saved.paste_last);
  obj.field("toggle", saved.toggle);
  obj.field("welcomed", saved.welcomed);
  obj.field("noticed", saved.noticed);
  obj.read("said", [&](const util::Json& v) { return read_said(v, saved.said); });
  if (!obj.ok()) return std::nullopt;
  drop_former_defaults(saved);
  return saved;
}

// The user's text of a key file that cannot be read as one goes beside it before the next write
// replaces it, said once: a file set aside with these very bytes is not set aside again.
void keep_aside(const std::filesystem::path& file, const std::string& bytes) {
  if (util::is_blank(bytes)) return;
  std::filesystem::path bad = file;
  bad += ".bad";
  if (auto earlier = util::read_small_file(bad, kKeyFileCap); earlier && *earlier == bytes) return;
  if (auto kept = util::write_file_atomically(bad, bytes); !kept) {
    util::log("[hotkeys] {} cannot be read as key settings and could not be kept aside: {}",
              file.string(), kept.error());
    return;
  }
  util::log("[hotkeys] {} cannot be read as key settings: kept as {}; the keys start afresh",
            file.string(), bad.string());
}

// A file too large to be a key file is moved aside whole, never read or copied: whatever it
// holds stays the user's, and the next start finds no file there to look at again.
void move_aside(const std::filesystem::path& file) {
  auto bad = util::set_aside(file);
  if (!bad) {
    util::log("[hotkeys] {} cannot be read as key settings and could not be kept aside: {}",
              file.string(), bad.error());
    return;
  }
  util::log("[hotkeys] {} cannot be read as key settings: kept as {}; the keys start afresh",
            file.string(), bad->string());
}

}  // namespace

Saved parse_saved(std::string_view text) {
  return try_parse_saved(text).value_or(Saved{});
}

Saved read_saved(const std::filesystem::path& path) {
  const std::filesystem::path file = util::link_target(path);
  auto bytes = util::read_small_file(file, kKeyFileCap);
  if (!bytes) {
    if (bytes.error().kind == util::ReadFault::TooLarge) move_aside(file);
    return {};
  }
  std::optional<Saved> saved = try_parse_saved(*bytes);
  if (!saved) {
    keep_aside(file, *bytes);
    return {};
  }
  return std::move(*saved);
}

std::string saved_text(const Saved& saved) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&j](const char* key, const std::optional<std::string>& value) {
    if (value) j[key] = *value;
  };
  put("dictate", saved.dictate);
  put("ask", saved.ask);
  put("draw", saved.draw);
  put("pasteLast", saved.paste_last);
  put("toggle", saved.toggle);
  j["welcomed"] = saved.welcomed;
  put("noticed", saved.noticed);
  if (!saved.said.empty()) j["said"] = saved.said;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool write_saved_file(const std::filesystem::path& path, const Saved& saved) {
  return util::write_file_atomically(path, saved_text(saved)).has_value();
}

}  // namespace tolvi::hotkeys
