#include "dictation/after_release.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>
#include <random>

#include "account/history/history.h"
#include "account/hooks.h"
#include "account/online.h"
#include "account/org_config.h"
#include "account/saved_dictations.h"
#include "account/secure_store.h"
#include "account/stats.h"
#include "settings/store.h"
#include "dictation/clip.h"
#include "dictation/keeps.h"
#include "dictation/engine.h"
#include "dictation/join_words.h"
#include "dictation/keystrokes.h"
#include "dictation/links.h"
#include "dictation/recorder.h"
#include "dictation/live_clock.h"
#include "dictation/live_session.h"
#include "dictation/live_socket.h"
#include "dictation/paste_last.h"
#include "dictation/pill.h"
#include "dictation/state_events.h"
#include "dictation/typing.h"
#include "dictation/upload.h"
#include "dictation/screen_point.h"
#include "net/origin.h"
#include "util/call_trace.h"
#include "util/log.h"
#include "util/unicode.h"

namespace tolvi::dictation {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = DictationOutcome::Kind;
using dictation_live::clock_stamp;
using dictation_live::LiveSession;
using dictation_live::program_since;

constexpr auto kCeiling = 45s;
constexpr auto kNoteAfter = 3s;
constexpr auto kGiveUpAfter = 8s;
constexpr auto kUploadTick = 50ms;
constexpr std::uint64_t kShortestSpeechMs = 250;
constexpr std::size_t kFlightChars = 48;

#ifdef TOLVI_TEST_HOOKS
std::mutex g_typer_mutex;
testing::Typer g_typer;
#endif

// Sessions running; each holds one count for as long as it runs.
std::atomic<int> g_on_their_way{0};
struct OnTheirWay {
  OnTheirWay() { g_on_their_way.fetch_add(1); }
  ~OnTheirWay() { g_on_their_way.fetch_sub(1); }
  OnTheirWay(const OnTheirWay&) = delete;
  OnTheirWay& operator=(const OnTheirWay&) = delete;
};

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t ms_since(rt::MonoClock::time_point t) {
  return whole_ms(program_since(t));
}

// Each call into a neighbouring module is noted first, so tests can follow them.
void pill_state(shell::App* app, const json& state) {
  call_trace::note("pill:" + state.dump());
  push_pill_state(app, state);
}

void phase(shell::App* app, std::string_view name, std::optional<std::uint64_t> words = {},
           std::optional<std::string> reason = {}) {
  call_trace::note(fmt::format("state:{}{}{}", name, words ? fmt::format(" words {}", *words) : "",
                               reason ? " " + *reason : ""));
  emit_state(app, name, words, std::move(reason));
}

void device_event(std::string_view name, const json& fields) {
  call_trace::note(fmt::format("device_event:{} {}", name, fields.dump()));
  assist::record_device_event(name, fields);
}

void wake_saved_sender() {
  call_trace::note("wake_sender");
  offline::wake_sender().notify();
}

// The first `n` characters of UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return std::string(text.substr(0, i));
}

