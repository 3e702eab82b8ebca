#include "dictation/notices.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "dictation/hold.h"
#include "dictation/pill.h"
#include "util/log.h"

namespace tolvi::dictation {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::atomic<bool> NOTICE_SHOWN{false};
std::atomic<bool> NOTICE_POINTER{false};
std::atomic<std::uint64_t> NOTICE_GENERATION{0};
std::atomic<std::uint64_t> LAST_WORD_COUNT{0};

namespace {

constexpr std::uint64_t kPoll = 100;

struct Texts {
  const char* code;
  const char* title;
  const char* body;
};

constexpr const char* kTooLongBody =
    "Dictation takes up to two minutes at a time, so this was not sent. Say it in shorter parts.";

// The service's answer: the first matching rule wins.
Texts server_texts(std::uint16_t status, const std::string& code) {
  if (status == 409 || code == "no_model")
    return {"no_model", "Dictation is not set up yet",
            "Nobody has set up dictation here yet, so your words were not typed. Ask your admin to "
            "set it up."};
  if (code == "dictation_plan_unchecked") {
    const char* sent = status == 402                   ? "budget_exceeded"
                       : status == 429                 ? "rate_limited"
                       : status == 401 || status == 403 ? "signed_out"
                       : status == 413                 ? "too_long"
                                                       : "server";
    return {sent, "Could not check your plan",
            "Your plan could not be checked just now, so your words were not typed. Try again in "
            "a moment."};
  }
  if (code == "dictation_words_used")
    return {"out_of_words", "Out of words",
            "Your plan's words are used, so your words were not typed. Upgrade for more words, or "
            "they come back when your count starts again."};
  if (code == "budget_exceeded" || status == 402)
    return {"budget_exceeded", "Dictation is paused",
            "The spending limit is used up for now, so your words were not typed. Ask your admin "
            "to raise it, then try again."};
  if (code == "rate_limited" || status == 429)
    return {"rate_limited", "Dictation is resting for a minute",
            "Tolvi's server takes one person's dictations only so often, and this minute's share "
            "is used up. It opens again by itself within a minute; this clip was not sent."};
  if (code == "too_long") return {"too_long", "That was too long", kTooLongBody};
  if (status == 401 || status == 403)
    return {"signed_out", "Sign in to dictate",
            "Your Tolvi session could not be used for dictation, so your words were not sent. "
            "Sign in again from the Tolvi tray icon, then try again."};
  if (status == 413) return {"too_long", "That was too long", kTooLongBody};
  return {"server", "Could not turn speech into text",
          "The speech service had a problem, so nothing was typed. Try again in a moment."};
}

json error_state(const Texts& t) {
  return json{{"state", "error"},
              {"code", t.code},
              {"title", t.title},
              {"body", t.body},
              {"dismissMs", dismiss_ms(t.code)}};
}

json note_state(const char* text, int ms) {
  return json{{"state", "note"}, {"text", text}, {"hold", false}, {"ms", ms}};
}

}  // namespace

std::uint64_t dismiss_ms(std::string_view code) {
  return code == "mic_dead" || code == "signed_out" || code == "out_of_words" ? 7000 : 4000;
}

std::optional<json> notice_state(const DictationOutcome& outcome) {
  using K = DictationOutcome::Kind;
  switch (outcome.kind) {
    case K::NothingHeard:
    case K::Cancelled:
      return std::nullopt;
    case K::SavedOffline:
      return note_state("Offline · saving your words", 3200);
    case K::SavedSlow:
      return note_state(outcome.keyring ? "Waiting for the keyring · your words are kept"
                                        : "The service is slow · your words are kept",
                        3600);
    case K::FocusMoved:
    case K::BrovFocused:
    case K::TypingFailed:
      return json{{"state", "done"},
                  {"how", "copied"},
                  {"words", LAST_WORD_COUNT.load()},
                  {"dismissMs", 4000}};
    case K::NoMic:
      return error_state({"no_mic", "No microphone",
                          "Tolvi could not hear you because no microphone was found. Plug one in, "
                          "then try again."});
    case K::MicDead:
      return error_state({"mic_dead", "Tolvi can't hear your microphone",
                          "The microphone gave only silence three times in a row. Check that the "
                          "right one is chosen and that it is not muted."});
    case K::Offline:
      return error_state({"offline", "Tolvi could not be reached",
                          "The request to Tolvi's server did not get through, twice, so your words "
                          "were not typed. Your connection may be off, or it dropped for a moment: "
                          "try once more."});
    case K::SignedOut:
      return error_state({"signed_out", "Sign in to dictate",
                          "Your Tolvi session has ended, so your words were not sent. Sign in from "
                          "the Tolvi tray icon, then try again."});
    case K::Server:
      return error_state(server_texts(outcome.status, outcome.code));
  }
  return std::nullopt;
}

void show_outcome_notice(shell::App* app, const DictationOutcome& outcome, std::uint64_t hold) {
  std::optional<json> state = notice_state(outcome);
  if (!state) return;
  const std::string name = state->value("state", "");
  if (name == "note") {
    // The page folds a note after its own time; no native timer.
    push_pill_state(app, *state);
    return;
  }
  std::uint64_t time = 4000;
  if (auto it = state->find("dismissMs"); it != state->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    time = it->get<std::uint64_t>();
  push_pill_state(app, *state);
  NOTICE_SHOWN.store(true);
  NOTICE_POINTER.store(false);
  const std::uint64_t generation = NOTICE_GENERATION.fetch_add(1) + 1;
  std::thread([app, timer = NoticeTimer{time, generation, hold}] {
    notice_hide_timer(app, timer);
  }).detach();
}

TimerTurn notice_timer_turn(NoticeTimer& timer) {
  if (NOTICE_GENERATION.load() != timer.generation || !NOTICE_SHOWN.load()) return TimerTurn::Stop;
  if (HOLD_COUNTER.load() != timer.hold || LISTENING.load()) {
    NOTICE_SHOWN.store(false);
    return TimerTurn::Stop;
  }
  // Its time runs only while it can be read: not under the pointer, nor before the page shows it.
  if (!NOTICE_POINTER.load() && PILL_PAGE_READY.load())
    timer.remaining_ms -= std::min(timer.remaining_ms, kPoll);
  if (timer.remaining_ms > 0) return TimerTurn::Wait;
  NOTICE_SHOWN.store(false);
  return TimerTurn::Hide;
}

void notice_hide_timer(shell::App* app, NoticeTimer timer) {
  for (;;) {
    rt::sleep_for(std::chrono::milliseconds(kPoll));
    switch (notice_timer_turn(timer)) {
      case TimerTurn::Wait:
        continue;
      case TimerTurn::Stop:
        return;
      case TimerTurn::Hide:
        hide_pill(app);
        return;
    }
  }
}

void on_first_words(shell::App* app, std::string words, bool polished, std::uint64_t hold) {
  if (HOLD_COUNTER.load() != hold) return;
  if (!polished || LISTENING.load()) push_pill_state(app, json{{"state", "partial"}, {"text", words}});
  const auto first = words.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return;
  if (!FIRST_WORDS_SEEN.exchange(true)) {
    std::uint64_t ms = 0;
    {
      std::lock_guard lock(KEY_DOWN_AT.mutex);
      if (KEY_DOWN_AT.at && rt::mono_now() > *KEY_DOWN_AT.at)
        ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(rt::mono_now() - *KEY_DOWN_AT.at)
                .count());
    }
    util::log("[dictation] first words {} ms after the key", ms);
  }
  if (auto ghost = words_layer_links().show_ghost) ghost(app, std::move(words), polished);
}

std::optional<rt::MonoClock::duration> open_hold_age() {
  SessionGuard slot = lock_session();
  if (!slot->has_value()) return std::nullopt;
  return rt::mono_now() - (*slot)->started;
}

}  // namespace tolvi::dictation
