// What the running program and its web processes cost while the user does nothing: started at
// login (`--autostart`), signed in, its windows hidden. After the ready line and a settling time,
// it measures over a window the CPU time of every process in the program's family (utime + stime
// from /proc, in % of one core, threads that ended included), the PSS each holds at the end
// (smaps_rollup; it shares the libraries' pages with every other process that maps them, so the
// private part is printed beside it), and which threads woke: each thread's context switches and
// time on a processor (schedstat) over the window, and the threads that came and went (a pool
// that starts a thread per job shows up here).
// The fake service, keyring and microphone are the road benchmark's (tests/desktop/road.h).
// Run it on an X server and session bus of its own:
//   tests/desktop/run-under-xvfb.sh build-test/bench/bench_idle_desktop [--window=SECONDS]
//       [--settle=SECONDS] [--mappings=N] [--program=PATH]...
// The window is 20 s unless given (300 s for the real figure). Each --program is measured in turn
// (the built program when none is given), so two builds can be laid side by side in one run;
// --mappings lists each process's N largest mappings by PSS.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "proc_stat.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace tolvi;
using tolvi::testing::RunningProgram;

seconds g_window{20};
seconds g_settle{10};
std::size_t g_mappings = 0;  // how many of each process's largest mappings to list

// --- /proc ---

using bench::read_stat;
using Stat = bench::ProcStat;

// The executable's file name (the kernel's comm is cut at 15 characters).
std::string exe_name(pid_t pid, const std::string& fallback) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string argv0;
  if (!std::getline(f, argv0, '\0') || argv0.empty()) return fallback;
  return std::filesystem::path(argv0).filename().string();
}

// A field of /proc/<pid>/smaps_rollup in MB.
double rollup_mb(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
  return 0;
}

struct Mapping {
  std::string name;
  double pss = 0;    // MB
  double dirty = 0;  // Private_Dirty, MB: what the process wrote there (relocations, heaps)
};

// The mappings that hold the most of `pid`'s PSS, largest first (anonymous ones by kind).
std::vector<Mapping> largest_mappings(pid_t pid, std::size_t count) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<double, double>> kb;
  std::string name;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first.find('-') != std::string::npos && !first.ends_with(':')) {
      std::string perms, offset, dev, inode;
      in >> perms >> offset >> dev >> inode;
      // An anonymous mapping has no name: it must not take the name of the file before it.
      name.clear();
      std::getline(in >> std::ws, name);
      if (name.empty()) name = "[anon " + perms + "]";
    } else if (first == "Pss:" || first == "Private_Dirty:") {
      double v = 0;
      in >> v;
      (first == "Pss:" ? kb[name].first : kb[name].second) += v;
    }
  }
  std::vector<Mapping> out;
  for (const auto& [n, v] : kb) out.push_back({n, v.first / 1024.0, v.second / 1024.0});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pss > b.pss; });
  if (out.size() > count) out.resize(count);
  return out;
}

struct Thread {
  std::string name;
  double run_ns = 0;  // time on a processor (schedstat): exact, where ticks are sampled
  long switches = 0;  // voluntary + involuntary context switches: how often it ran
};

std::map<pid_t, Thread> threads_of(pid_t pid) {
  std::map<pid_t, Thread> out;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const pid_t tid = std::atoi(e.path().filename().c_str());
    auto st = read_stat(e.path() / "stat");
    if (!st) continue;
    Thread t{st->comm, 0, 0};
    std::ifstream(e.path() / "schedstat") >> t.run_ns;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        t.switches += std::atol(line.c_str() + line.find(':') + 1);
    out[tid] = t;
  }
  return out;
}

struct Process {
  Stat stat;
  std::map<pid_t, Thread> threads;
};

// `root` and every process whose parent chain leads to it, with their threads.
std::map<pid_t, Process> family(pid_t root) {
  std::map<pid_t, Stat> all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    if (auto st = read_stat(e.path() / "stat")) all[std::atoi(n.c_str())] = *st;
  }
  std::map<pid_t, Process> out;
  for (const auto& [pid, st] : all) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        out[pid] = Process{st, threads_of(pid)};
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.ppid;
    }
  }
  return out;
}

// --- the measurement ---

testing::RoadWorld* world() {
  static testing::RoadWorld w;
  static const bool ready = w.start() && w.signed_in_earlier();
  return ready ? &w : nullptr;
}

