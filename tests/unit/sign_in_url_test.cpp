// The sign-in address mode, run through the built program.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using tolvi::testing::read_bytes;
using tolvi::testing::run_child;
using tolvi::testing::TempDir;

class SignInUrl : public ::testing::Test {
 protected:
  tolvi::testing::ChildResult run(std::vector<std::string> args) {
    args.insert(args.begin(), tolvi::testing::program_path());
    return run_child(args, {{"HOME", (dir_ / "home").string()},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                            {"TOLVI_TEST_WEB_ORIGIN", "https://web.test/"},
                            {"COMPUTERNAME", "Desk 1"}});
  }
  static std::string param(const std::string& url, const std::string& name) {
    std::smatch m;
    const std::regex re("[?&]" + name + "=([^&]*)");
    return std::regex_search(url, m, re) ? m[1].str() : "";
  }
  TempDir dir_;
};

TEST_F(SignInUrl, FreshAddressEachRunForTheSameDevice) {
  auto a = run({"--sign-in-url"});
  auto b = run({"--sign-in-url", "--out"});  // --out last: standard output
  ASSERT_EQ(a.exit_status, 0);
  ASSERT_EQ(b.exit_status, 0);
  ASSERT_TRUE(a.out.ends_with("\n") && b.out.ends_with("\n"));
  const std::string ua = a.out.substr(0, a.out.size() - 1);
  const std::string ub = b.out.substr(0, b.out.size() - 1);
  EXPECT_TRUE(
      ua.starts_with("https://web.test/login?deviceLogin=true&prompt=none&client_id="
                     "brov-dictation&redirect_uri=brov-dictation%3A%2F%2Fauth%2Fcallback"
                     "&code_challenge="))
      << ua;
  EXPECT_EQ(param(ua, "code_challenge").size(), 43u);
  EXPECT_EQ(param(ua, "state").size(), 22u);
  EXPECT_NE(param(ua, "code_challenge"), param(ub, "code_challenge"));
  EXPECT_NE(param(ua, "state"), param(ub, "state"));
  EXPECT_EQ(param(ua, "device_id"), param(ub, "device_id"));
  EXPECT_EQ(param(ua, "device_id").size(), 22u);
  EXPECT_EQ(param(ua, "device_name"), "Desk%201");
  EXPECT_EQ(a.err, "");
}

TEST_F(SignInUrl, OutFileHoldsTheAddressWithoutLineEnd) {
  const auto out = dir_ / "address.txt";
  auto r = run({"--self-test", "clip.wav", "--sign-in-url", "--out", out.string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  const std::string text = read_bytes(out);
  EXPECT_TRUE(text.starts_with("https://web.test/login?")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(param(text, "device_name"), "Desk%201");
}

}  // namespace
