#include "shell/plugins/deep_link.h"

#include "shell/plugins/desktop_entry.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

namespace tolvi::shell::plugins::deep_link {

std::string handler_desktop_id(std::string_view scheme) {
  return fmt::format("{}-handler.desktop", scheme);
}

std::string handler_entry_path(std::string_view scheme) {
  std::unique_ptr<gchar, decltype(&g_free)> path(
      g_build_filename(g_get_user_data_dir(), "applications", handler_desktop_id(scheme).c_str(),
                       nullptr),
      g_free);
  return path.get();
}

std::expected<void, std::string> register_scheme(std::string_view scheme, std::string_view app_name,
                                                 const std::string& executable) {
  const std::string mime_type = fmt::format("x-scheme-handler/{}", scheme);
  const std::string path = handler_entry_path(scheme);
  auto written = write_desktop_entry(path, {
                                               {"Type", "Application"},
                                               {"Name", std::string(app_name)},
                                               {"Exec", exec_value({executable}, "%u")},
                                               {"Terminal", "false"},
                                               {"NoDisplay", "true"},
                                               {"MimeType", mime_type + ";"},
                                           });
  if (!written) return written;

  // Loading the entry by file name gives it its desktop id even when GIO's cached list of
  // applications has not seen the new file yet.
  std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(
      g_desktop_app_info_new_from_filename(path.c_str()), g_object_unref);
  if (!info) return std::unexpected(fmt::format("{} cannot be read back", path));
  GError* error = nullptr;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), mime_type.c_str(), &error)) {
    std::string message = fmt::format("the default handler of {} cannot be set: {}", mime_type,
                                      error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::unexpected(std::move(message));
  }
  return {};
}

std::expected<void, std::string> register_scheme(std::string_view scheme,
                                                 std::string_view app_name) {
  auto executable = current_executable();
  if (!executable) return std::unexpected(executable.error());
  return register_scheme(scheme, app_name, *executable);
}

std::vector<std::string> links_in_launch(const std::vector<std::string>& args,
                                         std::span<const std::string> schemes) {
  if (args.size() != 2) return {};
  const std::string& link = args[1];
  if (!g_uri_is_valid(link.c_str(), G_URI_FLAGS_NONE, nullptr)) return {};
  // An interned, lower-cased copy of the scheme; not to be freed.
  const char* scheme = g_uri_peek_scheme(link.c_str());
  if (!scheme) return {};
  for (const auto& registered : schemes) {
    if (g_ascii_strcasecmp(registered.c_str(), scheme) == 0) return {link};
  }
  return {};
}

}  // namespace tolvi::shell::plugins::deep_link
