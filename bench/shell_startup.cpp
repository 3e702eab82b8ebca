// Start-up of the normal mode to its ready line and to its first window on screen, and the memory the program and its
// web processes hold while idle (PSS from /proc/<pid>/smaps_rollup).
// Needs an X server and a session bus:
//   tests/desktop/run-under-xvfb.sh build-test/bench/bench_shell_startup
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string program() {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "src" / "brov-dictation").string();
}

pid_t launch(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts the program with its standard output on a pipe; `out` gets the reading end.
pid_t launch_piped(std::vector<std::string> args, int& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  out = -1;
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  out = fds[0];
  return pid;
}

// True once a line containing `text` was read from `fd` within `limit`.
bool wait_for_output(int fd, const std::string& text, std::chrono::seconds limit) {
  auto end_at = Clock::now() + limit;
  std::string seen;
  while (Clock::now() < end_at) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

void end(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// True once a top-level window titled "Tolvi" is viewable.
bool window_shown(Display* d) {
  // Windows come and go between the calls: an error about one that went is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool shown = false;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return false;
  for (unsigned int i = 0; i < count && !shown; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      shown = std::string(name) == "Tolvi";
      XFree(name);
    }
  }
  if (children) XFree(children);
  return shown;
}

bool wait_for_window(Display* d, std::chrono::seconds limit) {
  auto end_at = Clock::now() + limit;
  while (Clock::now() < end_at) {
    if (window_shown(d)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The process and every process below it.
std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      auto paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(stat.substr(paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (ppid == all[i]) all.push_back(std::stoi(name));
    }
  }
  return all;
}

long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

void StartupToReadyLine(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    int out = -1;
    pid_t pid = launch_piped({program()}, out);
    bool ready = pid > 0 && wait_for_output(out, "[app] ready:", std::chrono::seconds(30));
    auto took = std::chrono::duration<double>(Clock::now() - start).count();
    if (pid > 0) end(pid);
    if (out >= 0) close(out);
    if (!ready) {
      state.SkipWithError("no ready line came");
      break;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(StartupToReadyLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void StartupToFirstWindow(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    auto start = Clock::now();
    pid_t pid = launch({program()});
    bool shown = wait_for_window(d, std::chrono::seconds(30));
    auto took = std::chrono::duration<double>(Clock::now() - start).count();
    end(pid);
    if (!shown) {
      state.SkipWithError("no window came");
      break;
    }
    state.SetIterationTime(took);
  }
  XCloseDisplay(d);
}
BENCHMARK(StartupToFirstWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void IdleResidentMemory(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    pid_t pid = launch({program()});
    if (!wait_for_window(d, std::chrono::seconds(30))) {
      end(pid);
      state.SkipWithError("no window came");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    long own = pss_kb(pid), total = 0;
    auto all = tree(pid);
    for (pid_t p : all) total += pss_kb(p);
    state.counters["program_pss_MiB"] = static_cast<double>(own) / 1024.0;
    state.counters["with_web_processes_pss_MiB"] = static_cast<double>(total) / 1024.0;
    state.counters["processes"] = static_cast<double>(all.size());
    end(pid);
  }
  XCloseDisplay(d);
}
BENCHMARK(IdleResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
