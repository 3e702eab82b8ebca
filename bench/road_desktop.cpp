// The whole road, with the built program started normally: key down -> the hold's start and the
// open microphone; key release -> the last character the focused client receives, on the live
// path and on the upload path, with the fake service answering at once. What the program costs
// while idle is bench/idle_desktop.cpp's. The set-up is the road test's (tests/desktop/road.h).
// Also: words pasted into a terminal (xterm, and sakura for the VTE ones) beside a GTK text
// field, key down (and release) -> the words in the terminal's buffer or the field; and a target
// that reads nothing for 3 s (stopped), release -> exactly the words at the target.
// Run it on an X server and session bus of its own:
//   tests/desktop/run-under-xvfb.sh build-test/bench/bench_road_desktop
// Counters are in milliseconds.
//
// The program is told to wait on each path; `own_*` is the latency less those waits:
// - live: 60 ms after release before it looks for the final words, and 40 ms between putting the
//   words on the clipboard and the paste chord (the words are over 20 characters, so they are
//   pasted). The 300 ms upload tail does not apply (the socket is usable).
// - upload: the 300 ms tail the clip gets after release (the socket was refused), and the same
//   40 ms before the paste. The 60 ms wait belongs to a usable live session only.
// Neither path pays the 180 ms flight (the words layer is off) nor the 300 ms clipboard restore
// (it runs after the paste chord, behind the typing). What the end of the stream and the final
// words take after the 60 ms (the socket sends the end when the session lets go, the service
// answers) is in `own_*`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/secure_store.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "unit/child_process.h"
#include "util/fs.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace tolvi;
using tolvi::testing::announce_in_front;
using tolvi::testing::program_path;
using tolvi::testing::RunningProgram;

// The index of the line at which the client's received text first equals `words`, counting
// lines from `from`.
std::optional<std::size_t> words_complete_at(const std::vector<std::string>& lines,
                                             std::size_t from, const std::string& words) {
  std::string text;
  for (std::size_t i = from; i < lines.size(); ++i) {
    text += testing::text_of_client_line(lines[i]);
    if (text == words) return i;
  }
  return std::nullopt;
}

// One fake service, keyring and microphone for the whole run: the keyring entries are named by
// the service's address.
testing::RoadWorld* world() {
  static testing::RoadWorld w;
  static const bool ready = w.start() && w.signed_in_earlier();
  return ready ? &w : nullptr;
}

