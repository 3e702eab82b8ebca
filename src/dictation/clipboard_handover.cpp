#include "dictation/clipboard_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "settings/paths.h"
#include "shell/clipboard.h"
#include "util/encoding.h"
#include "util/unique_fd.h"
#include "util/log.h"

namespace tolvi::dictation {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A file older than this was left by a restart that never came, and one dated ahead by a clock
// that is not ours: neither is served.
constexpr std::chrono::seconds kFreshFor{120};
// A copy keeps at most 16 MiB of forms beside its text and image, in base64.
constexpr std::size_t kLargest = std::size_t{512} << 20;

// The session's own runtime folder (memory, the user's alone, gone at logout), where there is one.
std::optional<fs::path> runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !fs::path(runtime).is_absolute()) return std::nullopt;
  struct stat st {};
  if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return std::nullopt;
  return fs::path(runtime);
}

// Where process `pid` leaves its copy, first the runtime folder, then the data folder (none for a
// copy marked secret, which never goes to disk). The program it becomes keeps its pid.
std::vector<fs::path> file_paths(pid_t pid, bool secret) {
  std::vector<fs::path> paths;
  if (auto runtime = runtime_dir())
    paths.push_back(*runtime / fmt::format("brov-dictation-clipboard-{}.json", pid));
  if (auto data = lib::app_data_dir(); data && !secret)
    paths.push_back(*data / fmt::format("clipboard-at-restart-{}.json", pid));
  return paths;
}

void remove_files(pid_t pid) {
  std::error_code ec;
  for (const auto& path : file_paths(pid, false)) fs::remove(path, ec);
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

std::expected<bool, std::string> write_clipboard_file(const shell::ClipboardContents& contents,
                                                      pid_t pid) {
  remove_files(pid);
  const auto paths = file_paths(pid, contents.secret);
  if (paths.empty()) return false;
  const fs::path& path = paths.front();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // A fresh file of our own, never one that stands there (or that a link there names), moved
  // into place whole.
  std::string temp = path.string() + ".XXXXXX";
  util::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(std::strerror(errno));
  const std::string bytes = encode(contents);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::strerror(err));
  }
  return true;
}

std::optional<shell::ClipboardContents> take_clipboard_file(pid_t pid) {
  std::optional<shell::ClipboardContents> taken;
  for (const auto& path : file_paths(pid, false)) {
    // Never through a link, nor anything but a file of our own.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::error_code ec;
    fs::remove(path, ec);
    struct stat st {};
    if (taken || !fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != getuid() || static_cast<std::uintmax_t>(st.st_size) > kLargest)
      continue;
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const auto age = std::chrono::system_clock::now() - written;
    if (age < std::chrono::seconds(0) || age >= kFreshFor) continue;
    std::string text;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    taken = decode(text);
  }
  return taken;
}

void leave_clipboard_for_restart() {
  auto served = shell::clipboard_served();
  if (!served) {
    remove_files(getpid());
    return;
  }
  auto written = write_clipboard_file(*served, getpid());
  if (!written)
    util::log("[update] the clipboard could not be kept for the restart: {}", written.error());
  else if (!*written)
    util::log("[update] the clipboard is marked secret and there is no runtime folder: it is not "
              "kept for the restart");
}

void take_back_clipboard_for_restart() {
  remove_files(getpid());
}

void serve_clipboard_left_by_restart() {
  // At start and at a hand-over both: one of them serves it.
  static std::mutex serving;
  std::lock_guard lock(serving);
  auto contents = take_clipboard_file(getpid());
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

void pass_clipboard_left_by_restart(std::optional<pid_t> running) {
  auto contents = take_clipboard_file(getpid());
  if (!contents) return;
  if (!running) {
    util::log("[dictation] the clipboard of the copy before the restart is lost: the copy this "
              "launch hands over to cannot be found");
    return;
  }
  auto written = write_clipboard_file(*contents, *running);
  if (!written)
    util::log("[dictation] the clipboard of the copy before the restart could not be passed on: {}",
              written.error());
  else if (*written)
    util::log("[dictation] the clipboard of the copy before the restart is passed to the running "
              "copy");
}

}  // namespace tolvi::dictation
