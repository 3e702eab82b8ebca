#pragma once
// Environment variables the program sets for itself and the libraries it loads (GTK, WebKit and
// the web processes WebKit starts), which the programs it starts must not inherit: a browser or
// helper opened from here runs as it would from the user's own session.

#include <string>
#include <vector>

namespace tolvi::util {

// Sets `name` for this process and remembers it as the program's own, with the value it had
// before. Not thread-safe (setenv is not): call at start-up, before any thread starts.
void set_own_env(const char* name, const char* value);

// The environment for a program this process starts: this process's own, with each variable
// set_own_env set as the session had it (or unset, where it had none). `envp()` stays valid while
// the object lives.
class ChildEnvironment {
 public:
  ChildEnvironment();
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace tolvi::util