double ms_between(steady_clock::time_point a, steady_clock::time_point b) {
  return duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The number after `key` in `text` ("..., 412 ms after release" with key ", " and suffix).
std::optional<double> ms_after_release(const std::string& text) {
  const auto at = text.find(" ms after release");
  if (at == std::string::npos) return std::nullopt;
  auto start = text.rfind(' ', at - 1);
  if (start == std::string::npos) return std::nullopt;
  return std::atof(text.c_str() + start + 1);
}

// The key client, said to be in front, and the program, signed in.
struct OnTheRoad {
  std::unique_ptr<RunningProgram> client;
  std::unique_ptr<RunningProgram> program;
};
// None when either did not come up (the benchmark is then skipped).
std::optional<OnTheRoad> start_road(benchmark::State& state) {
  OnTheRoad road;
  road.client = std::make_unique<RunningProgram>(std::vector<std::string>{TOLVI_KEY_CLIENT});
  RunningProgram& client = *road.client;
  if (!testing::wait_reading({&client}, [&] { return client.find("ready ").has_value(); }, 10s) ||
      !announce_in_front(client.lines()[*client.find("ready ")])) {
    state.SkipWithError("the key client did not start");
    return std::nullopt;
  }
  road.program =
      std::make_unique<RunningProgram>(std::vector<std::string>{program_path(), "--autostart"});
  RunningProgram& program = *road.program;
  if (!testing::wait_reading({&program, &client},
                             [&] { return program.has_line("[app] ready: signed in"); }, 60s)) {
    state.SkipWithError("the program did not sign in");
    return std::nullopt;
  }
  return road;
}

enum class Road { Live, Upload };

void release_to_words(benchmark::State& state, Road road) {
  const int holds = static_cast<int>(state.range(0));
  testing::RoadWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("no keyring or no fake service");
    return;
  }
  const std::string words =
      road == Road::Live ? "hello from the live socket" : "hello from the upload";
  fake::ListenScript script;
  script.final_text = words;
  if (road == Road::Upload) {
    // The socket is refused at once: the clip goes up instead.
    script.brk = fake::ListenScript::Break::Error;
    script.break_after_bytes = 0;
  }
  w->listen->script(script);
  w->brov.answer("POST", std::string(fake::kUploadPath),
                fake::Answer::json(200, R"({"text":")" + words + R"(","model":"fake"})"));
  // The waits the program is told to make on this path (see the top of the file).
  const double told_ms = road == Road::Live ? 60 + 40 : 300 + 40;
  const std::string path_line =
      road == Road::Live ? "[dictation] path live" : "[dictation] path upload";

  std::optional<OnTheRoad> started = start_road(state);
  if (!started) return;
  RunningProgram& client = *started->client;
  RunningProgram& program = *started->program;
  std::vector<double> total, own, detect, to_path, to_model, typing, logged;
  int wrong_path = 0;
  for (auto _ : state) {
    for (int h = 0; h < holds; ++h) {
      const std::size_t client_from = client.lines().size();
      const std::size_t program_from = program.lines().size();
      testing::dictate_chord(true);
      testing::wait_reading({&program, &client}, [] { return false; }, 2s);
      testing::dictate_chord(false);
      const auto released = steady_clock::now();
      std::optional<std::size_t> last;
      testing::wait_reading({&program, &client},
           [&] { return (last = words_complete_at(client.lines(), client_from, words)).has_value(); },
           30s);
      if (!last) {
        for (std::size_t i = program_from; i < program.lines().size(); ++i)
          std::fprintf(stderr, "%s\n", program.lines()[i].c_str());
        state.SkipWithError("the words never arrived");
        break;
      }
      // The session's last line, then the clipboard restore, before the next hold.
      testing::wait_reading({&program, &client},
           [&] { return program.find("[dictation] typed ", program_from).has_value(); }, 10s);
      testing::wait_reading({&program, &client}, [] { return false; }, 1s);

      if (h + 1 == holds) {
        // The last hold's session, line by line, from the release.
        for (std::size_t i = program_from; i < program.lines().size(); ++i) {
          const std::string& l = program.lines()[i];
          if (program.read_at(i) >= released && !l.starts_with("[dictation] ALSA"))
            std::fprintf(stderr, "%+9.3f ms  %s\n", ms_between(released, program.read_at(i)),
                         l.c_str());
        }
        std::fprintf(stderr, "%+9.3f ms  (the client has the words)\n",
                     ms_between(released, client.read_at(*last)));
      }
      const auto words_at = client.read_at(*last);
      const double ms = ms_between(released, words_at);
      total.push_back(ms);
      own.push_back(ms - told_ms);
      if (auto l = program.find("[dictation] stop after", program_from))
        detect.push_back(ms_between(released, program.read_at(*l)));
      if (auto l = program.find(path_line, program_from)) {
        to_path.push_back(ms_between(released, program.read_at(*l)));
      } else {
        ++wrong_path;
      }
      if (auto l = program.find("[dictation] model ", program_from)) {
        to_model.push_back(ms_between(released, program.read_at(*l)));
        typing.push_back(ms_between(program.read_at(*l), words_at));
      }
      if (auto l = program.find("[dictation] typed ", program_from))
        if (auto v = ms_after_release(program.lines()[*l])) logged.push_back(*v);
    }
    state.SetIterationTime(percentile(total, 0.5) / 1000.0);
  }
  state.counters["holds"] = static_cast<double>(total.size());
  state.counters["wrong_path"] = wrong_path;
  state.counters["p50_ms"] = percentile(total, 0.5);
  state.counters["p90_ms"] = percentile(total, 0.9);
  state.counters["max_ms"] = percentile(total, 1.0);
  state.counters["own_p50_ms"] = percentile(own, 0.5);
  state.counters["own_p90_ms"] = percentile(own, 0.9);
  state.counters["own_max_ms"] = percentile(own, 1.0);
  // Phases from the program's log lines, as the reader got them (p50).
  state.counters["stop_line_ms"] = percentile(detect, 0.5);
  state.counters["path_line_ms"] = percentile(to_path, 0.5);
  state.counters["model_line_ms"] = percentile(to_model, 0.5);
  state.counters["model_to_words_ms"] = percentile(typing, 0.5);
  state.counters["typed_logged_ms"] = percentile(logged, 0.5);  // the program's own count
  w->brov.reset_answers();
}

void BM_ReleaseToWordsLive(benchmark::State& state) { release_to_words(state, Road::Live); }
void BM_ReleaseToWordsUpload(benchmark::State& state) { release_to_words(state, Road::Upload); }

// --- Key down -> start ---

