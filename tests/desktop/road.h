#pragma once
// The set-up of a dictation made the way a user makes it, shared by the road test and the road
// benchmark: a microphone that plays a voiced clip, an unlocked keyring, the fake service, the
// dictate chord held through XTEST, a client in front, and what that client received.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/saved_dictations.h"
#include "account/secure_store.h"
#include "settings/paths.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
// Xlib's macros (None among them) last.
#include "desktop/keyboard.h"
#include "desktop/program.h"
#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace tolvi::testing {

// 0.3 s of quiet, then 2.5 s of a voiced vowel-like sound (a 140 Hz buzz with falling
// harmonics, loud enough to count as speech), then quiet again: 16 kHz mono S16_LE.
inline std::string voiced_clip() {
  std::string bytes;
  const int rate = 16000;
  const auto put = [&](double v) {
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -32000.0, 32000.0)));
    bytes.push_back(static_cast<char>(s & 0xff));
    bytes.push_back(static_cast<char>((s >> 8) & 0xff));
  };
  for (int i = 0; i < rate * 3 / 10; ++i) put(0);
  for (int i = 0; i < rate * 5 / 2; ++i) {
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 140 * h * i / rate) / h;
    put(6000 * v);
  }
  for (int i = 0; i < rate; ++i) put(0);
  return bytes;
}

// The default microphone gives the clip at a real device's pace (then silence).
inline void install_microphone() {
  const std::filesystem::path home = std::getenv("HOME");
  std::ofstream(home / "voice.raw", std::ios::binary) << voiced_clip();
  std::ofstream(home / ".asoundrc")
      << "pcm_type.tolvi_fixture { lib \"" TOLVI_ALSA_FIXTURE_PLUGIN "\" }\n"
      << "pcm.!default { type tolvi_fixture format \"S16_LE\" channels 1 rate 16000 paced true "
         "infile \""
      << (home / "voice.raw").string() << "\" }\n";
}

// An unlocked keyring on the test's session bus.
inline bool start_keyring() {
  return std::system("printf tolvi-test | gnome-keyring-daemon --unlock --components=secrets "
                     ">/dev/null") == 0;
}

// Presses (down) or lets go of (up) Ctrl+Super through XTEST, as a user's fingers would.
inline bool dictate_chord(bool down) {
  Keyboard keyboard;
  if (!keyboard.ok()) return false;
  if (down) {
    keyboard.press(XK_Control_L);
    keyboard.press(XK_Super_L);
  } else {
    keyboard.release(XK_Super_L);
    keyboard.release(XK_Control_L);
  }
  return true;
}

// Holds the dictate chord for `held` and lets go (a hold that never opens the microphone, such as
// a signed-out one).
inline bool hold_dictate_chord(std::chrono::milliseconds held) {
  if (!dictate_chord(true)) return false;
  std::this_thread::sleep_for(held);
  return dictate_chord(false);
}

// How many of the program's lines so far contain `text`.
inline std::size_t lines_with(const RunningProgram& program, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(program.lines().begin(), program.lines().end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Holds the dictate chord the way a user who waits for the pill does: down until the program has
// opened the microphone, then `speak` more, then up. On a loaded machine the start's waits can
// take longer than a whole fixed-length hold. `chord` presses (true) and lets go of (false) the
// chord: by default Ctrl+Super through XTEST.
inline bool hold_dictate_chord_speaking(RunningProgram& program, std::chrono::milliseconds speak,
                                        const std::function<bool(bool)>& chord = dictate_chord) {
  // A hold while the words of the last one are still being typed is refused, and those words
  // may reach the client a moment before the program is done with them: the user waits for
  // the program (as far as it traces its sessions, with TOLVI_TEST_TRACE_CALLS set).
  program.wait_until(
      [&] {
        return lines_with(program, "[trace] session end hold ") >=
               lines_with(program, "[trace] spawn_session hold ");
      },
      std::chrono::seconds(30));
  const std::size_t opened = lines_with(program, "[dictation] microphone open");
  if (!chord(true)) return false;
  const bool open = program.wait_until(
      [&] { return lines_with(program, "[dictation] microphone open") > opened; },
      std::chrono::seconds(20));
  if (open) std::this_thread::sleep_for(speak);
  return chord(false) && open;
}

// Waits until `done` holds, looking at least every 50 ms (for what no program prints, such as a
// file or the clipboard) while reading the programs' output.
template <typename Done>
bool polling(std::initializer_list<RunningProgram*> programs, Done done,
             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    wait_reading(
        programs, [] { return false; }, std::chrono::milliseconds(50));
  }
  return true;
}

// Says on the root window that the client's window is in front, as a window manager would (the
// program asks xdotool, which reads these).
inline bool announce_in_front(const std::string& ready_line) {
  unsigned long window = 0;
  long pid = 0;
  if (std::sscanf(ready_line.c_str(), "ready %lu %ld", &window, &pid) != 2) return false;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&active), 1);
  Window in_front = window;
  XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&in_front), 1);
  long owner = pid;
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&owner), 1);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// The window that has the keyboard focus (0 when none can be told).
inline unsigned long input_focus() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  ::Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  XCloseDisplay(d);
  return w;
}

