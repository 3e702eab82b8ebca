#include "util/own_env.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

extern char** environ;

namespace tolvi::util {

namespace {

std::mutex g_mutex;
std::set<std::string, std::less<>>& own_names() {
  static auto* names = new std::set<std::string, std::less<>>;
  return *names;
}

}  // namespace

void set_own_env(const char* name, const char* value) {
  setenv(name, value, 1);
  std::lock_guard lock(g_mutex);
  own_names().insert(name);
}

ChildEnvironment::ChildEnvironment() {
  std::lock_guard lock(g_mutex);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!own_names().contains(entry.substr(0, entry.find('=')))) entries_.emplace_back(entry);
  }
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace tolvi::util