// The dictate chord held through XTEST on the running program: key down -> "[dictation] start"
// (the 250 ms hold threshold included) and -> "microphone open", as the reader got the lines.
// Each hold speaks and is typed before the next, so none is refused as a stuck key.
void BM_KeyDownToStart(benchmark::State& state) {
  const int holds = static_cast<int>(state.range(0));
  testing::RoadWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("no keyring or no fake service");
    return;
  }
  const std::string words = "hello from the start";
  fake::ListenScript script;
  script.final_text = words;
  w->listen->script(script);
  std::optional<OnTheRoad> started = start_road(state);
  if (!started) return;
  RunningProgram& client = *started->client;
  RunningProgram& program = *started->program;
  // The pages finish loading and the parked socket opens before the first hold.
  testing::wait_reading({&program, &client}, [] { return false; }, 3s);
  std::vector<double> to_start, to_open, open_after_start;
  int lost = 0;
  for (auto _ : state) {
    for (int h = 0; h < holds; ++h) {
      const std::size_t from = program.lines().size();
      const auto down = steady_clock::now();
      testing::dictate_chord(true);
      std::optional<std::size_t> start, open;
      testing::wait_reading(
          {&program, &client},
          [&] {
            start = program.find("[dictation] start", from);
            open = program.find("[dictation] microphone open", from);
            return open.has_value() || program.find("[dictation] start ignored", from);
          },
          10s);
      testing::wait_reading({&program, &client}, [] { return false; }, 1500ms);
      testing::dictate_chord(false);
      if (h + 1 == holds) {
        // The last hold's start, line by line, from key down (with TOLVI_TEST_TRACE_CALLS set,
        // the key-down cue's steps too).
        for (std::size_t i = from; i < program.lines().size() && (!open || i <= *open); ++i)
          std::fprintf(stderr, "%+9.3f ms  %s\n", ms_between(down, program.read_at(i)),
                       program.lines()[i].c_str());
      }
      if (!start || !open) {
        ++lost;
      } else {
        to_start.push_back(ms_between(down, program.read_at(*start)));
        to_open.push_back(ms_between(down, program.read_at(*open)));
        open_after_start.push_back(to_open.back() - to_start.back());
      }
      testing::wait_reading(
          {&program, &client},
          [&] {
            return program.find("[dictation] typed ", from).has_value() ||
                   program.find("[dictation] quiet hold", from).has_value();
          },
          20s);
      testing::wait_reading({&program, &client}, [] { return false; }, 700ms);
    }
    state.SetIterationTime(percentile(to_start, 0.5) / 1000.0);
  }
  state.counters["holds"] = static_cast<double>(to_start.size());
  state.counters["lost"] = lost;
  state.counters["start_p50_ms"] = percentile(to_start, 0.5);
  state.counters["start_p99_ms"] = percentile(to_start, 0.99);
  state.counters["open_p50_ms"] = percentile(to_open, 0.5);
  state.counters["open_p99_ms"] = percentile(to_open, 0.99);
  state.counters["open_after_start_p50_ms"] = percentile(open_after_start, 0.5);
}

// --- Words into a terminal, beside a GTK text field ---

enum class Field { Xterm, Sakura, GtkText };

// Where the words land, in front and focused, and the text it has so far: for a terminal, the
// bytes the program running in it read (handed over one by one, line feeds as line feeds).
struct LandingPlace {
  Field field;
  std::unique_ptr<RunningProgram> program;
  std::string ready;

  bool start() {
    const std::filesystem::path home = std::getenv("HOME");
    std::error_code ec;
    std::filesystem::remove(home / "bench-term-ready", ec);
    std::filesystem::remove(home / "bench-term-bytes", ec);
    if (field == Field::GtkText) {
      program = std::make_unique<RunningProgram>(std::vector<std::string>{TOLVI_TEXT_FIELD});
      if (!program->wait_for_line("ready ", 20s)) return false;
      ready = *std::find_if(program->lines().begin(), program->lines().end(),
                            [](const std::string& l) { return l.starts_with("ready "); });
      return testing::return_to(ready);
    }
    std::ofstream(home / "bench-term.sh")
        << "printf 'ready %s %s\\n' \"$WINDOWID\" \"$PPID\" > \"$HOME/bench-term-ready.new\" && "
           "mv \"$HOME/bench-term-ready.new\" \"$HOME/bench-term-ready\"\n"
           "stty -icanon -echo\n"
           "exec dd of=\"$HOME/bench-term-bytes\" bs=1 2>/dev/null\n";
    const std::string script = (home / "bench-term.sh").string();
    program = std::make_unique<RunningProgram>(
        field == Field::Xterm ? std::vector<std::string>{"/usr/bin/xterm", "-geometry", "80x10+0+0",
                                                         "-e", "sh", script}
                              : std::vector<std::string>{"/usr/bin/sakura", "-x", "sh " + script});
    if (!testing::polling(
            {program.get()},
            [&] {
              ready = util::read_file(home / "bench-term-ready").value_or("");
              return !ready.empty();
            },
            20s))
      return false;
    return testing::return_to(ready);
  }

