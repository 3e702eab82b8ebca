// Words known → every character received by an X client that has the focus, for 20 characters on
// the keymap, 20 with characters off it (typed through borrowed keycodes) and 20 different ones
// off it (600 runs). Counters: p50 in
// milliseconds and the characters lost (must be 0). Run it on an X server of its own:
//   tests/desktop/run-under-xvfb.sh build-test/bench/bench_typing_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dictation/keystrokes.h"
#include "dictation/typing.h"

// Xlib's macros last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace tolvi::dictation;

// The test suite's key client: "ready ..." once focused, then one "char <cp>" line per key.
class Client {
 public:
  Client() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char path[] = TOLVI_KEY_CLIENT;
    char* argv[] = {path, nullptr};
    if (posix_spawn(&pid_, path, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
    wait_lines(1, seconds(10));
    lines_.clear();
  }
  ~Client() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Reads until `n` lines arrived or `limit` passed; gives the lines and forgets them.
  std::vector<std::string> wait_lines(std::size_t n, milliseconds limit) {
    return wait_until([&] { return lines_.size() >= n; }, limit);
  }
  // Reads until `n` characters arrived (keymap changes come as lines of their own) or `limit`
  // passed; gives the lines and forgets them.
  std::vector<std::string> wait_chars(std::size_t n, milliseconds limit) {
    return wait_until(
        [&] {
          return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [](auto& l) {
                   return l.starts_with("char ");
                 })) >= n;
        },
        limit);
  }

 private:
  template <typename Done>
  std::vector<std::string> wait_until(Done done, milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    while (!done()) {
      const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t got = read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(got));
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    }
    return std::exchange(lines_, {});
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

std::size_t lost_of(const std::u32string& want, const std::vector<std::string>& lines) {
  std::u32string got;
  for (auto& l : lines) {
    unsigned long cp = 0;
    if (std::sscanf(l.c_str(), "char %lu", &cp) == 1 && cp) got.push_back(char32_t(cp));
  }
  std::size_t same = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) same += got[i] == want[i];
  return want.size() - same;
}

void report(benchmark::State& state, std::vector<double>& ms, std::size_t lost) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["lost"] = static_cast<double>(lost);
}

const std::string kOnKeymap = "Hello, World! 12345?";
const std::string kOffKeymap = "Grüße, 5 € für ß ✓ñ!";
const std::string kTwentyOff = "✓€ßñüøåæçðþłœšžčřőűą";  // 20 different ones

// The whole typing job (window checks, modifier wait, keys) until the client has every key.
void BM_WordsToClient(benchmark::State& state, const std::string& words) {
  Client client;
  const std::u32string want = code_points(words);
  std::vector<double> ms;
  std::size_t lost = 0;
  for (auto _ : state) {
    const auto start = steady_clock::now();
    auto typed = type_words(std::nullopt, words);
    auto lines = client.wait_chars(want.size(), seconds(3));
    const auto took = duration<double, std::milli>(steady_clock::now() - start).count();
    if (!typed) state.SkipWithError("typing failed");
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
    lost += lost_of(want, lines);
  }
  report(state, ms, lost);
}
BENCHMARK_CAPTURE(BM_WordsToClient, on_keymap, kOnKeymap)->UseManualTime()->Iterations(30);
BENCHMARK_CAPTURE(BM_WordsToClient, off_keymap, kOffKeymap)->UseManualTime()->Iterations(30);
BENCHMARK_CAPTURE(BM_WordsToClient, twenty_off_keymap, kTwentyOff)
    ->UseManualTime()
    ->Iterations(600);

}  // namespace
