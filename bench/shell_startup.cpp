// Start-up of the normal mode to its ready line, to its settings window on screen and to the page's
// first frame in that window, with a timeline of the steps between (BROV_STARTUP_TIMELINE), and
// the memory the program and its web processes hold while idle (PSS from /proc/<pid>/smaps_rollup).
// Each start gets fresh HOME and XDG folders, as a first start on an account would.
// Needs an X server and a session bus:
//   tests/desktop/run-under-xvfb.sh build-test/bench/bench_shell_startup
// With TOLVI_BENCH_PROGRAM naming another build (main's, say), that build is timed in the same run,
// its starts alternating with this build's; its counters carry the prefix "other_".
// The window's figures have a floor, timed in the same run too (prefix "floor_"): a bare GTK window
// with one web view showing the settings page's files, shown once its page has loaded.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stat.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The built program.
std::string program() {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "src" / "brov-dictation").string();
}

// The build TOLVI_BENCH_PROGRAM names, timed beside this one (before and after a change, under the
// same load): the starts alternate between the two.
std::optional<std::string> other_program() {
  if (const char* other = std::getenv("TOLVI_BENCH_PROGRAM"); other && *other) return other;
  return std::nullopt;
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

// The viewable top-level window titled "Tolvi", if there is one.
std::optional<Window> settings_window(Display* d) {
  // Windows come and go between the calls: an error about one that went is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::optional<Window> shown;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
  for (unsigned int i = 0; i < count && !shown; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (std::string(name) == "Tolvi") shown = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return shown;
}

bool wait_for_window(Display* d, std::chrono::seconds limit) {
  auto end_at = Clock::now() + limit;
  while (Clock::now() < end_at) {
    if (settings_window(d)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// True once the window shows more than one colour: the page has painted. Until then the window
// is its background colour alone (the web view draws that colour too before the page's first
// frame), so a window that is merely on screen does not count.
bool page_painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  long differing = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if (XGetPixel(image, x, y) != first) ++differing;
  XDestroyImage(image);
  // Text and the sidebar's edges alone cover far more than this.
  return differing * 200 > static_cast<long>(a.width) * a.height;
}

// Tells when the settings window has changed on screen, through the X server's damage reports, so
// that its picture is read only when something was drawn.
class PaintWatch {
 public:
  explicit PaintWatch(Display* d) : d_(d) {
    int error_base = 0;
    available_ = XDamageQueryExtension(d, &event_base_, &error_base);
  }
  PaintWatch(const PaintWatch&) = delete;
  PaintWatch& operator=(const PaintWatch&) = delete;
  ~PaintWatch() { stop(); }

  bool available() const { return available_; }

  void watch(Window w) {
    stop();
    damage_ = XDamageCreate(d_, w, XDamageReportNonEmpty);
    XSync(d_, False);
  }

  // True when the window was drawn since the last call (or since watch()).
  bool drawn() {
    bool any = false;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == event_base_ + XDamageNotify) any = true;
    }
    if (any) XDamageSubtract(d_, damage_, None, None);
    return any;
  }

  void stop() {
    if (damage_) XDamageDestroy(d_, damage_);
    damage_ = 0;
    XSync(d_, True);  // drops what is queued for the window that was
  }

 private:
  Display* d_;
  bool available_ = false;
  int event_base_ = 0;
  Damage damage_ = 0;
};

// The processes whose parent is `parent`, with their names.
std::vector<std::pair<pid_t, std::string>> children(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = tolvi::bench::read_stat(e.path() / "stat"); stat && stat->ppid == parent)
      found.emplace_back(std::stoi(name), stat->comm);
  }
  return found;
}

// The process and every process below it.
std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (const auto& [child, name] : children(all[i])) all.push_back(child);
  return all;
}