json coordinate(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

// One session: what it was given and what it works out on the way.
struct Session {
  HoldSession hold;
  shell::App* app = nullptr;
  std::uint64_t held_ms = 0;
  bool typing_shown = false;
  rt::MonoClock::time_point released;

  std::optional<std::string> live_text;
  std::uint64_t speech_ms = 0;
  std::vector<std::uint8_t> wav;
  std::string words;
  std::uint64_t word_count = 0;
  std::size_t typed_chars = 0;

  // Where the delivery stands, for the ceiling.
  std::atomic<bool> uploading{false};
  std::atomic<bool> words_known{false};
  bool note_shown = false;

  // The typing job: started, and signalled once it has really returned.
  std::atomic<bool> typing_started{false};
  std::atomic<bool> typing_returned{false};
  rt::Notify typing_done;

  // Read during the clip's tail on the upload path.
  std::shared_ptr<StoredToken> token_ahead;
  bool signed_out = false;

  // The clip is handed over to be kept at most once (each copy would be sent and typed).
  std::mutex keep_mutex;
  std::optional<bool> kept;
};

// Hands the clip over to be kept and sent again later (it waits in memory for the keyring's
// key, if need be); true unless it cannot be kept at all.
bool keep_session_clip(Session& s) {
  std::lock_guard lock(s.keep_mutex);
  if (s.kept) return *s.kept;
  std::optional<offline::Target> target;
  if (s.hold.window) target = offline::Target{s.hold.window->window, s.hold.window->pid};
  s.kept = keep_clip(s.app, ClipToKeep{s.wav, s.speech_ms, target, dictation_history::now_ms()});
  return *s.kept;
}

// Whether a session is stored, as the key-down cue answers it: at once from what the keyring
// said last when it does not answer now. Without the link the upload finds out itself.
bool signed_in_as_known() {
  const EngineLinks links = engine_links();
  return !links.signed_in || links.signed_in();
}

// signed_in_as_known, asked on the blocking pool by a task of its own: its answer is taken
// later, so that nothing before that waits on the pool.
class SignedInAhead {
 public:
  static std::shared_ptr<SignedInAhead> ask() {
    auto ahead = std::make_shared<SignedInAhead>();
    rt::spawn([ahead]() -> rt::Task<void> {
      bool signed_in = true;  // a failed question leaves it to the upload
      try {
        auto asking = rt::blocking(&signed_in_as_known);
        signed_in = co_await std::move(asking);
      } catch (...) {
      }
      ahead->answer_.store(signed_in ? 1 : 0);
      ahead->done_.notify();
    });
    return ahead;
  }
  rt::Task<bool> take() {
    while (answer_.load() < 0) co_await done_.wait();
    co_return answer_.load() == 1;
  }

 private:
  std::atomic<int> answer_{-1};
  rt::Notify done_;
};

// The typing job's body: always signals its end, whatever happens inside.
std::expected<std::size_t, DictationOutcome> typing_job(std::shared_ptr<Session> s,
                                                       std::optional<FrontWindow> window,
                                                       std::string words) {
  std::expected<std::size_t, DictationOutcome> result =
      std::unexpected(DictationOutcome::of(Kind::TypingFailed));
  try {
    result = run_typing(window, words);
  } catch (const std::exception& e) {
    util::log("[dictation] typing failed: {}", e.what());
  } catch (...) {
  }
  s->typing_returned.store(true);
  s->typing_done.notify();
  return result;
}

// Uploads the clip with the slow-answer rules; the words, or the outcome.
rt::Task<std::optional<DictationOutcome>> upload_words(std::shared_ptr<Session> s) {
  // Signed out, nothing is sent or kept, however long the keyring takes to say that the upload
  // has no token: the hold ends as it does with a keyring that answers.
  if (s->signed_out) co_return DictationOutcome::of(Kind::SignedOut);
  struct Pending {
    std::mutex mutex;
    std::optional<UploadResult> result;
    rt::Notify done;
  };
  auto pending = std::make_shared<Pending>();
  auto cancel = std::make_shared<net::CancelSwitch>();
  auto sent = std::make_shared<std::atomic<bool>>(false);
  const auto started = rt::mono_now();
  WAITING_ON_SERVER.store(true);
  s->uploading.store(true);
  // The upload runs as a task of its own; giving up on it turns its cancel switch, so that the
  // service does not work on a clip that is sent again later.
  rt::spawn([pending, cancel, sent, wav = s->wav, base = lib::api_origin(),
             speech = s->speech_ms, ahead = s->token_ahead]() -> rt::Task<void> {
    const ClipUpload clip{wav, base, "desktop_dictation", speech, cancel, ahead, sent};
    auto upload = upload_clip(clip);
    UploadResult result = co_await std::move(upload);
    {
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
    }
    pending->done.notify();
  });

  for (;;) {
    const bool answered = co_await pending->done.wait_for(kUploadTick);
    if (answered) break;
    const auto waited = program_since(started);
    const bool newest = HOLD_COUNTER.load() == s->hold.hold;
    if (newest && waited < kGiveUpAfter) {
      if (!s->note_shown && waited >= kNoteAfter) {
        s->note_shown = true;
        pill_state(s->app, json{{"hold", true}, {"state", "note"}, {"text", "Still working…"}});
      }
      continue;
    }
    // Without a token nothing went out. It is the keyring that holds the words up while a call to
    // it waits; otherwise the token's refresh, over the network, has not been answered.
    const bool keyring = !sent->load() && auth::keyring_call_under_way();
    util::log(
        "[dictation] upload not answered after {} ms ({}): the clip is kept and sent again behind",
        whole_ms(waited),
        !newest ? "a new hold started" : keyring ? "the keyring did not give the token" : "too slow");
    cancel->cancel();
    WAITING_ON_SERVER.store(false);
    s->uploading.store(false);
    if (!keep_session_clip(*s)) co_return DictationOutcome::of(Kind::Offline);
    DictationOutcome kept = DictationOutcome::of(Kind::SavedSlow);
    kept.keyring = keyring;
    co_return kept;
  }

  WAITING_ON_SERVER.store(false);
  s->uploading.store(false);
  UploadResult result = [&] {
    std::lock_guard lock(pending->mutex);
    return std::move(*pending->result);
  }();
  if (result) {
    s->words = std::move(result->text);
    s->live_text.reset();
    util::log("[dictation] model {}, {} ms after release, {} ms of speech", result->model,
              ms_since(s->released), s->speech_ms);
    co_return std::nullopt;
  }
  if (result.error().kind != Kind::Offline) co_return result.error();
  if (!keep_session_clip(*s)) co_return DictationOutcome::of(Kind::Offline);
  call_trace::note("set_online false");
  set_online(s->app, false);
  co_return DictationOutcome::of(Kind::SavedOffline);
}

// The words layer's ghost goes (its layer hides once it has faded).
void clear_ghost(shell::App* app) {
  if (auto clear = words_layer_links().clear_ghost) clear(app);
}

// The flight's ends: from the pill point to the words point (else the pointer).
std::pair<std::optional<ScreenPoint>, std::optional<ScreenPoint>> flight_ends(shell::App* app) {
  auto screen = [](const std::optional<Point>& p) -> std::optional<ScreenPoint> {
    if (!p) return std::nullopt;
    return ScreenPoint{p->x, p->y};
  };
  std::optional<ScreenPoint> to = screen(*lock_words_point());
  if (!to) to = cursor_position(app);
  return {screen(*lock_pill_point()), to};
}

// The delivery: the clip, the words, the history, the flight and the typing. None: typed.
rt::Task<std::optional<DictationOutcome>> deliver(std::shared_ptr<Session> s) {
  {
    const ClipSamples clip = clip_samples(*s->hold.recorder);
    const std::vector<std::int16_t> pcm = pcm16_from_f32(resample_16k(clip.samples, clip.rate));
    const std::span<const std::int16_t> speech = trim_to_speech(pcm);
    s->speech_ms = speech.size() * 1000 / 16000;
    s->wav = wav_file(speech);
  }
  if (s->live_text && util::is_blank(*s->live_text)) s->live_text.reset();
  if (!s->live_text && s->speech_ms < kShortestSpeechMs) co_return DictationOutcome::of(Kind::NothingHeard);

  if (!s->live_text) {
    std::optional<DictationOutcome> failed = co_await upload_words(s);
    if (failed) co_return failed;
  } else {
    std::string model;
    {
      std::lock_guard lock(s->hold.live->model_mutex);
      model = s->hold.live->model;
    }
    s->words = *s->live_text;
    util::log("[dictation] model {} (live), {} ms after release, {} ms of speech", model,
              ms_since(s->released), s->speech_ms);
  }

  s->words = dictation_live::tidy_lines(s->words);
  if (s->words.empty()) co_return DictationOutcome::of(Kind::NothingHeard);
  s->words_known.store(true);
  s->word_count = word_count(s->words);
  LAST_WORD_COUNT.store(s->word_count);
  lock_recent_starts()->clear();

  if (settings_window::settings_snapshot().history) keep_words(s->words);

  if (CANCEL_WRITING.exchange(false)) co_return DictationOutcome::of(Kind::Cancelled);

  const WordsLayerLinks layer = words_layer_links();
  if (layer.enabled && layer.enabled() && !GHOST_DRAWN.load() && layer.send) {
    auto look = rt::blocking(&flight_ends, s->app);
    const auto [from, to] = co_await std::move(look);
    if (from && to) {
      call_trace::note("fly");
      layer.send(s->app, json{{"from", {coordinate(from->x), coordinate(from->y)}},
                              {"text", first_chars(s->words, kFlightChars)},
                              {"to", {coordinate(to->x), coordinate(to->y)}},
                              {"type", "fly"}});
      co_await rt::sleep(180ms);
    }
  }
  clear_ghost(s->app);

  call_trace::note("type_words:" + s->words);
  s->typing_started.store(true);
  auto type = rt::blocking(&typing_job, s, s->hold.window, s->words);
  std::expected<std::size_t, DictationOutcome> typed = co_await std::move(type);
  clear_ghost(s->app);
  if (typed) {
    s->typed_chars = *typed;
    phase(s->app, "typed", s->word_count);
    co_return std::nullopt;
  }
  const DictationOutcome outcome = typed.error();
  if (outcome.kind == Kind::FocusMoved || outcome.kind == Kind::BrovFocused ||
      outcome.kind == Kind::TypingFailed) {
    const std::string reason = outcome_reason(outcome);
    auto offer = rt::blocking(&offer_paste_chip, s->app, reason, s->hold.window);
    co_await std::move(offer);
    phase(s->app, "copied", s->word_count, reason);
  }
  co_return outcome;
}

// When the ceiling passed: nothing the user said may be lost, and a typing job still running must
// end before a newer one may start.
rt::Task<DictationOutcome> after_ceiling(std::shared_ptr<Session> s) {
  util::log("[dictation] delivery gave up after {} s", 45);
  if (s->uploading.exchange(false)) WAITING_ON_SERVER.store(false);
  if (s->typing_started.load()) {
    if (!s->typing_returned.load()) co_await s->typing_done.wait();
    co_return DictationOutcome::of(Kind::TypingFailed);
  }
  if (s->words_known.load()) {
    auto copy =
        rt::blocking([](const std::string& words) { return set_clipboard(words); }, s->words);
    co_await std::move(copy);
    co_return DictationOutcome::of(Kind::TypingFailed);
  }
  if (!s->wav.empty() && keep_session_clip(*s)) co_return DictationOutcome::of(Kind::SavedSlow);
  // No words, and nothing kept: there is nothing to paste either.
  co_return DictationOutcome::of(Kind::Offline);
}

void count_words_for_stats(std::uint64_t words) {
  call_trace::note(fmt::format("stats:{}", words));
  stats::count_session(words);
}

bool saved_waiting() {
  return offline::any_saved();
}

// Words that reached their window after all count as typed words: the device event and the
// counts typed words have. Blocking.
void count_arrived(std::shared_ptr<Session> s, std::uint64_t since_release) {
  util::log("[dictation] the words told as not typed arrived after all: counted as typed");
  const auto chars = static_cast<std::uint64_t>(code_points(s->words).size());
  device_event("dictation.finished", json{{"chars", chars},
                                          {"durationMs", s->speech_ms},
                                          {"latencyMs", since_release}});
  if (s->word_count > 0) count_words_for_stats(s->word_count);
  call_trace::note(fmt::format("account_words:{}", s->word_count));
  hooks::add_account_words(s->app, s->word_count);
}

// A dictation whose pasted words its window did not fetch while the typing waited is counted as
// failed only once they will not arrive: a busy page reads them when it gets to it.
void count_failed(std::shared_ptr<Session> s, std::uint64_t since_release,
                  const std::string& reason) {
  const json failed{{"durationMs", s->held_ms}, {"latencyMs", since_release}, {"reason", reason}};
  const auto then = [s, since_release, failed](bool arrived) {
    if (arrived) {
      count_arrived(s, since_release);
    } else {
      device_event("dictation.failed", failed);
    }
  };
  switch (paste_fate(s->hold.hold, then)) {
    case PasteFate::Arrived:
      count_arrived(s, since_release);
      break;
    case PasteFate::Missed:
      device_event("dictation.failed", failed);
      break;
    case PasteFate::Open:
      break;
  }
}

// The outcome stage: runs exactly once per session.
rt::Task<void> report(std::shared_ptr<Session> s, std::optional<DictationOutcome> outcome) {
  // A newer hold, begun while these words waited for their paste's verdict, has the pill.
  const bool current = HOLD_COUNTER.load() == s->hold.hold;
  if (current) WORDS_PENDING.store(false);
  auto look = rt::blocking(&saved_waiting);
  if (co_await std::move(look)) wake_saved_sender();
  const std::uint64_t since_release = ms_since(s->released);

  if (!outcome) {
    util::log("[dictation] typed {} characters, {} ms after release", s->typed_chars,
              since_release);
    device_event("dictation.finished", json{{"chars", s->typed_chars},
                                            {"durationMs", s->speech_ms},
                                            {"latencyMs", since_release}});
    if (s->word_count > 0) {
      auto counted = rt::blocking(&count_words_for_stats, s->word_count);
      co_await std::move(counted);
    }
    call_trace::note(fmt::format("account_words:{}", s->word_count));
    hooks::add_account_words(s->app, s->word_count);
    if (current)
      pill_state(s->app, json{{"how", "typed"}, {"state", "done"}, {"words", s->word_count}});
    co_return;
  }
  const Kind kind = outcome->kind;
  if (kind == Kind::NothingHeard) {
    util::log("[dictation] quiet hold ({} ms, nothing came back): ignored", s->held_ms);
    phase(s->app, "cancelled");
    pill_state(s->app, json{{"kind", "quiet"}, {"state", "cancel"}});
    co_return;
  }
  if (kind == Kind::SavedSlow && HOLD_COUNTER.load() != s->hold.hold) {
    util::log("[dictation] the earlier hold's words are kept and follow ({} ms held)", s->held_ms);
    co_return;
  }
  if (kind == Kind::Cancelled) {
    device_event("dictation.failed",
                 json{{"durationMs", s->held_ms}, {"reason", "cancelled"}, {"stage", "writing"}});
    co_return;
  }
  const std::string reason = outcome_reason(*outcome);
  util::log("[dictation] failed: {}", reason);
  if (current && kind != Kind::FocusMoved && kind != Kind::BrovFocused && kind != Kind::TypingFailed &&
      kind != Kind::SavedOffline && kind != Kind::SavedSlow) {
    phase(s->app, "error", std::nullopt, reason);
  }
  if (kind == Kind::TypingFailed) {
    auto counting = rt::blocking(&count_failed, s, since_release, reason);
    co_await std::move(counting);
  } else {
    device_event("dictation.failed",
                 json{{"durationMs", s->held_ms}, {"latencyMs", since_release}, {"reason", reason}});
  }
  if (!current) {
    util::log("[dictation] the earlier hold's outcome is not shown: a newer hold has the pill");
    co_return;
  }
  call_trace::note(fmt::format("notice:{} hold {}", outcome_debug(*outcome), s->hold.hold));
  show_outcome_notice(s->app, *outcome, s->hold.hold);
}

rt::Task<void> polish_step(std::shared_ptr<Session> s, std::string words) {
  LiveSession& live = *s->hold.live;
  const bool polish = settings_window::settings_snapshot().polish;
  if (polish) {
    bool expected = false;
    {
      std::lock_guard lock(live.words_mutex);
      expected = live.words.polish_expected;
    }
    if (expected) {
      if (auto awaiting = words_layer_links().ghost_awaiting) awaiting(s->app);
      phase(s->app, "polishing");
      pill_state(s->app, json{{"polishing", true}, {"state", "typing"}});
    }
  }
  const bool early = polish_began_early(live);
  const std::chrono::milliseconds limit = early ? 1200ms : 3000ms;
  std::pair<std::string, std::string> result;
  bool names = false;
  {
    std::lock_guard lock(live.words_mutex);
    names = live.words.names;
  }
  if (polish) {
    result = co_await wait_polish(s->hold.live, std::move(words), limit);
  } else if (names) {
    result = co_await wait_polish(s->hold.live, live_text(live), limit);
  } else {
    result = {live_text(live), "off"};
  }
  util::log("[dictation] polish before typing: {}, {} ms after release (waited up to {} ms: {})",
            result.second, ms_since(s->released), limit.count(),
            early ? "begun at the last pause" : "begun at release");
  s->live_text = std::move(result.first);
}

rt::Task<void> finish_session(std::shared_ptr<Session> s) {
  s->released = rt::mono_now();
  LiveSession* live = s->hold.live.get();
  std::optional<DictationOutcome> outcome;
  bool delivered = false;

  if (!s->typing_shown) {
    if (live) live->release_failed();
    s->hold.stop_capture.release();
    outcome = DictationOutcome::of(Kind::NothingHeard);
  } else {
    const bool usable = live && live->opened.load() && !live->failed.load();
    if (usable) {
      co_await rt::sleep(60ms);
      std::expected<std::string, std::string> final_words =
          co_await wait_final_words(s->hold.live, s->released);
      s->hold.stop_capture.release();
      if (!final_words) {
        util::log("[dictation] path upload because {} ({})", final_words.error(), clock_stamp());
      } else {
        util::log("[dictation] path live ({} reconnects, {})", live->reconnects.load(),
                  clock_stamp());
        co_await polish_step(s, std::move(*final_words));
      }
    } else {
      std::string reason = "no live session";
      if (live) {
        const std::string error = [&] {
          std::lock_guard lock(live->error_mutex);
          return live->error;
        }();
        reason = error.empty() ? "the live socket never opened" : "the stream broke: " + error;
      }
      util::log("[dictation] path upload because {} ({})", reason, clock_stamp());
      if (live) live->release_failed();
      // The upload's token is read while the tail is recorded, and whether a session is stored
      // at all (not a wait on the keyring on the way to the service). The microphone goes after
      // the tail whatever those reads wait on.
      s->token_ahead = StoredToken::read_ahead();
      auto asking = SignedInAhead::ask();
      co_await rt::sleep(300ms);
      s->hold.stop_capture.release();
      auto answer = asking->take();
      s->signed_out = !co_await std::move(answer);
    }
    delivered = true;
  }

  if (delivered) {
    std::expected<std::optional<DictationOutcome>, rt::TimedOut> result;
    try {
      result = co_await rt::timeout(kCeiling, deliver(s));
    } catch (const std::exception& e) {
      util::log("[dictation] the delivery failed: {}", e.what());
      result = std::optional<DictationOutcome>(DictationOutcome::of(Kind::TypingFailed));
    }
    if (result) {
      outcome = std::move(*result);
    } else {
      outcome = co_await after_ceiling(s);
    }
  }
  co_await report(s, std::move(outcome));
  call_trace::note(fmt::format("session end hold {}", s->hold.hold));
}

}  // namespace

