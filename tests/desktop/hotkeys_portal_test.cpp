// The portal listener against a fake desktop portal on the test's own session bus: what it binds,
// how it binds again, which signals become key edges, and how it ends when the portal fails.
#include "hotkeys/portal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/fake_portal.h"
#include "hotkeys/key_machine.h"
#include "support/lines.h"

namespace {

using namespace tolvi::hotkeys;
using tolvi::hotkeys_linux::BindingSlot;
using tolvi::hotkeys_linux::HoldBindings;
using tolvi::testing::FakePortal;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
using Entry = FakePortal::Entry;

bool hold_open() {
  return true;
}

HoldBindings bindings(std::initializer_list<std::pair<HoldKey, const char*>> list) {
  HoldBindings out;
  for (const auto& [key, text] : list) out.emplace_back(key, *parse_hotkey(text));
  return out;
}

class PortalListener : public ::testing::Test {
 protected:
  void SetUp() override {
    install_key_state();
    auto [tx, rx] = bounded_queue<KeyMessage>(kKeyQueueCapacity);
    ASSERT_TRUE(ACTION_SENDER.set(std::move(tx)));
    actions_.emplace(std::move(rx));
    set_listening_probe(&hold_open);
    start_hold_timer();
  }

  Texts actions(std::size_t count) {
    Texts out;
    while (out.size() < count) {
      auto message = actions_->recv_for(10s);
      if (!message) {
        ADD_FAILURE() << "only " << out.size() << " of " << count << " actions came";
        break;
      }
      out.push_back(debug_text(std::get<Action>(*message)));
    }
    return out;
  }
  Texts logs() const { return log_.lines(); }

  std::optional<Receiver<KeyMessage>> actions_;
  tolvi::testing::LogCapture log_;
};

TEST_F(PortalListener, BindsTheChordsWithAKeyAndBindsTheSameSessionAgainOnEachChange) {
  FakePortal portal;
  auto slot = std::make_shared<BindingSlot>(
      bindings({{HoldKey::Dictate, "Ctrl+Super+Z"}, {HoldKey::Ask, "Ctrl+Super"}}));
  tolvi::hotkeys_linux::spawn_portal_listener(slot);

  auto binds = portal.binds(1);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].entries, (std::vector<Entry>{{"dictate", "Dictate", "CTRL+LOGO+z"}}));
  EXPECT_EQ(binds[0].session, portal.session());

  slot->replace(bindings({{HoldKey::Dictate, "Ctrl+Alt+Space"}, {HoldKey::Draw, "Shift+F5"}}));
  binds = portal.binds(2);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[1].entries, (std::vector<Entry>{{"dictate", "Dictate", "CTRL+ALT+space"},
                                                  {"draw", "Draw", "SHIFT+F5"}}));
  slot->replace(bindings({{HoldKey::Dictate, "Ctrl+Super"}}));
  binds = portal.binds(3);
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_TRUE(binds[2].entries.empty());
  EXPECT_EQ(binds[2].session, binds[0].session);
  EXPECT_EQ(portal.sessions_created(), 1);
  EXPECT_TRUE(logs().empty());
}

// Bindings applied again unchanged, as start-up does twice in quick succession (the second time
// while the first bind may still be under way), bind nothing more: the next bind is the next
// change.
TEST_F(PortalListener, TheSameBindingsAppliedAgainAreNotBoundAgain) {
  FakePortal portal;
  const HoldBindings first = bindings({{HoldKey::Dictate, "Ctrl+Super+Z"}});
  auto slot = std::make_shared<BindingSlot>(first);
  // Each list is taken by the listener before the next one comes.
  const auto apply = [&](const HoldBindings& list) {
    slot->replace(list);
    for (int i = 0; i < 1000 && slot->changed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(slot->changed()) << "the listener did not take the bindings";
  };
  tolvi::hotkeys_linux::spawn_portal_listener(slot);
  apply(first);
  ASSERT_EQ(portal.binds(1).size(), 1u);
  apply(first);
  // A chord without a key is no entry: the portal's entries are still the same.
  apply(bindings({{HoldKey::Dictate, "Ctrl+Super+Z"}, {HoldKey::Ask, "Ctrl+Super"}}));
  apply(bindings({{HoldKey::Dictate, "Ctrl+Alt+Space"}}));
  const auto binds = portal.binds(2);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].entries, (std::vector<Entry>{{"dictate", "Dictate", "CTRL+LOGO+z"}}));
  EXPECT_EQ(binds[1].entries, (std::vector<Entry>{{"dictate", "Dictate", "CTRL+ALT+space"}}));
  EXPECT_EQ(portal.sessions_created(), 1);
}