// Ends the program and waits until its web processes have gone too, so that the next start does
// not share the processors with the last one's ending.
void end(pid_t pid) {
  const std::vector<pid_t> all = tree(pid);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  for (pid_t p : all) {
    while (p != pid && kill(p, 0) == 0 && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

// One start of the program with fresh HOME and XDG folders, its output stamped line by line.
struct Start {
  double ready_ms = -1;    // "[app] ready:" after exec
  double window_ms = -1;   // the settings window viewable after exec (it is shown once its page loaded)
  double painted_ms = -1;  // the page's first frame in the window after exec
  std::vector<std::pair<std::string, double>> steps;  // in the order they came, ms after exec
};

// The environment of a start: this one's, with fresh folders and the start-up timeline on.
std::vector<std::string> start_environment(const std::filesystem::path& dir) {
  std::vector<std::string> env;
  const auto replaced = [](std::string_view entry) {
    for (std::string_view name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
                                  "BROV_STARTUP_TIMELINE=", "TOLVI_STARTUP_TIMELINE="})
      if (entry.starts_with(name)) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  for (const char* sub : {"home", "config", "data", "cache"}) std::filesystem::create_directories(dir / sub);
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  env.push_back("BROV_STARTUP_TIMELINE=1");
  env.push_back("TOLVI_STARTUP_TIMELINE=1");  // the name older builds read
  return env;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Names a line for the timeline: "[startup] <step> at <monotonic ms>" carries its own time (the
// program's clock is this one), any other line is stamped when it was read.
std::pair<std::string, double> step_of(const std::string& line, Clock::time_point exec, Clock::time_point read) {
  if (line.starts_with("[startup] ")) {
    const auto at = line.rfind(" at ");
    if (at != std::string::npos) {
      const double mono = std::strtod(line.c_str() + at + 4, nullptr);
      const double exec_mono = std::chrono::duration<double, std::milli>(exec.time_since_epoch()).count();
      return {line.substr(10, at - 10), mono - exec_mono};
    }
  }
  // The log line up to its first varying part.
  std::string name = line.substr(0, line.find_first_of(":(0123456789"));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return {"log: " + name, ms_between(exec, read)};
}

Start start_once(const std::string& path, const std::vector<std::string>& extra_args,
                 Display* window_display, PaintWatch* paint) {
  Start run;
  char dir_template[] = "/tmp/tolvi-startup.XXXXXX";
  const char* made = mkdtemp(dir_template);
  if (!made) return run;
  const std::filesystem::path dir(made);
  auto env_strings = start_environment(dir);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{path};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto exec = Clock::now();
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  const int out = fds[0];

  // Reads lines until the ready line and, where asked, the window; 30 s at most.
  const auto end_at = exec + std::chrono::seconds(30);
  std::string pending;
  std::optional<Window> window;
  bool looked = false;  // the first look needs no report: the page may have drawn before the watch
  // WebKit's processes, seen once they run their own program (their name changes at the exec).
  std::vector<std::pair<std::string, std::string>> helpers{
      {"WebKitNetworkPr", "proc: network process running"},
      {"WebKitWebProces", "proc: web process running"}};
  auto next_scan = exec;
  while (pid > 0 && Clock::now() < end_at) {
    if (!helpers.empty() && Clock::now() >= next_scan) {
      for (const auto& [child, name] : children(pid))
        for (auto h = helpers.begin(); h != helpers.end(); ++h)
          if (h->first == name) {
            run.steps.emplace_back(h->second, ms_between(exec, Clock::now()));
            helpers.erase(h);
            break;
          }
      next_scan = Clock::now() + std::chrono::milliseconds(4);
    }
    if (window_display && !window && (window = settings_window(window_display))) {
      run.window_ms = ms_between(exec, Clock::now());
      run.steps.emplace_back("settings window viewable", run.window_ms);
      paint->watch(*window);
    }
    if (window && run.painted_ms < 0 && (paint->drawn() || !looked)) {
      looked = true;
      if (page_painted(window_display, *window)) {
        run.painted_ms = ms_between(exec, Clock::now());
        run.steps.emplace_back("settings page painted", run.painted_ms);
      }
    }
    if (run.ready_ms >= 0 && (!window_display || run.painted_ms >= 0)) break;
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, window_display ? 2 : 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    const auto read_at = Clock::now();
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      run.steps.push_back(step_of(line, exec, read_at));
      if (run.ready_ms < 0 && line.starts_with("[app] ready:")) run.ready_ms = ms_between(exec, read_at);
    }
  }
  if (paint) paint->stop();
  if (pid > 0) end(pid);
  close(out);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Each step's median time after exec and median time since the step before it, in the order of
// the first start's steps.
void print_timeline(const std::string& title, const std::vector<Start>& runs) {
  std::printf("\n%s: median over %zu starts (ms after exec; step = since the step mark before, log lines from\n"
              "other threads and WebKit's processes (proc:) shown where they came)\n",
              title.c_str(), runs.size());
  std::vector<std::string> order;
  for (const auto& [name, at] : runs.front().steps)
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  const auto time_of = [](const Start& run, const std::string& name) -> std::optional<double> {
    for (const auto& [n, at] : run.steps)
      if (n == name) return at;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::vector<double> at, step;
    for (const auto& run : runs) {
      auto t = time_of(run, order[i]);
      if (!t) continue;
      at.push_back(*t);
      // The mark before: log lines from other threads come between the steps, not as steps.
      std::optional<double> before = 0.0;
      for (std::size_t j = i; j-- > 0;)
        if (!order[j].starts_with("log: ") && !order[j].starts_with("proc: ")) {
          before = time_of(run, order[j]);
          break;
        }
      if (before) step.push_back(*t - *before);
    }
    std::printf("  %8.1f  %+8.1f  %s\n", median(at), median(step), order[i].c_str());
  }
  std::fflush(stdout);
}

// Starts counted per build: 7, or TOLVI_BENCH_STARTS of them (more give steadier medians on a busy
// machine).
int starts_per_build() {
  if (const char* n = std::getenv("TOLVI_BENCH_STARTS"); n && std::atoi(n) > 0) return std::atoi(n);
  return 7;
}

// One build's starts and what they measured.
struct Series {
  std::string path;
  std::string counter_prefix;  // "" for this build, "other_" for TOLVI_BENCH_PROGRAM's, "floor_"
  std::vector<Start> runs;
  std::vector<double> ready, shown, painted;
};

// Starts each build starts_per_build() times, after one start that is not counted (it wakes the bus's
// services, such as the keyring, and fills the system's caches); with two builds the starts
// alternate, so that both meet the same load.
void measure_starts(benchmark::State& state, const std::vector<std::string>& args, bool window,
                    const std::string& title) {
  Display* d = nullptr;
  if (window && !(d = XOpenDisplay(nullptr))) {
    state.SkipWithError("no X display");
    return;
  }
  std::optional<PaintWatch> paint;
  if (d && !paint.emplace(d).available()) {
    XCloseDisplay(d);
    state.SkipWithError("the X server reports no damage");
    return;
  }
  PaintWatch* watch = paint ? &*paint : nullptr;
  std::vector<Series> builds{{program(), "", {}, {}, {}, {}}};
  if (auto other = other_program()) builds.push_back({*other, "other_", {}, {}, {}, {}});
  if (window) builds.push_back({TOLVI_FLOOR_PROGRAM, "floor_", {}, {}, {}, {}});
  for (auto _ : state) {
    for (auto& b : builds) (void)start_once(b.path, args, d, watch);
    bool failed = false;
    for (int i = 0, starts = starts_per_build(); i < starts && !failed; ++i) {
      for (auto& b : builds) {
        b.runs.push_back(start_once(b.path, args, d, watch));
        if (b.runs.back().ready_ms < 0 || (window && b.runs.back().painted_ms < 0)) {
          state.SkipWithError("no ready line, or no window with its page painted came");
          failed = true;
          break;
        }
        b.ready.push_back(b.runs.back().ready_ms);
        b.shown.push_back(b.runs.back().window_ms);
        b.painted.push_back(b.runs.back().painted_ms);
      }
    }
    if (failed) break;
    state.SetIterationTime(median(builds.front().ready) / 1000.0);
    for (auto& b : builds) {
      const auto& p = b.counter_prefix;
      state.counters[p + "ready_median_ms"] = median(b.ready);
      state.counters[p + "ready_min_ms"] = *std::min_element(b.ready.begin(), b.ready.end());
      state.counters[p + "ready_max_ms"] = *std::max_element(b.ready.begin(), b.ready.end());
      if (window) {
        // The window on screen, and the page's first frame in it.
        state.counters[p + "window_viewable_median_ms"] = median(b.shown);
        state.counters[p + "first_frame_median_ms"] = median(b.painted);
        state.counters[p + "first_frame_max_ms"] = *std::max_element(b.painted.begin(), b.painted.end());
        // How far the program's first frame is above the floor's.
        if (p != "floor_") state.counters[p + "first_frame_over_floor_ms"] = median(b.painted) - median(builds.back().painted);
      }
      print_timeline(builds.size() > 1 ? title + ", " + b.path : title, b.runs);
    }
  }
  paint.reset();
  if (d) XCloseDisplay(d);
}

// Started at login: no window, the ready line is what counts.
void StartupAtLoginToReady(benchmark::State& state) {
  measure_starts(state, {"--autostart"}, false, "--autostart");
}
BENCHMARK(StartupAtLoginToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Started by the user: ready, then the settings window on screen once its page loaded; the floor's
// bare window is timed beside it.
void StartupToReadyAndFirstWindow(benchmark::State& state) {
  measure_starts(state, {}, true, "started by the user");
}
BENCHMARK(StartupToReadyAndFirstWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void IdleResidentMemory(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    state.SkipWithError("no X display");
    return;
  }
  std::vector<std::pair<std::string, std::string>> builds{{program(), ""}};
  if (auto other = other_program()) builds.emplace_back(*other, "other_");
  for (auto _ : state) {
    for (const auto& [path, prefix] : builds) {
      pid_t pid = launch({path});
      if (!wait_for_window(d, std::chrono::seconds(30))) {
        end(pid);
        state.SkipWithError("no window came");
        break;
      }
      std::this_thread::sleep_for(std::chrono::seconds(5));
      long own = pss_kb(pid), total = 0;
      auto all = tree(pid);
      for (pid_t p : all) total += pss_kb(p);
      state.counters[prefix + "program_pss_MiB"] = static_cast<double>(own) / 1024.0;
      state.counters[prefix + "with_web_processes_pss_MiB"] = static_cast<double>(total) / 1024.0;
      state.counters[prefix + "processes"] = static_cast<double>(all.size());
      end(pid);
    }
  }
  XCloseDisplay(d);
}
BENCHMARK(IdleResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