// The user goes back to the window of `ready_line` ("ready <window> <pid>") once it is on the
// screen: it gets the keyboard focus and is the window in front, as a window manager makes it
// when the user clicks it. Without `named`, it only gets the focus, and nothing on the root window
// names a window in front, as where no window manager runs.
inline bool return_to(const std::string& ready_line, bool named = true) {
  unsigned long window = 0;
  if (std::sscanf(ready_line.c_str(), "ready %lu", &window) != 1) return false;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes a{};
  for (int i = 0; i < 200 && !(XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  if (!named) {
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTED", False));
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  }
  XSync(d, False);
  XCloseDisplay(d);
  return !named || announce_in_front(ready_line);
}

// What one line of the client adds to the text it received: a typed character (as UTF-8), or
// pasted text (which it reports in hex).
inline std::string text_of_client_line(const std::string& line) {
  std::string text;
  if (line.starts_with("paste ")) {
    for (std::size_t i = 6; i + 1 < line.size(); i += 2)
      text.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    return text;
  }
  unsigned long code = 0;
  if (std::sscanf(line.c_str(), "char %lu", &code) != 1 || code == 0 || code > 0x10ffff)
    return text;
  // As UTF-8.
  if (code < 0x80) {
    text.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    text.push_back(static_cast<char>(0xc0 | (code >> 6)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    text.push_back(static_cast<char>(0xe0 | (code >> 12)));
    text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    text.push_back(static_cast<char>(0xf0 | (code >> 18)));
    text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
    text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
  return text;
}

// Everything the client received.
inline std::string received_text(const RunningProgram& client) {
  std::string text;
  for (const auto& line : client.lines()) text += text_of_client_line(line);
  return text;
}

// The text field's text (tests/desktop/text_field) as it stands now (`name`: the field its lines
// name).
inline std::string field_text(const RunningProgram& field, const std::string& name = "text") {
  std::string text;
  const std::string start = name + " ";
  for (const auto& line : field.lines())
    if (line.starts_with(start)) {
      text.clear();
      for (std::size_t i = start.size(); i + 1 < line.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
  return text;
}

// The desktop of a user: an unlocked keyring, the default microphone playing the voiced clip, and
// the fake service over TLS with its live route, named to the programs this process starts.
struct RoadWorld {
  fake::FakeBrov brov;
  std::optional<fake::FakeListen> listen;

  bool start() {
    if (!start_keyring()) return false;
    install_microphone();
    brov.start();
    brov.point_client_here();
    listen.emplace(brov);
    for (const auto& kv : brov.client_env()) {
      const auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    return true;
  }

  // The service's words for the holds to come. On a busy machine the live words can come too
  // late and the clip goes up after the release instead: the upload answers the same words.
  void say(const fake::ListenScript& script) {
    listen->script(script);
    brov.answer("POST", std::string(fake::kUploadPath),
                fake::Answer::json(
                    200, nlohmann::json{{"text", script.final_text}, {"model", "fake-model"}}.dump()));
  }

  // A session the service issued, stored as a user who signed in earlier finds it.
  bool signed_in_earlier() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return static_cast<bool>(auth::store_tokens(fake::make_access_token(now + 3600), "refresh-1"));
  }
};

// The clips kept to send again later.
inline std::vector<std::filesystem::path> kept_clips() {
  std::vector<std::filesystem::path> clips;
  const std::filesystem::path folder = *lib::app_data_dir() / offline::kPendingFolder;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->path().extension() == ".bin") clips.push_back(it->path());
  return clips;
}

// The service says `said` to the holds of the program, one each in the order their audio ends on
// the live socket; later holds get "a hold too many".
inline void say_in_turn(RoadWorld& world, const std::vector<std::string>& said) {
  for (const std::string& words : said) world.listen->say_next(words);
  fake::ListenScript rest;
  rest.final_text = "a hold too many";
  world.listen->script(rest);
}

// What another program pastes from the selection ("clipboard" or "primary"), in the form
// `target` names (none: as text).
inline std::string selection_text(const std::string& selection, const std::string& target = "") {
  std::string text;
  const std::string form = target.empty() ? "" : " -t '" + target + "'";
  FILE* xclip = popen(
      ("timeout 5 xclip -selection " + selection + form + " -o 2>/dev/null").c_str(), "r");
  if (!xclip) return text;
  char buf[256];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, xclip)) > 0;) text.append(buf, n);
  pclose(xclip);
  return text;
}

// The user copied `text` in another application (xclip serves it; `text` holds no single quote).
inline bool user_copies(const std::string& text) {
  if (std::system(("printf '%s' '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1")
                      .c_str()) != 0)
    return false;
  for (int i = 0; i < 400; ++i) {
    if (selection_text("clipboard") == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tolvi::testing
