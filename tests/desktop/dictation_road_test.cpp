// One dictation the way a user makes it: the program started normally with a session from an
// earlier sign-in in an unlocked keyring, a microphone that plays a voiced clip, the service
// (the fake, over TLS) answering scripted words, the dictate chord held through XTEST, and a
// small X client with the focus that must receive exactly those words.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/saved_dictations.h"
#include "account/secure_store.h"
#include "app/settings/paths.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/program.h"
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 0.3 s of quiet, then 2.5 s of a voiced vowel-like sound (a 140 Hz buzz with falling
// harmonics, loud enough to count as speech), then quiet again: 16 kHz mono S16_LE.
std::string voiced_clip() {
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
void install_microphone() {
  const fs::path home = std::getenv("HOME");
  std::ofstream(home / "voice.raw", std::ios::binary) << voiced_clip();
  std::ofstream(home / ".asoundrc")
      << "pcm_type.tolvi_fixture { lib \"" TOLVI_ALSA_FIXTURE_PLUGIN "\" }\n"
      << "pcm.!default { type tolvi_fixture format \"S16_LE\" channels 1 rate 16000 paced true "
         "infile \""
      << (home / "voice.raw").string() << "\" }\n";
}

// An unlocked keyring on the test's session bus.
bool start_keyring() {
  return std::system("printf tolvi-test | gnome-keyring-daemon --unlock --components=secrets "
                     ">/dev/null") == 0;
}

// Holds Ctrl+Super for `held` and lets go, as a user's fingers would.
void hold_dictate_chord(std::chrono::milliseconds held) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode super = XKeysymToKeycode(d, XK_Super_L);
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, super, True, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(held);
  XTestFakeKeyEvent(d, super, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

// Says on the root window that the client's window is in front, as a window manager would (the
// program asks xdotool, which reads these).
void announce_in_front(const std::string& ready_line) {
  unsigned long window = 0;
  long pid = 0;
  ASSERT_EQ(std::sscanf(ready_line.c_str(), "ready %lu %ld", &window, &pid), 2) << ready_line;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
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
}

// Waits until `done()` holds while reading both programs' output: a program whose output pipe
// fills up stops at its next log line.
template <typename Done>
bool wait_reading_both(RunningProgram& program, RunningProgram& client, Done done,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.wait_until(done, 20ms)) return true;
    program.wait_until([] { return false; }, 20ms);
  }
  return done();
}

// The characters the client received, in order.
// What the client got: typed characters, and pasted text (which it reports in hex).
std::string received_text(const RunningProgram& client) {
  std::string text;
  for (const auto& line : client.lines()) {
    if (line.starts_with("paste ")) {
      const std::string hex = line.substr(6);
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      continue;
    }
    unsigned long code = 0;
    if (std::sscanf(line.c_str(), "char %lu", &code) != 1 || code == 0) continue;
    if (code < 0x80) text.push_back(static_cast<char>(code));
  }
  return text;
}

enum class Road { Live, Upload, ServiceDown };

// The clips kept to send again later.
std::vector<fs::path> kept_clips() {
  std::vector<fs::path> clips;
  const fs::path folder = *lib::app_data_dir() / offline::kPendingFolder;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().extension() == ".bin") clips.push_back(it->path());
  return clips;
}

struct Case {
  const char* name;
  Road road;
  std::string words;
};

TEST(DictationRoad, HeldChordTypesTheServicesWordsIntoTheFocusedClient) {
  const Case cases[] = {
      {"live socket", Road::Live, "hello from the live socket"},
      {"socket refused, upload", Road::Upload, "hello from the upload"},
      {"service down, kept and sent when back", Road::ServiceDown, "hello from the kept clip"},
  };
  ASSERT_TRUE(start_keyring());
  install_microphone();
  // One service for every case: the keyring entries are named by its address.
  fake::FakeBrov brov;
  brov.start();
  brov.point_client_here();
  fake::FakeListen listen(brov);
  for (const auto& kv : brov.client_env()) putenv(strdup(kv.c_str()));
  // A user who signed in earlier.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(auth::store_tokens(fake::make_access_token(now + 3600), "refresh-1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::ListenScript script;
    script.final_text = c.words;
    if (c.road != Road::Live) {
      // The socket is refused at once: the clip goes up instead.
      script.brk = fake::ListenScript::Break::Error;
      script.break_after_bytes = 0;
    }
    listen.script(script);
    brov.answer("POST", std::string(fake::kUploadPath),
                fake::Answer::json(200, R"({"text":")" + c.words + R"(","model":"fake"})"));

    RunningProgram client({TOLVI_KEY_CLIENT});
    ASSERT_TRUE(client.wait_for_line("ready ", 10s));
    announce_in_front(client.lines().front());
    RunningProgram program({program_path(), "--autostart"});
    ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));

    const std::string health = "/api/v1/health";
    if (c.road == Road::ServiceDown) {
      // Nothing answers from here until the clip is kept.
      brov.answer("POST", std::string(fake::kUploadPath), fake::Answer::dropped());
      brov.answer("GET", health, fake::Answer::dropped());
    }

    hold_dictate_chord(2s);
    if (c.road == Road::ServiceDown) {
      EXPECT_TRUE(wait_reading_both(program, client, [] { return !kept_clips().empty(); }, 30s));
      EXPECT_EQ(received_text(client), "");
      // The service is back: the health loop finds it and sends the kept clip.
      brov.answer("POST", std::string(fake::kUploadPath),
                  fake::Answer::json(200, R"({"text":")" + c.words + R"(","model":"fake"})"));
      brov.answer("GET", health, fake::Answer::json(200, R"({"status":"ok"})"));
    }
    EXPECT_TRUE(wait_reading_both(program, client,
                                  [&] { return received_text(client) == c.words; }, 30s))
        << received_text(client);
    if (HasFailure()) {
      program.wait_for_line("\x01", 2s);  // reads what the program said meanwhile
      for (const auto& line : program.lines())
        if (!line.starts_with("[dictation] ALSA"))
          std::printf("%s\n", line.c_str());
      for (const auto& line : client.lines()) std::printf("client: %s\n", line.c_str());
    }
    // The dictation was kept and counted, and no clip waits to be sent.
    EXPECT_TRUE(program.wait_until(
        [&] { return fs::exists(fs::path(std::getenv("XDG_CONFIG_HOME")) / "dev.brov.dictation" / "stats.json"); },
        10s));
    EXPECT_TRUE(program.wait_until([] { return kept_clips().empty(); }, 10s))
        << kept_clips().size() << " clips left";
    program.stop();
    client.stop();
    brov.reset_answers();
  }
}

}  // namespace
}  // namespace tolvi::testing
