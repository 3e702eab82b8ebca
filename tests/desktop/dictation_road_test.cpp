// One dictation the way a user makes it: the program started normally with a session from an
// earlier sign-in in an unlocked keyring, a microphone that plays a voiced clip, the service
// (the fake, over TLS) answering scripted words, the dictate chord held through XTEST, and a
// small X client with the focus that must receive exactly those words.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "account/secure_store.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Road { Live, Upload, ServiceDown };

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
    ASSERT_TRUE(announce_in_front(client.lines().front()));
    RunningProgram program({program_path(), "--autostart"});
    ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));

    const std::string health = "/api/v1/health";
    if (c.road == Road::ServiceDown) {
      // Nothing answers from here until the clip is kept.
      brov.answer("POST", std::string(fake::kUploadPath), fake::Answer::dropped());
      brov.answer("GET", health, fake::Answer::dropped());
    }

    ASSERT_TRUE(hold_dictate_chord(2s));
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