// Only the portal, for our own session, can press a hold key: anything else on the session bus
// that sends the same signal (to everyone, or to us alone) changes nothing.
TEST_F(PortalListener, PortalSignalsBecomeEdgesAndNoOtherSenderCanPressAKey) {
  FakePortal portal;
  auto slot = std::make_shared<BindingSlot>(bindings({{HoldKey::Dictate, "Ctrl+Super+Z"}}));
  tolvi::hotkeys_linux::spawn_portal_listener(slot);
  ASSERT_EQ(portal.binds(1).size(), 1u);

  portal.signal("dictate", true);
  EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "DictateStart"}));

  GDBusConnection* other = FakePortal::connect();
  ASSERT_NE(other, nullptr);
  const std::string session = portal.session();
  const std::string listener = portal.client();
  for (const char* destination : {static_cast<const char*>(nullptr), listener.c_str()}) {
    FakePortal::emit_shortcut_signal(other, destination, session, "dictate", false);
    FakePortal::emit_shortcut_signal(other, destination, session, "draw", true);
  }
  g_object_unref(other);
  // The portal's own signal for someone else's session does not count either.
  portal.signal("dictate", false, "/org/freedesktop/portal/desktop/session/1_99/other");
  portal.signal("unknown", true);

  portal.signal("draw", true);
  EXPECT_EQ(actions(1), (Texts{"Draw"}));
  portal.signal("dictate", false);
  EXPECT_EQ(actions(1), (Texts{"DictateStop"}));
}

struct Failure {
  const char* name;
  bool portal;
  std::uint32_t create_answer;
  std::uint32_t bind_answer;
  const char* line;  // what the log line says after the common opening
};

void PrintTo(const Failure& failure, std::ostream* out) {
  *out << failure.name;
}

class PortalFailure : public PortalListener, public ::testing::WithParamInterface<Failure> {};

// The listener logs why and ends; nothing more is bound.
TEST_P(PortalFailure, LogsWhyAndEnds) {
  const Failure& c = GetParam();
  std::optional<FakePortal> portal;
  if (c.portal) {
    portal.emplace();
    portal->create_answer = c.create_answer;
    portal->bind_answer = c.bind_answer;
  }
  auto slot = std::make_shared<BindingSlot>(bindings({{HoldKey::Dictate, "Ctrl+Super+Z"}}));
  auto ended = tolvi::rt::spawn_future(tolvi::hotkeys_linux::run_portal_shortcuts(slot));
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  ended.get();
  const Texts lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  const std::string opening = "[hotkeys] the shortcuts portal is not available: ";
  ASSERT_TRUE(lines[0].starts_with(opening)) << lines[0];
  EXPECT_NE(lines[0].find(c.line, opening.size()), std::string::npos) << lines[0];
  if (portal) {
    slot->replace(bindings({{HoldKey::Dictate, "Ctrl+Alt+Space"}}));
    EXPECT_EQ(portal->binds(0).size(), c.create_answer == 0 ? 1u : 0u);
    EXPECT_EQ(portal->sessions_created(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortalFailure,
    ::testing::Values(
        Failure{"NoPortal", false, 0, 0, "org.freedesktop.portal.Desktop"},
        Failure{"SessionDismissed", true, 1, 0, "CreateSession was refused (response 1)"},
        Failure{"BindDismissed", true, 0, 1, "BindShortcuts was refused (response 1)"},
        Failure{"BindFailed", true, 0, 2, "BindShortcuts was refused (response 2)"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

}  // namespace
