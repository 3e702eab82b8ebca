// Browser sign-in: the PKCE pair, the sign-in address, the callback links and the link opener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "account/sign_in.h"
#include "util/call_trace.h"
#include "net/service.h"
#include "account/online.h"
#include "support/lines.h"
#include "util/open_link.h"
#include "temp_dir.h"
#include "util/encoding.h"

namespace {

namespace auth_flow = tolvi::auth_flow;
namespace call_trace = tolvi::call_trace;
namespace lib = tolvi::lib;
using tolvi::testing::read_bytes;
using tolvi::testing::TempDir;
using tolvi::testing::write_bytes;

const std::string kB64url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool only_b64url(const std::string& s) {
  return s.find_first_not_of(kB64url) == std::string::npos;
}

TEST(Pkce, ShapesAndChallenge) {
  std::set<std::string> states;
  for (int i = 0; i < 20; ++i) {
    const auth_flow::PendingSignIn p = auth_flow::new_pkce();
    EXPECT_EQ(p.verifier.size(), 43u);
    EXPECT_EQ(p.challenge.size(), 43u);
    EXPECT_EQ(p.state.size(), 22u);
    EXPECT_TRUE(only_b64url(p.verifier) && only_b64url(p.challenge) && only_b64url(p.state));
    EXPECT_EQ(p.challenge, tolvi::util::base64url_encode(tolvi::util::sha256(p.verifier)));
    states.insert(p.state);
  }
  EXPECT_EQ(states.size(), 20u);
}

TEST(Pkce, PercentEncoding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"my laptop", "my%20laptop"},
      {"brov-dictation://auth/callback", "brov-dictation%3A%2F%2Fauth%2Fcallback"},
      {"Jörg's PC", "J%C3%B6rg%27s%20PC"},
      {"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_flow::percent_encode(c.in), c.out) << c.in;
}

TEST(Pkce, DeviceNameFromTheEnvironment) {
  struct Case {
    const char* computername;
    const char* hostname;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "Tolvi"},      {nullptr, "host-1", "host-1"},
      {"Desk", "host-1", "Desk"},       {"", "host-1", ""},  // empty counts as set
      {"\xff\xfe", "host-1", "host-1"},                      // not UTF-8: skipped
      {"\xff", "\xfe", "Tolvi"},
  };
  for (const auto& c : cases) {
    if (c.computername)
      setenv("COMPUTERNAME", c.computername, 1);
    else
      unsetenv("COMPUTERNAME");
    if (c.hostname)
      setenv("HOSTNAME", c.hostname, 1);
    else
      unsetenv("HOSTNAME");
    EXPECT_EQ(auth_flow::device_name(), c.expected);
  }
  const std::string hex = tolvi::util::hex_encode(tolvi::util::sha256(std::string("Tolvi")));
  EXPECT_EQ(auth_flow::device_id("Tolvi"), "btolv_" + hex.substr(0, 16));
}

TEST(Pkce, AuthorizeUrlIsExact) {
  lib::testing::set_web_origin("https://web.example//");
  setenv("COMPUTERNAME", "Jörg's PC", 1);
  const std::string hex = tolvi::util::hex_encode(tolvi::util::sha256(std::string("Jörg's PC")));
  EXPECT_EQ(auth_flow::authorize_url("CH-_x", "ST~1"),
            "https://web.example/login?deviceLogin=true&prompt=none&client_id=brov-dictation"
            "&redirect_uri=brov-dictation%3A%2F%2Fauth%2Fcallback&code_challenge=CH-_x"
            "&code_challenge_method=S256&state=ST~1&device_id=btolv_" +
                hex.substr(0, 16) + "&device_name=J%C3%B6rg%27s%20PC");
}

// ---- Callback links -------------------------------------------------------------------------

class Callback : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = std::make_shared<auth_flow::SignInSlot>();
    slot_->pending = auth_flow::PendingSignIn{"verifier-1", "challenge-1", "state-1"};
    auth_flow::testing::use_sign_in_slot(slot_);
    call_trace::testing::clear();
  }

  void handle(const nlohmann::json& payload) { auth_flow::handle_auth_callback(nullptr, payload); }

  std::shared_ptr<auth_flow::SignInSlot> slot_;
  tolvi::testing::LogCapture log_;
};