  std::string text() const {
    if (field != Field::GtkText)
      return util::read_file(std::filesystem::path(std::getenv("HOME")) / "bench-term-bytes")
          .value_or("");
    std::string last;
    for (const auto& l : program->lines())
      if (l.starts_with("text ")) last = l;
    std::string out;
    for (std::size_t i = 5; i + 1 < last.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(last.substr(i, 2), nullptr, 16)));
    return out;
  }
};

// Holds the chord until the microphone is open and 1.5 s more; gives when the key went down and
// when it came up (none when the hold did not open).
std::optional<std::pair<steady_clock::time_point, steady_clock::time_point>> one_hold(
    RunningProgram& program, std::initializer_list<RunningProgram*> reading) {
  testing::wait_reading(
      reading,
      [&] {
        return testing::lines_with(program, "[trace] session end hold ") >=
               testing::lines_with(program, "[trace] spawn_session hold ");
      },
      30s);
  const std::size_t opened = testing::lines_with(program, "[dictation] microphone open");
  const auto down = steady_clock::now();
  testing::dictate_chord(true);
  const bool open = testing::wait_reading(
      reading, [&] { return testing::lines_with(program, "[dictation] microphone open") > opened; },
      20s);
  if (open)
    testing::wait_reading(
        reading, [] { return false; }, 1500ms);
  testing::dictate_chord(false);
  if (!open) return std::nullopt;
  return std::pair{down, steady_clock::now()};
}

// Key down (and release) -> the words whole in the field, pasted (they are over 20 characters).
// With `after_unfetched`, each measured hold comes right after a dictation pasted into a window
// that takes the paste as nothing (it holds only a label), which never fetches its words.
void words_into(benchmark::State& state, Field field, bool after_unfetched = false) {
  const int holds = static_cast<int>(state.range(0));
  testing::RoadWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("no keyring or no fake service");
    return;
  }
  const std::string words = "words long enough to go by paste, into the window in front";
  fake::ListenScript script;
  script.final_text = words;
  w->say(script);
  LandingPlace place{field, nullptr, ""};
  if (!place.start()) {
    state.SkipWithError("the field did not come up");
    return;
  }
  std::unique_ptr<RunningProgram> label;
  std::string label_ready;
  if (after_unfetched) {
    setenv("TOLVI_TEXT_FIELD_LABEL", "1", 1);
    label = std::make_unique<RunningProgram>(std::vector<std::string>{TOLVI_TEXT_FIELD});
    unsetenv("TOLVI_TEXT_FIELD_LABEL");
    if (!label->wait_for_line("ready ", 20s)) {
      state.SkipWithError("the label window did not come up");
      return;
    }
    label_ready = label->lines().front();
  }
  RunningProgram program({program_path(), "--autostart"});
  if (!testing::wait_reading(
          {&program, place.program.get()},
          [&] { return program.has_line("[app] ready: signed in"); }, 60s)) {
    state.SkipWithError("the program did not sign in");
    return;
  }
  // A dictation into the label window, over once its session has ended (as not typed; a build
  // that cannot tell says typed).
  const auto ended = [&] {
    return testing::lines_with(program, "[dictation] failed: ") +
           testing::lines_with(program, "[dictation] typed ");
  };
  const auto unfetched_paste = [&] {
    const std::size_t before = ended();
    return testing::return_to(label_ready) &&
           one_hold(program, {&program, place.program.get(), label.get()}) &&
           testing::wait_reading(
               {&program, place.program.get(), label.get()}, [&] { return ended() > before; },
               30s) &&
           testing::return_to(place.ready);
  };
  std::vector<double> from_down, from_release;
  std::string expected;
  int wrong = 0;
  for (auto _ : state) {
    for (int h = 0; h < holds; ++h) {
      if (after_unfetched && !unfetched_paste()) {
        state.SkipWithError("the dictation into the label window did not end");
        return;
      }
      const auto held = one_hold(program, {&program, place.program.get()});
      if (!held) {
        state.SkipWithError("a hold did not open the microphone");
        return;
      }
      expected += words;
      // Looked at every 2 ms.
      const auto deadline = steady_clock::now() + 30s;
      while (place.text() != expected && steady_clock::now() < deadline)
        testing::wait_reading(
            {&program, place.program.get()}, [] { return false; }, 2ms);
      const auto seen = steady_clock::now();
      if (place.text() != expected) {
        ++wrong;
        expected = place.text();
        continue;
      }
      from_down.push_back(ms_between(held->first, seen));
      from_release.push_back(ms_between(held->second, seen));
      // The clipboard comes back before the next hold.
      testing::wait_reading(
          {&program, place.program.get()}, [] { return false; }, 700ms);
    }
    state.SetIterationTime(percentile(from_release, 0.5) / 1000.0);
  }
  state.counters["holds"] = static_cast<double>(from_down.size());
  state.counters["wrong"] = wrong;
  state.counters["down_p50_ms"] = percentile(from_down, 0.5);
  state.counters["release_p50_ms"] = percentile(from_release, 0.5);
  state.counters["release_p90_ms"] = percentile(from_release, 0.9);
  w->brov.reset_answers();
}
void BM_PasteIntoXterm(benchmark::State& state) {
  words_into(state, Field::Xterm);
}
void BM_PasteIntoVteTerminal(benchmark::State& state) {
  words_into(state, Field::Sakura);
}
void BM_PasteIntoGtkTextField(benchmark::State& state) {
  words_into(state, Field::GtkText);
}
void BM_PasteIntoGtkTextFieldAfterAnUnfetchedPaste(benchmark::State& state) {
  words_into(state, Field::GtkText, true);
}

