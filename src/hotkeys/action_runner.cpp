#include "hotkeys/action_runner.h"

#include <chrono>
#include <exception>
#include <variant>

#include "util/call_trace.h"
#include "dictation/engine.h"
#include "dictation/hold.h"
#include "hotkeys/key_commands.h"
#include "hotkeys/key_view.h"
#include "rt/clock.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "util/log.h"

namespace tolvi::hotkeys {


namespace {

constexpr std::uint64_t kSlowActionMs = 300;

// Whether the settings window exists and has the keyboard focus; asked on the main thread. A
// failed query counts as no.
bool settings_window_focused(shell::App* app) {
  if (!app) return false;
  try {
    return shell::run_on_main_wait(
        [app] { return app->has_window("settings") && app->has_focus("settings"); });
  } catch (const std::exception&) {
    return false;
  }
}

void run(const Action& action, shell::App* app) {
  switch (action.kind) {
    case Action::Kind::DictateStart:
      call_trace::note("start_dictation:true");
      dictation::start_dictation(app, true);
      break;
    case Action::Kind::DictateStop:
      call_trace::note("start_dictation:false");
      dictation::start_dictation(app, false);
      break;
    case Action::Kind::DictateCancel:
      util::log("[dictation] another key went down with the dictation keys: cancelling");
      call_trace::note("stop_dictation:true");
      dictation::stop_dictation(app, true);
      break;
    case Action::Kind::DictateLock:
      if (dictation::LISTENING.load()) {
        dictation::HANDS_FREE.store(true);
        dictation::hands_free_changed(app);
        call_trace::note("pill:{\"state\":\"locked\"}");
        dictation::push_pill_state(app, {{"state", "locked"}});
      } else {
        dictation::HANDS_FREE_NEXT.store(true);
        call_trace::note("start_dictation:true");
        dictation::start_dictation(app, true);
      }
      break;
    case Action::Kind::Ask:
    case Action::Kind::Draw:
      break;
    case Action::Kind::Ready:
    case Action::Kind::Retract:
      if (action.hold_key() == HoldKey::Dictate) {
        const bool ready = action.kind == Action::Kind::Ready;
        call_trace::note(ready ? "pill_ready_or_retract:true" : "pill_ready_or_retract:false");
        dictation::pill_ready_or_retract(app, ready);
      }
      break;
  }
}

}  // namespace

std::optional<nlohmann::json> fired_payload(const Action& action) {
  const auto payload = [](const char* what, const char* gesture) {
    return nlohmann::json{{"action", what}, {"gesture", gesture}};
  };
  switch (action.kind) {
    case Action::Kind::DictateStart: return payload("dictate", "hold");
    case Action::Kind::DictateStop: return payload("dictate", "stop");
    case Action::Kind::DictateCancel: return payload("dictate", "cancel");
    case Action::Kind::DictateLock: return payload("dictate", "lock");
    case Action::Kind::Ask:
      switch (action.gesture()) {
        case AskGesture::Hold: return payload("ask", "hold");
        case AskGesture::Tap: return payload("ask", "tap");
        case AskGesture::Release: return payload("ask", "release");
      }
      return std::nullopt;
    case Action::Kind::Draw: return payload("draw", "tap");
    case Action::Kind::Ready:
    case Action::Kind::Retract: return std::nullopt;
  }
  return std::nullopt;
}

void dispatch_action(Receiver<KeyMessage> actions, shell::App* app) {
  while (std::optional<KeyMessage> message = actions.recv()) {
    const Action* action = std::get_if<Action>(&*message);
    if (!action) continue;
    const auto t0 = rt::mono_now();
    const bool held_back = TRYING_KEYS.load() && settings_window_focused(app);
    if (std::optional<nlohmann::json> payload = fired_payload(*action)) {
      call_trace::note("hotkeys:fired " + payload->dump());
      emit_to_settings(app, "hotkeys:fired", std::move(*payload));
    }
    if (!held_back) run(*action, app);
    action_ran(*action);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(rt::mono_now() - t0);
    if (took.count() >= static_cast<std::int64_t>(kSlowActionMs)) {
      util::log("[hotkeys] {} took {} ms to run; keys after it waited", debug_text(*action),
                took.count());
    }
  }
}

}  // namespace tolvi::hotkeys