TEST_F(Callback, LinkReading) {
  using Kind = auth_flow::CallbackLink::Kind;
  struct Case {
    std::string link;
    Kind kind;
    std::string code;
    std::optional<std::string> state;
  };
  const Case cases[] = {
      {"brov-dictation://auth/callback?code=c1&state=s1", Kind::SignIn, "c1", "s1"},
      {"BROV-DICTATION://auth/callback?code=c1", Kind::SignIn, "c1", std::nullopt},
      {"brov-dictation://AUTH/callback?code=c1", Kind::Other, "", std::nullopt},
      {"brov-dictation:auth?code=c1", Kind::SignIn, "c1", std::nullopt},
      {"brov-dictation://x/authorize?code=c1", Kind::SignIn, "c1", std::nullopt},
      {"brov-dictation://auth/callback?state=s1", Kind::Other, "", std::nullopt},
      {"brov-dictation://auth/callback?code=&code=c2", Kind::Other, "", std::nullopt},
      {"brov-dictation://auth/callback?code=a+b%2Fc&state=x%20y", Kind::SignIn, "a b/c", "x y"},
      {"other://auth/callback?code=c1", Kind::Other, "", std::nullopt},
      {"brov-dictation://settings", Kind::Settings, "", std::nullopt},
      {"Brov-Dictation://settings/general?code=c1", Kind::Settings, "", std::nullopt},
      {"brov-dictation://SETTINGS", Kind::Other, "", std::nullopt},
      {"brov-dictation://setting", Kind::Other, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto links = auth_flow::read_callback_links(nlohmann::json::array({c.link}));
    ASSERT_TRUE(links) << c.link;
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ((*links)[0].kind, c.kind) << c.link;
    EXPECT_EQ((*links)[0].code, c.code) << c.link;
    EXPECT_EQ((*links)[0].state, c.state) << c.link;
  }
  EXPECT_FALSE(auth_flow::read_callback_links(nlohmann::json("brov-dictation://settings")));
  EXPECT_FALSE(auth_flow::read_callback_links(
      nlohmann::json::array({"brov-dictation://settings", "not a url"})));
  EXPECT_FALSE(
      auth_flow::read_callback_links(nlohmann::json::array({"brov-dictation://settings", 3})));
}

TEST_F(Callback, StateComparison) {
  EXPECT_TRUE(auth_flow::state_matches("abc", std::string("abc")));
  EXPECT_FALSE(auth_flow::state_matches("abc", std::string("abd")));
  EXPECT_FALSE(auth_flow::state_matches("abc", std::string("abcd")));
  EXPECT_FALSE(auth_flow::state_matches("abc", std::nullopt));
  EXPECT_FALSE(auth_flow::state_matches("", std::string("")));
}

TEST_F(Callback, WrongStateKeepsTheSignInAndWarnsWhenTheLinkHasOne) {
  struct Case {
    std::string link;
    bool notified;
  };
  const Case cases[] = {
      {"brov-dictation://auth/callback?code=c1&state=old", true},
      {"brov-dictation://auth/callback?code=c1&state=", false},
      {"brov-dictation://auth/callback?code=c1", false},
  };
  for (const auto& c : cases) {
    log_.clear();
    call_trace::testing::clear();
    handle(nlohmann::json::array({c.link}));
    EXPECT_TRUE(slot_->pending.has_value());
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{
                  "[auth] a callback arrived that is not this sign-in's: ignoring, still "
                  "waiting"});
    const auto notes = call_trace::testing::notes();
    EXPECT_EQ(notes.size(), c.notified ? 1u : 0u) << c.link;
    if (c.notified) {
      EXPECT_EQ(notes[0], "notify:That sign-in page was an old one");
    }
  }
}

TEST_F(Callback, SkippedLinksLeaveNoTrace) {
  handle(nlohmann::json::array({"brov-dictation://auth/callback?state=state-1",
                                "https://example.com/auth?code=c1&state=state-1"}));
  handle(nlohmann::json::array({"brov-dictation://auth/callback?code=c1&state=state-1", "x"}));
  handle(nlohmann::json::object({{"url", "brov-dictation://auth/callback?code=c1"}}));
  EXPECT_TRUE(slot_->pending.has_value());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(call_trace::testing::notes().empty());
}

