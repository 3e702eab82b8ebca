#pragma once
// The key file of the desktop tests' application, and its bytes as the program left them.

#include <glib.h>

#include <filesystem>
#include <string>

namespace tolvi::testing {

inline std::filesystem::path key_file() {
  return std::filesystem::path(g_get_user_config_dir()) / "tolvi-test" / "hotkeys.json";
}

// "<missing>" when the file cannot be read.
inline std::string file_bytes(const std::filesystem::path& path) {
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return "<missing>";
  std::string out(data, size);
  g_free(data);
  return out;
}

}  // namespace tolvi::testing
