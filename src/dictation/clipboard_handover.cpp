#include "dictation/clipboard_handover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "settings/paths.h"
#include "shell/clipboard.h"
#include "util/encoding.h"
#include "util/fs.h"
#include "util/log.h"

namespace tolvi::dictation {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A file older than this was left by a restart that never came: it is not served.
constexpr std::chrono::seconds kFreshFor{120};
// A copy keeps at most 16 MiB of forms beside its text and image, in base64.
constexpr std::size_t kLargest = std::size_t{512} << 20;

// In the session's own runtime folder where there is one (memory, the user's alone, gone at
// logout); else in the data folder.
std::optional<fs::path> file_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && fs::path(runtime).is_absolute()) {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
      return fs::path(runtime) / "brov-dictation-clipboard.json";
  }
  auto data = lib::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "clipboard-at-restart.json";
}

std::string encode(const shell::ClipboardContents& c) {
  json j = json::object();
  if (c.text) j["text"] = *c.text;
  if (c.image)
    j["image"] = {{"width", c.image->width},
                  {"height", c.image->height},
                  {"rgba", util::base64_encode(std::span<const std::uint8_t>(c.image->rgba))}};
  json forms = json::array();
  for (const auto& t : c.targets)
    forms.push_back(
        {{"name", t.name}, {"type", t.type}, {"format", t.format}, {"data", util::base64_encode(t.data)}});
  j["targets"] = std::move(forms);
  j["secret"] = c.secret;
  return j.dump();
}

std::optional<shell::ClipboardContents> decode(const std::string& text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  shell::ClipboardContents c;
  try {
    if (j.contains("text")) c.text = j.at("text").get<std::string>();
    if (j.contains("image")) {
      const json& im = j.at("image");
      auto rgba = util::base64_decode(im.at("rgba").get<std::string>());
      if (!rgba) return std::nullopt;
      c.image = shell::ClipboardImage{im.at("width").get<int>(), im.at("height").get<int>(),
                                      std::move(*rgba)};
    }
    for (const json& t : j.at("targets")) {
      auto data = util::base64_decode(t.at("data").get<std::string>());
      if (!data) return std::nullopt;
      c.targets.push_back({t.at("name").get<std::string>(), t.at("type").get<std::string>(),
                           t.at("format").get<int>(), std::string(data->begin(), data->end())});
    }
    c.secret = j.at("secret").get<bool>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return c;
}

}  // namespace

void leave_clipboard_for_restart() {
  auto path = file_path();
  if (!path) return;
  std::error_code ec;
  auto served = shell::clipboard_served();
  if (!served) {
    fs::remove(*path, ec);
    return;
  }
  if (auto written = util::write_private_file_atomically(*path, encode(*served)); !written)
    util::log("[update] the clipboard could not be kept for the restart: {}", written.error());
}

void take_back_clipboard_for_restart() {
  if (auto path = file_path()) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

void serve_clipboard_left_by_restart() {
  auto path = file_path();
  if (!path) return;
  std::error_code ec;
  const auto written = fs::last_write_time(*path, ec);
  if (ec) return;  // none left
  const bool fresh = fs::file_time_type::clock::now() - written < kFreshFor;
  auto read = util::read_small_file(*path, kLargest);
  fs::remove(*path, ec);
  if (!fresh || !read) return;
  auto contents = decode(*read);
  if (!contents) return;
  if (shell::clipboard_owned_elsewhere()) {
    util::log("[dictation] the clipboard of the copy before the restart is not served: another "
              "application took the clipboard");
    return;
  }
  if (auto set = shell::set_clipboard_contents(*contents); !set) {
    util::log("[dictation] the clipboard of the copy before the restart could not be served: {}",
              set.error());
    return;
  }
  util::log("[dictation] the clipboard of the copy before the restart is served again");
}

}  // namespace tolvi::dictation