// --- A target that reads nothing for 3 s ---

// The key client stopped from key down until 3 s after release: release -> exactly the words at
// the client, by keys (characters off the keymap) or by paste.
void stalled_target(benchmark::State& state, const std::string& words) {
  const int holds = static_cast<int>(state.range(0));
  testing::RoadWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("no keyring or no fake service");
    return;
  }
  fake::ListenScript script;
  script.final_text = words;
  w->say(script);
  std::optional<OnTheRoad> started = start_road(state);
  if (!started) return;
  RunningProgram& client = *started->client;
  RunningProgram& program = *started->program;
  std::vector<double> from_release, from_resume;
  std::string expected;
  int wrong = 0;
  for (auto _ : state) {
    for (int h = 0; h < holds; ++h) {
      const std::size_t client_from = client.lines().size();
      client.signal(SIGSTOP);
      const auto held = one_hold(program, {&program, &client});
      if (!held) {
        client.signal(SIGCONT);
        state.SkipWithError("a hold did not open the microphone");
        return;
      }
      expected += words;
      testing::wait_reading(
          {&program, &client}, [] { return false; }, 3s);
      const auto resumed = steady_clock::now();
      client.signal(SIGCONT);
      std::optional<std::size_t> last;
      testing::wait_reading(
          {&program, &client},
          [&] {
            return (last = words_complete_at(client.lines(), client_from, words)).has_value();
          },
          30s);
      if (!last || testing::received_text(client) != expected) {
        ++wrong;
        expected = testing::received_text(client);
        continue;
      }
      const auto words_at = client.read_at(*last);
      from_release.push_back(ms_between(held->second, words_at));
      from_resume.push_back(ms_between(resumed, words_at));
      testing::wait_reading(
          {&program, &client}, [] { return false; }, 700ms);
    }
    state.SetIterationTime(percentile(from_release, 0.5) / 1000.0);
  }
  state.counters["holds"] = static_cast<double>(from_release.size());
  state.counters["wrong"] = wrong;
  state.counters["release_p50_ms"] = percentile(from_release, 0.5);
  state.counters["release_max_ms"] = percentile(from_release, 1.0);
  state.counters["resume_p50_ms"] = percentile(from_resume, 0.5);
  w->brov.reset_answers();
}
void BM_StalledTargetByKeys(benchmark::State& state) {
  stalled_target(state, "αβγδε ζηθικ λμνξο");
}
void BM_StalledTargetByPaste(benchmark::State& state) {
  stalled_target(state, "words long enough to go by paste, to a busy window");
}

BENCHMARK(BM_ReleaseToWordsLive)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReleaseToWordsUpload)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyDownToStart)
    ->Arg(30)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteIntoXterm)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteIntoVteTerminal)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteIntoGtkTextField)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteIntoGtkTextFieldAfterAnUnfetchedPaste)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledTargetByKeys)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledTargetByPaste)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
