#include "util/own_env.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

extern char** environ;

namespace tolvi::util {

namespace {

std::mutex g_mutex;
// Each variable the program set for itself, with what the session had given it (none: unset).
std::map<std::string, std::optional<std::string>, std::less<>>& own_names() {
  static auto* names = new std::map<std::string, std::optional<std::string>, std::less<>>;
  return *names;
}

}  // namespace

void set_own_env(const char* name, const char* value) {
  std::lock_guard lock(g_mutex);
  if (!own_names().contains(name)) {
    const char* before = std::getenv(name);
    own_names().emplace(name, before ? std::optional<std::string>(before) : std::nullopt);
  }
  setenv(name, value, 1);
}

ChildEnvironment::ChildEnvironment() {
  std::lock_guard lock(g_mutex);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!own_names().contains(entry.substr(0, entry.find('=')))) entries_.emplace_back(entry);
  }
  for (const auto& [name, before] : own_names())
    if (before) entries_.push_back(name + "=" + *before);
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace tolvi::util
