#include "util/start_in_place.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "util/own_env.h"

namespace tolvi::util {

void start_in_place(const std::string& path, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ChildEnvironment env;
  execve(path.c_str(), argv.data(), env.envp());
}

}  // namespace tolvi::util