#ifdef TOLVI_TEST_HOOKS
void testing::set_typer(Typer typer) {
  std::lock_guard lock(g_typer_mutex);
  g_typer = std::move(typer);
}
#endif

std::expected<std::size_t, DictationOutcome> run_typing(std::optional<FrontWindow> window,
                                                        const std::string& words) {
#ifdef TOLVI_TEST_HOOKS
  testing::Typer typer;
  {
    std::lock_guard lock(g_typer_mutex);
    typer = g_typer;
  }
  if (typer) return typer(window, words);
#endif
  return type_words(window, words);
}

std::uint64_t word_count(std::string_view words) {
  return dictation_history::count_words(words);
}

std::string live_text(LiveSession& live) {
  std::lock_guard lock(live.words_mutex);
  return dictation_live::tidy_lines(
      dictation_format::join_with_space(live.words.carried, live.words.text));
}

bool polish_began_early(LiveSession& live) {
  std::lock_guard lock(live.words_mutex);
  return live.words.polish_early;
}

rt::Task<std::expected<std::string, std::string>> wait_final_words(
    std::shared_ptr<LiveSession> live, rt::MonoClock::time_point released) {
  live->release();
  const bool ready = live->ready.load();
  const auto limit = ready ? 1500ms : 400ms;
  for (;;) {
    if (live->closed.load() || live->failed.load()) break;
    {
      std::lock_guard lock(live->words_mutex);
      if (live->words.final_after_end) break;
    }
    if (program_since(released) >= limit) break;
    // Looks again every 5 ms, and at once when the words change or the session closes.
    co_await live->words_changed.wait_for(5ms);
  }
  std::string text;
  bool final_after_end = false;
  {
    std::lock_guard lock(live->words_mutex);
    text = dictation_live::assemble_words(live->words);
    final_after_end = live->words.final_after_end;
  }
  if (live->failed.load()) {
    std::lock_guard lock(live->error_mutex);
    co_return std::unexpected("the stream broke: " + live->error);
  }
  if (text.empty()) co_return std::unexpected(std::string("no words came live"));
  if (final_after_end) co_return text;
  if (live->ready.load()) {
    util::log("[dictation] live words not final {} ms after release: typing them as they stand",
              ms_since(released));
    co_return text;
  }
  co_return std::unexpected(
      fmt::format("the model was not ready {} ms after release", ms_since(released)));
}

