#include "util/session_kind.h"

#include <cstdlib>
#include <string_view>

namespace tolvi::util {

bool is_wayland() {
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) return true;
  const char* kind = std::getenv("XDG_SESSION_TYPE");
  return kind != nullptr && std::string_view(kind) == "wayland";
}

}  // namespace tolvi::util
