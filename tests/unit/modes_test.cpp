// The process modes, run through the built program.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "build_config.h"
#include "child_process.h"
#include "temp_dir.h"

namespace {

using tolvi::testing::ChildResult;
using tolvi::testing::read_bytes;
using tolvi::testing::run_child;
using tolvi::testing::TempDir;
using tolvi::testing::write_bytes;

const char* kBadClip = "{\n  \"error\": \"the clip is not a PCM16 WAV\",\n  \"ok\": false\n}";

class Modes : public ::testing::Test {
 protected:
  // A private home so that no run touches the user's files or a desktop session.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  }
  ChildResult run(std::vector<std::string> args, bool first_line_only = false) {
    args.insert(args.begin(), tolvi::testing::program_path());
    return run_child(args, env(), first_line_only);
  }
  static std::string wav() {
    auto le16 = [](unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    auto le32 = [&](unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    return "RIFF" + le32(40) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
           le32(32000) + le16(2) + le16(16) + "data" + le32(4) + le16(1) + le16(2);
  }
  TempDir dir_;
};

TEST_F(Modes, SelfTestWritesItsResultToTheOutFile) {
  const auto out = dir_ / "out.json";
  auto r = run({"--self-test", (dir_ / "missing.wav").string(), "--out", out.string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_bytes(out), kBadClip);  // no line end
  EXPECT_EQ(r.out.find("\"ok\""), std::string::npos) << r.out;
}

TEST_F(Modes, SelfTestWritesItsResultToStandardOutput) {
  auto r = run({"--self-test", (dir_ / "missing.wav").string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out.ends_with(std::string(kBadClip) + "\n")) << r.out;
}

TEST_F(Modes, UnreadableTokenFileIsOneCompactLine) {
  auto r = run({"--self-test", "clip.wav", "--token-file", (dir_ / "none").string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"token file: No such file or directory\"}\n");
}

TEST_F(Modes, OutInAMissingFolderWritesNothing) {
  const auto out = dir_ / "no" / "such" / "out.json";
  auto r = run({"--self-test", "clip.wav", "--out", out.string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
}

TEST_F(Modes, SelfTestTwiceTakesTheFirstClip) {
  write_bytes(dir_ / "a.wav", wav());
  const auto out = dir_ / "out.json";
  auto e = env();
  e["TOLVI_TEST_API_BASE"] = "https://127.0.0.1:9";  // nothing listens there
  auto r = run_child({tolvi::testing::program_path(), "--self-test", (dir_ / "a.wav").string(),
                      "--self-test", (dir_ / "missing.wav").string(), "--out", out.string()},
                     e);
  EXPECT_EQ(r.exit_status, 0);
  const std::string text = read_bytes(out);
  EXPECT_NE(text.find("\"ok\": false"), std::string::npos) << text;
  EXPECT_EQ(text.find("not a PCM16 WAV"), std::string::npos) << text;
}

TEST_F(Modes, SignInUrlWinsOverSelfTest) {
  const auto out = dir_ / "out.txt";
  auto e = env();
  e["TOLVI_TEST_WEB_ORIGIN"] = "https://web.test";
  auto r = run_child({tolvi::testing::program_path(), "--self-test",
                      (dir_ / "missing.wav").string(), "--sign-in-url", "--out", out.string()},
                     e);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  const std::string address = read_bytes(out);
  EXPECT_TRUE(address.starts_with("https://web.test/")) << address;
  EXPECT_EQ(address.find('\n'), std::string::npos) << address;
}

TEST_F(Modes, NormalModeStartLine) {
  struct Case {
    std::vector<std::string> args;
    bool at_login;
  };
  const Case cases[] = {
      {{"--self-test"}, false},  // no clip after it: normal mode
      {{"--autostart"}, true},
      {{"--AUTOSTART"}, false},
      {{"--autostart=1"}, false},
  };
  auto e = env();
  e["TOLVI_TEST_API_BASE"] = "https://127.0.0.1:8443";
  e["TOLVI_TEST_WEB_ORIGIN"] = "https://web.test";
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), tolvi::testing::program_path());
    auto r = run_child(args, e, /*stop_after_first_line=*/true);
    const std::string line = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(line, std::string("[app] Tolvi ") + tolvi::build::kVersion + " starting" +
                        (c.at_login ? " at login" : "") +
                        " (site https://web.test, api https://127.0.0.1:8443)");
  }
}

}  // namespace