rt::Task<std::pair<std::string, std::string>> wait_polish(std::shared_ptr<LiveSession> live,
                                                          std::string words,
                                                          std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(live->words_mutex);
    if (!live->words.polish_expected) co_return std::pair{std::move(words), std::string("not asked")};
  }
  const auto noted = rt::mono_now();
  for (;;) {
    std::optional<std::string> answered;
    {
      std::lock_guard lock(live->words_mutex);
      if (live->words.polish_answered) answered = dictation_live::assemble_words(live->words);
    }
    if (answered) {
      const std::string_view trimmed = util::trim_white_space(*answered);
      if (trimmed.empty() || trimmed == words)
        co_return std::pair{std::move(words), std::string("nothing to change")};
      co_return std::pair{std::move(*answered), std::string("changed")};
    }
    if (program_since(noted) >= limit || live->closed.load())
      co_return std::pair{std::move(words), std::string("not in time")};
    // Looks again every 15 ms, and at once when the words change or the session closes.
    co_await live->words_changed.wait_for(15ms);
  }
}

void spawn_session(HoldSession hold, shell::App* app, std::uint64_t held_ms, bool typing_shown) {
  auto s = std::make_shared<Session>();
  s->hold = std::move(hold);
  s->app = app;
  s->held_ms = held_ms;
  s->typing_shown = typing_shown;
  rt::spawn([s, way = std::make_shared<OnTheirWay>()]() { return finish_session(s); });
}

bool sessions_running() {
  return g_on_their_way.load() > 0;
}

bool words_on_their_way() {
  return sessions_running() || keeps_waiting().clips > 0;
}

}  // namespace tolvi::dictation
