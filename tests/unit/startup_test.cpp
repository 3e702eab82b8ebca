#include "app/startup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/lines.h"
#include "temp_dir.h"

namespace {

using tolvi::lib::Args;
using tolvi::lib::Mode;

TEST(Args, ArgValue) {
  struct Case {
    Args args;
    const char* flag;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"prog", "--out", "a.txt"}, "--out", "a.txt"},
      {{"prog", "--out"}, "--out", std::nullopt},                  // last: no value
      {{"prog", "--out", "--self-test"}, "--out", "--self-test"},  // taken unchanged
      {{"prog", "--out", "a", "--out", "b"}, "--out", "a"},        // first occurrence
      {{"prog", "--out=a"}, "--out", std::nullopt},                // joined value is not the flag
      {{"prog", "--OUT", "a"}, "--out", std::nullopt},             // case matters
      {{"--out", "x"}, "--out", "x"},                              // the program path counts too
      {{"prog"}, "--out", std::nullopt},
      {{"prog", "--out", ""}, "--out", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolvi::lib::arg_value(c.args, c.flag), c.want) << testing::PrintToString(c.args);
  }
}

TEST(Args, ModeChoice) {
  struct Case {
    Args args;
    Mode::Kind kind;
    std::string clip;
  };
  const std::vector<Case> cases = {
      {{"prog"}, Mode::Normal, ""},
      {{"prog", "--sign-in-url"}, Mode::SignInUrl, ""},
      {{"prog", "--self-test", "a.wav", "--sign-in-url"}, Mode::SignInUrl, ""},
      {{"prog", "--sign-in-url", "--self-test", "a.wav"}, Mode::SignInUrl, ""},
      {{"prog", "--self-test", "a.wav"}, Mode::SelfTest, "a.wav"},
      {{"prog", "--self-test", "a.wav", "--self-test", "b.wav"}, Mode::SelfTest, "a.wav"},
      {{"prog", "--self-test", "--out"}, Mode::SelfTest, "--out"},
      {{"prog", "--self-test"}, Mode::Normal, ""},  // last argument: normal mode
      {{"prog", "--Sign-In-Url"}, Mode::Normal, ""},
      {{"prog", "--sign-in-url=1"}, Mode::Normal, ""},
      {{"prog", "--self-test=a.wav"}, Mode::Normal, ""},
  };
  for (const auto& c : cases) {
    const Mode m = tolvi::lib::choose_mode(c.args);
    EXPECT_EQ(m.kind, c.kind) << testing::PrintToString(c.args);
    EXPECT_EQ(m.clip, c.clip) << testing::PrintToString(c.args);
  }
}

TEST(Args, LaunchedAtLogin) {
  EXPECT_TRUE(tolvi::lib::launched_at_login({"prog", "--autostart"}));
  EXPECT_TRUE(tolvi::lib::launched_at_login({"--autostart"}));
  EXPECT_FALSE(tolvi::lib::launched_at_login({"prog"}));
  EXPECT_FALSE(tolvi::lib::launched_at_login({"prog", "--Autostart"}));
  EXPECT_FALSE(tolvi::lib::launched_at_login({"prog", "--autostart=1"}));
  EXPECT_FALSE(tolvi::lib::launched_at_login({"prog", " --autostart"}));
}

TEST(StartLine, NamesProductVersionAndAddresses) {
  EXPECT_EQ(tolvi::lib::start_line(false, "https://w.test", "https://api.test"),
            fmt::format("[app] Tolvi {} starting (site https://w.test, api https://api.test)",
                        tolvi::build::kVersion));
  EXPECT_EQ(
      tolvi::lib::start_line(true, "https://w.test", "https://api.test"),
      fmt::format("[app] Tolvi {} starting at login (site https://w.test, api https://api.test)",
                  tolvi::build::kVersion));
}

TEST(WriteOutput, OutFileHoldsTheTextAlone) {
  tolvi::testing::TempDir dir;
  const auto file = dir / "out.txt";
  tolvi::testing::write_bytes(file, "previous content that is longer");
  tolvi::testing::LogCapture log;
  tolvi::lib::write_output({"prog", "--out", file.string()}, "{\n  \"ok\": true\n}");
  EXPECT_EQ(tolvi::testing::read_bytes(file), "{\n  \"ok\": true\n}");
  EXPECT_TRUE(log.lines().empty());
}

TEST(WriteOutput, MissingFolderWritesNothingAnywhere) {
  tolvi::testing::TempDir dir;
  const auto file = dir / "no" / "such" / "out.txt";
  tolvi::testing::LogCapture log;
  tolvi::lib::write_output({"prog", "--out", file.string()}, "text");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(WriteOutput, WithoutOutOneLineOnStandardOutput) {
  tolvi::testing::LogCapture log;
  tolvi::lib::write_output({"prog", "--out"}, "https://example.test/x");
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "https://example.test/x");
}

}  // namespace