TEST_F(Callback, SettingsLinkAndMatchingCallbackInOnePayload) {
  // The matching callback starts the completion, which runs on the runtime; it fails against an
  // address where nothing listens.
  lib::testing::set_api_base("https://127.0.0.1:1");
  handle(nlohmann::json::array({"brov-dictation://settings",
                                "brov-dictation://auth/callback?code=c1&state=state-1",
                                "brov-dictation://auth/callback?code=c1&state=state-1"}));
  EXPECT_FALSE(slot_->pending.has_value());
  const auto notes = call_trace::testing::await_notes(3, 20000);
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes[0], "open_settings:general");
  EXPECT_EQ(notes[1], "notify:Sign-in did not finish");
  EXPECT_EQ(notes[2], "settings_changed");
  // The same link again finds no sign-in outstanding.
  const std::vector<std::string> logs = log_.lines();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "[auth] a callback arrived with no sign-in outstanding: ignoring"),
            logs.end());
}

TEST_F(Callback, OpeningTwiceLeavesOnlyTheSecond) {
  TempDir dir;
  // An opener that does nothing, so that no browser starts.
  write_bytes(dir / "xdg-open", "#!/bin/sh\nexit 0\n");
  chmod((dir / "xdg-open").c_str(), 0755);
  setenv("PATH", (dir.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  auth_flow::open_sign_in(nullptr);
  const std::string first = slot_->pending->state;
  auth_flow::open_sign_in(nullptr);
  const std::string second = slot_->pending->state;
  EXPECT_NE(first, second);
  handle(nlohmann::json::array({"brov-dictation://auth/callback?code=c&state=" + first}));
  EXPECT_EQ(slot_->pending->state, second);
  EXPECT_EQ(call_trace::testing::notes(),
            std::vector<std::string>{"notify:That sign-in page was an old one"});
}

TEST_F(Callback, OfflineSignInWaitsForTheService) {
  tolvi::dictation::ONLINE.store(false);
  slot_->pending.reset();
  auth_flow::open_sign_in(nullptr);
  EXPECT_TRUE(auth_flow::SIGN_IN_WHEN_ONLINE.load());
  EXPECT_FALSE(slot_->pending.has_value());
  EXPECT_EQ(call_trace::testing::notes(), std::vector<std::string>{"show_note"});
  // The wake is kept for the health loop's next wait.
  auto woken = tolvi::rt::block_on(tolvi::offline::wake_sender().wait_for(std::chrono::hours(1)));
  EXPECT_TRUE(woken);
}

// ---- Opening links --------------------------------------------------------------------------

class OpenLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in opener first on PATH: it writes each argument it gets on a line of its own.
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                               (dir_ / "opened").string() + "\"\n";
    write_bytes(dir_ / "bin" / "xdg-open", script);
    chmod((dir_ / "bin" / "xdg-open").c_str(), 0755);
    setenv("PATH", ((dir_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  }

  // What the opener got, one argument per line; waits for it to have run.
  std::string opened() {
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read_bytes(dir_ / "opened");
  }

  TempDir dir_;
};

TEST_F(OpenLink, AddressArrivesAsOneArgumentAndNoShellSeesIt) {
  const std::string marker = (dir_ / "pwned").string();
  const std::string link = "https://example.com/a;b?q='x\"y'&c=$(touch%20" + marker + ")&d=`id`";
  ASSERT_TRUE(lib::open_link(link));
  EXPECT_EQ(opened(), link + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(OpenLink, SpacesAreWrittenInTheAddressNotSplitIntoArguments) {
  const std::string marker = (dir_ / "pwned").string();
  ASSERT_TRUE(lib::open_link("https://Example.COM:443/a b?x=$(touch " + marker + ")"));
  EXPECT_EQ(opened(), "https://example.com/a%20b?x=$(touch%20" + marker + ")\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(OpenLink, RefusalsAndErrors) {
  struct Case {
    std::string link;
    std::string error_start;
  };
  const Case cases[] = {
      {"javascript:alert(1)", "refusing to open a `javascript:` link"},
      {"file:///etc/passwd", "refusing to open a `file:` link"},
      {"brov-dictation://settings", "refusing to open a `brov-dictation:` link"},
      {"not a url", "not a URL: "},
      {"https://", "not a URL: "},
  };
  for (const auto& c : cases) {
    auto r = lib::open_link(c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened"));
}

TEST_F(OpenLink, MissingOpener) {
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto r = lib::open_link("https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "xdg-open could not be started: No such file or directory");
}

}  // namespace
