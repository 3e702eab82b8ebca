#include "shell/plugins/autostart.h"

#include "shell/plugins/desktop_entry.h"

#include <fmt/format.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tolvi::shell::plugins {

LoginAutostart::LoginAutostart(std::string name, std::string app_name, std::string description,
                               std::string executable, std::vector<std::string> args)
    : name_(std::move(name)),
      app_name_(std::move(app_name)),
      description_(std::move(description)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

std::expected<LoginAutostart, std::string> LoginAutostart::for_this_program(
    std::string name, std::string app_name, std::string description,
    std::vector<std::string> args) {
  auto executable = current_executable();
  if (!executable) return std::unexpected(executable.error());
  return LoginAutostart(std::move(name), std::move(app_name), std::move(description),
                        std::move(*executable), std::move(args));
}

std::string LoginAutostart::entry_path() const {
  const std::string file = name_ + ".desktop";
  std::unique_ptr<gchar, decltype(&g_free)> path(
      g_build_filename(g_get_user_config_dir(), "autostart", file.c_str(), nullptr), g_free);
  return path.get();
}

std::expected<void, std::string> LoginAutostart::enable() const {
  std::vector<std::string> argv = {executable_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<std::pair<std::string, std::string>> keys = {
      {"Type", "Application"},
      {"Name", app_name_},
  };
  if (!description_.empty()) keys.emplace_back("Comment", description_);
  keys.emplace_back("Exec", exec_value(argv));
  keys.emplace_back("Terminal", "false");
  return write_desktop_entry(entry_path(), keys);
}

std::expected<void, std::string> LoginAutostart::disable() const {
  const std::string path = entry_path();
  if (g_unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("{} cannot be removed: {}", path, std::strerror(errno)));
  }
  return {};
}

std::expected<bool, std::string> LoginAutostart::is_enabled() const {
  const std::string path = entry_path();
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  GError* error = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &error)) {
    const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    std::string message = fmt::format("{} cannot be read: {}", path, error->message);
    g_error_free(error);
    if (missing) return false;
    return std::unexpected(std::move(message));
  }
  const bool hidden = g_key_file_get_boolean(file.get(), "Desktop Entry", "Hidden", nullptr);
  return !hidden;
}

}  // namespace tolvi::shell::plugins