void idle(benchmark::State& state, const std::string& program_file) {
  if (world() == nullptr) {
    state.SkipWithError("no keyring or no fake service");
    return;
  }
  // Each program starts on a computer just used, as the first did: the X server's idle time
  // would otherwise run on from the programs measured before, and a parked socket that finds it
  // past 600 s closes.
  {
    testing::Keyboard mouse;
    if (mouse.ok()) {
      mouse.move(2, 2);
      mouse.move(1, 1);
    }
  }
  RunningProgram program({program_file, "--autostart"});
  if (!testing::wait_reading({&program}, [&] { return program.has_line("[app] ready: signed in"); }, 60s)) {
    state.SkipWithError("the program did not sign in");
    return;
  }
  // The pages load and the parked socket opens.
  testing::wait_reading({&program}, [] { return false; }, g_settle);
  for (const auto& t : testing::shown_window_titles())
    std::fprintf(stderr, "shown window while idle: %s\n", t.c_str());
  const std::size_t lines_before = program.lines().size();
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    const auto before = family(program.pid());
    const auto t0 = steady_clock::now();
    testing::wait_reading({&program}, [] { return false; }, g_window);
    const auto after = family(program.pid());
    const double secs = duration<double>(steady_clock::now() - t0).count();
    state.SetIterationTime(secs);

    double cpu_sum = 0, pss_sum = 0;
    std::map<std::string, int> seen;
    std::fprintf(stderr, "\n%s, idle over %.0f s:\n", program_file.c_str(), secs);
    for (const auto& [pid, now] : after) {
      const auto b = before.find(pid);
      const double ticks = now.stat.ticks - (b != before.end() ? b->second.stat.ticks : 0);
      const double cpu = ticks / tick / secs * 100;
      const double pss = rollup_mb(pid, "Pss:");
      const double anon = rollup_mb(pid, "Pss_Anon:");
      // What the process alone holds, whatever else maps the same libraries.
      const double own = rollup_mb(pid, "Private_Clean:") + rollup_mb(pid, "Private_Dirty:");
      cpu_sum += cpu;
      pss_sum += pss;
      std::string name = pid == program.pid() ? "program" : exe_name(pid, now.stat.comm);
      if (seen[name]++ > 0) name += "_" + std::to_string(seen[name]);
      state.counters["cpu_" + name] = cpu;
      state.counters["pss_" + name] = pss;
      std::fprintf(stderr,
                   "  %-22s pid %-7d cpu %6.3f %%  pss %7.1f MB (anon %6.1f, private %6.1f)  threads %zu\n",
                   name.c_str(), pid, cpu, pss, anon, own, now.threads.size());
      state.counters["private_" + name] = own;
      for (const auto& m : largest_mappings(pid, g_mappings))
        std::fprintf(stderr, "      %7.1f MB (dirty %5.1f)  %s\n", m.pss, m.dirty, m.name.c_str());
      // The threads that ran during the window, busiest first; threads that came and went.
      struct Woke {
        pid_t tid;
        std::string name;
        long switches;
        double run_ns;
      };
      std::vector<Woke> woke;
      std::map<std::string, int> gone;
      if (b != before.end())
        for (const auto& [tid, t] : b->second.threads)
          if (!now.threads.contains(tid)) ++gone[t.name];
      std::map<std::string, int> born;
      for (const auto& [tid, t] : now.threads) {
        const Thread* earlier = nullptr;
        if (b != before.end())
          if (auto it = b->second.threads.find(tid); it != b->second.threads.end()) earlier = &it->second;
        if (!earlier) ++born[t.name];
        const long sw = t.switches - (earlier ? earlier->switches : 0);
        if (sw > 0) woke.push_back({tid, t.name, sw, t.run_ns - (earlier ? earlier->run_ns : 0)});
      }
      std::sort(woke.begin(), woke.end(), [](const Woke& x, const Woke& y) { return x.switches > y.switches; });
      for (const auto& w : woke)
        std::fprintf(stderr, "      %-18s tid %-7d %7.2f wakes/s  cpu %6.3f %%\n", w.name.c_str(), w.tid,
                     static_cast<double>(w.switches) / secs, w.run_ns / 1e9 / secs * 100);
      // Threads that start and end within the window are seen in neither list.
      const auto names = [](const std::map<std::string, int>& m) {
        std::string out;
        int n = 0;
        for (const auto& [thread, count] : m) {
          out += (out.empty() ? "" : ", ") + thread + " x" + std::to_string(count);
          n += count;
        }
        return std::make_pair(n, out);
      };
      const auto [born_n, born_names] = names(born);
      const auto [gone_n, gone_names] = names(gone);
      if (born_n > 0) std::fprintf(stderr, "      threads started: %s\n", born_names.c_str());
      if (gone_n > 0) std::fprintf(stderr, "      threads ended: %s\n", gone_names.c_str());
      state.counters["threads_started_" + name] = born_n;
      state.counters["threads_ended_" + name] = gone_n;
    }
    std::fprintf(stderr, "  all %zu processes: cpu %.3f %% of one core, pss %.1f MB\n", after.size(),
                 cpu_sum, pss_sum);
    for (std::size_t i = lines_before; i < program.lines().size(); ++i)
      std::fprintf(stderr, "  logged while idle: %s\n", program.lines()[i].c_str());
    state.counters["cpu_sum"] = cpu_sum;
    state.counters["pss_sum"] = pss_sum;
    state.counters["processes"] = static_cast<double>(after.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--window=")) {
      g_window = seconds(std::atol(a.c_str() + 9));
    } else if (a.starts_with("--settle=")) {
      g_settle = seconds(std::atol(a.c_str() + 9));
    } else if (a.starts_with("--mappings=")) {
      g_mappings = static_cast<std::size_t>(std::atol(a.c_str() + 11));
    } else if (a.starts_with("--program=")) {
      programs.push_back(a.substr(10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (programs.empty()) programs.push_back(tolvi::testing::program_path());
  for (std::size_t i = 0; i < programs.size(); ++i)
    benchmark::RegisterBenchmark(("Idle/" + std::to_string(i)).c_str(),
                                 [p = programs[i]](benchmark::State& s) { idle(s, p); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
