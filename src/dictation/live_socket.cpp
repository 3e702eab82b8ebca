// One run of the live speech socket.

#include "dictation/live_socket.h"

#include <cmath>
#include <random>
#include <span>

#include "account/org_config.h"
#include "account/refresh.h"
#include "dictation/clip.h"
#include "dictation/live_clock.h"
#include "net/service.h"
#include "net/websocket.h"
#include "settings/store.h"
#include "util/log.h"
#include "util/unicode.h"

namespace tolvi::dictation_live {

namespace {

using namespace std::chrono_literals;
using Clock = rt::MonoClock;
using std::chrono::nanoseconds;

constexpr std::size_t kFrameSamples = 640;     // 40 ms at 16 kHz
constexpr std::uint64_t kPauseSamples = 9600;  // 600 ms
constexpr std::size_t kResendChunk = 8000;     // 0.5 s per resent message
constexpr char kCommit[] = R"({"type":"brov.commit"})";
constexpr char kEnd[] = R"({"type":"brov.end"})";
constexpr char kPing[] = R"({"type":"brov.ping"})";

long long ms_of(nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
long long s_of(nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

bool language_fits(const std::string& language) {
  if (language.empty()) return false;
  for (char c : language) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The state of one run; it ends with the run.
struct Run {
  Run(std::shared_ptr<LiveSession> s, SentAudio& a)
      : session(std::move(s)), audio(a), stream_from(a.resend_from) {}

  std::shared_ptr<LiveSession> session;
  SentAudio& audio;
  // Where this socket's stream began in `audio.samples`: the service counts its committed bytes
  // from here.
  std::uint64_t stream_from;
  std::shared_ptr<net::WebSocket> ws;
  Clock::time_point opened_at;
  Clock::time_point connected_at;
  std::optional<Clock::time_point> ready_at;
  Clock::time_point last_ping_at;
  // The computer's idle time. Each reading is a question to the X server, so the next comes only
  // once the idle time could have reached 600 s (at most every 5 s): it grows by a second a second
  // at most, and any input starts it again.
  std::uint64_t idle = 0;
  std::optional<Clock::time_point> idle_look_due;
  bool closing = false;
  std::optional<Clock::time_point> closing_since;
  bool commit_due = false;

  std::string age() const { return socket_age_text(opened_at, audio); }

  std::optional<SocketEnd> send_samples(std::size_t from, std::size_t to) {
    auto sent = ws->send_binary(
        pcm16_le_bytes(std::span<const std::int16_t>(audio.samples).subspan(from, to - from)));
    if (!sent) return SocketEnd::retry(sent.error());
    return std::nullopt;
  }

  // Replays what the previous socket of the session did not get, with its commits.
  std::optional<SocketEnd> resend() {
    std::uint64_t start = audio.resend_from;
    std::uint64_t total = audio.samples.size();
    if (start >= total) return std::nullopt;
    std::uint64_t at = start;
    auto send_to = [&](std::uint64_t to) -> std::optional<SocketEnd> {
      while (at < to) {
        std::uint64_t upto = std::min<std::uint64_t>(to, at + kResendChunk);
        if (auto end = send_samples(at, upto)) return end;
        at = upto;
      }
      return std::nullopt;
    };
    for (std::uint64_t cut : pause_cut_points(audio.cuts, start)) {
      if (cut > total) break;
      if (auto end = send_to(cut)) return end;
      if (cut < total) (void)ws->send_text(kCommit);
    }
    return send_to(total);
  }

  std::optional<SocketEnd> no_words_watchdog() {
    if (!audio.first_voice_at || session->released.load()) return std::nullopt;
    {
      std::lock_guard lock(session->words_mutex);
      if (!util::is_blank(session->words.text)) return std::nullopt;
    }
    Clock::time_point since = std::max(*audio.first_voice_at, connected_at);
    Clock::time_point base = ready_at ? std::max(since, *ready_at) : since;
    nanoseconds limit = ready_at ? nanoseconds(4s) : nanoseconds(12s);
    if (program_since(base) < limit) return std::nullopt;
    util::log("[dictation] live: no words {} ms after the voice (ready: {}), another socket ({})",
              ms_of(program_since(since)), ready_at ? "true" : "false", clock_stamp());
    return SocketEnd::retry("no words came on this socket");
  }

  std::optional<SocketEnd> linked_tick() {
    if (auto end = no_words_watchdog()) return end;
    std::vector<std::int16_t> chunk;
    {
      std::lock_guard lock(session->hold_link_mutex);
      if (session->hold_link && session->hold_link->pull_samples) {
        chunk = session->hold_link->pull_samples();
      }
    }
    if (!chunk.empty()) {
      audio.samples.insert(audio.samples.end(), chunk.begin(), chunk.end());
      if (voice_and_pauses(audio, chunk)) {
        audio.cuts.push_back(audio.samples.size());
        commit_due = true;
      } else {
        commit_due = false;
      }
      auto sent = ws->send_binary(pcm16_le_bytes(chunk));
      // A socket that went away has left its reason in the inbox: the loop reads it next.
      if (!sent && ws->has_event()) return std::nullopt;
      if (!sent) {
        util::log("[dictation] live socket reset while sending: {} after {} ({})",
                  log_safe(sent.error()), age(), clock_stamp());
        return SocketEnd::retry(sent.error());
      }
      if (commit_due) (void)ws->send_text(kCommit);
    }
    if (session->released.load()) {
      closing = true;
      closing_since = rt::mono_now();
      {
        std::lock_guard lock(session->words_mutex);
        session->words.end_sent = true;
        session->words.end_bytes = (audio.samples.size() - std::min<std::uint64_t>(
                                                               stream_from, audio.samples.size())) *
                                   2;
      }
      (void)ws->send_text(kEnd);
    }
    return std::nullopt;
  }

  std::uint64_t idle_seconds() {
    if (!idle_look_due || rt::mono_now() >= *idle_look_due) {
      idle = user_idle_seconds();
      const std::uint64_t wait = std::max<std::uint64_t>(5, idle < 600 ? 600 - idle : 0);
      idle_look_due = program_after(rt::mono_now(), std::chrono::seconds(wait));
    }
    return idle;
  }

  std::optional<SocketEnd> parked_tick() {
    if (session->released.load()) {
      ws->close();
      return SocketEnd::done();
    }
    nanoseconds up = program_since(connected_at);
    if (up >= 60s && idle_seconds() >= 600) {
      want_live_at_next_input();
      util::log(
          "[dictation] live: parked socket closed unused after {} s, the computer untouched for "
          "{} s ({})",
          s_of(up), idle, clock_stamp());
      ws->close();
      return SocketEnd::done();
    }
    if (!ready_at && up >= 12s) {
      util::log("[dictation] live: the parked socket was not ready after {} s: dropped ({})",
                s_of(up), clock_stamp());
      return SocketEnd::retry("the parked socket never became ready");
    }
    if (program_since(last_ping_at) >= 20s) {
      last_ping_at = rt::mono_now();
      auto sent = ws->send_text(kPing);
      if (!sent && ws->has_event()) return std::nullopt;
      if (!sent) {
        util::log("[dictation] parked live socket lost: {} after {} ({})", log_safe(sent.error()),
                  age(), clock_stamp());
        return SocketEnd::retry("parked socket lost: " + sent.error());
      }
    }
    return std::nullopt;
  }

  // When a parked socket next has something to do: its ping, the limit for the server's ready,
  // the next look at the computer's idle time. It sleeps until then, or until its session is
  // taken or let go.
  Clock::time_point parked_due() const {
    Clock::time_point due = program_after(last_ping_at, 20s);
    if (!ready_at) due = std::min(due, program_after(connected_at, 12s));
    Clock::time_point idle_look = program_after(connected_at, 60s);
    if (idle_look_due) idle_look = std::max(idle_look, *idle_look_due);
    return std::min(due, idle_look);
  }

  // The account that opened the socket signed out: it closes, whatever it was doing.
  std::optional<SocketEnd> signed_out_check() {
    if (!session->signed_out.load()) return std::nullopt;
    util::log("[dictation] live socket closed at sign-out after {} ({})", age(), clock_stamp());
    ws->close();
    return SocketEnd::fatal("signed out");
  }

  std::optional<SocketEnd> closing_check() {
    if (closing_since && program_since(*closing_since) >= 15s) {
      util::log(
          "[dictation] live socket closed from here {} s after the hold ended: the server had "
          "not ({})",
          15, clock_stamp());
      ws->close();
      return SocketEnd::done();
    }
    return std::nullopt;
  }

  // Applies a word message and hands the new words to the hold when they changed.
  void update_words(const nlohmann::json& message, bool polished) {
    std::optional<std::string> text;
    {
      std::lock_guard lock(session->words_mutex);
      LiveWords before = session->words;
      if (polished) {
        apply_polished_message(session->words, message);
      } else {
        apply_words_message(session->words, message);
      }
      if (session->words == before) return;
      text = assemble_words(session->words);
    }
    session->words_changed.notify();
    std::lock_guard lock(session->hold_link_mutex);
    if (session->hold_link && session->hold_link->on_words) {
      session->hold_link->on_words(*text, polished);
    }
  }

  std::optional<SocketEnd> on_text(const std::string& data) {
    nlohmann::json m = nlohmann::json::parse(data, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return std::nullopt;
    auto type_it = m.find("type");
    if (type_it == m.end() || !type_it->is_string()) return std::nullopt;
    const std::string type = type_it->get<std::string>();
    if (type == "brov.ready") {
      {
        auto model = m.find("model");
        std::lock_guard lock(session->model_mutex);
        session->model = model != m.end() && model->is_string() ? model->get<std::string>() : "";
      }
      session->ready.store(true);
      if (!ready_at) ready_at = rt::mono_now();
      auto ms = m.find("ms");
      util::log("[dictation] live ready {} ms after the socket opened; server {} ({})",
                ms_of(program_since(opened_at)), ms != m.end() ? ms->dump() : "", clock_stamp());
    } else if (type == "brov.error" || type == "brov.stop") {
      auto msg = m.find("message");
      std::string text = msg != m.end() && msg->is_string() ? msg->get<std::string>() : "refused";
      auto code_it = m.find("code");
      std::optional<std::int64_t> code;
      if (code_it != m.end() && code_it->is_number_integer()) code = code_it->get<std::int64_t>();
      util::log("[dictation] live refused by the server: {} ({})", log_safe(text), clock_stamp());
      if (code == 4429 || text.find("more than this minute") != std::string::npos) {
        block_sockets_until(program_after(rt::mono_now(), 60s));
        util::log("[dictation] live: no socket opens for {} s", 60);
      }
      if (code == 4502) return SocketEnd::retry(std::move(text));
      return SocketEnd::fatal(std::move(text));
    } else if (type == "brov.words") {
      update_words(m, false);
    } else if (type == "brov.polished") {
      if (flag(m, "whole")) {
        const char* what = flag(m, "changed")  ? "changed"
                           : !flag(m, "kept", true) ? "answer not kept"
                                                    : "nothing to change";
        util::log("[dictation] polish of the whole: {} in {} ms, {}, {} model call(s) ({})", what,
                  count(m, "ms", 0), flag(m, "early") ? "begun at the last pause" : "begun at release",
                  count(m, "calls", 1), clock_stamp());
      }
      update_words(m, true);
    }
    return std::nullopt;
  }

  static bool flag(const nlohmann::json& m, const char* key, bool missing = false) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_boolean()) return missing;
    return it->get<bool>();
  }
  static std::uint64_t count(const nlohmann::json& m, const char* key, std::uint64_t missing) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number_unsigned()) return missing;
    return it->get<std::uint64_t>();
  }

  std::optional<SocketEnd> on_event(const net::WsEvent& e) {
    switch (e.kind) {
      case net::WsEvent::Kind::Ended:
        if (closing) return SocketEnd::done();
        util::log("[dictation] live socket ended without a close after {} ({})", age(),
                  clock_stamp());
        return SocketEnd::retry("ended without a close");
      case net::WsEvent::Kind::Failed: {
        if (closing) {
          std::lock_guard lock(session->words_mutex);
          if (session->words.final_after_end) return SocketEnd::done();
        }
        util::log("[dictation] live socket reset: {} after {} ({})", log_safe(e.data), age(),
                  clock_stamp());
        return SocketEnd::retry(e.data);
      }
      case net::WsEvent::Kind::Closed: {
        if (!(e.code < 1002 && closing)) {
          util::log("[dictation] live socket closed by the server: code {} \"{}\" after {} ({})",
                    e.code, log_safe(e.reason), age(), clock_stamp());
        }
        if (closing || e.code == 1000) return SocketEnd::done();
        std::string text = fmt::format("closed {} {}", e.code, e.reason);
        if (e.code < 4000) return SocketEnd::retry(std::move(text));
        return SocketEnd::fatal(std::move(text));
      }
      case net::WsEvent::Kind::Text:
        return on_text(e.data);
      case net::WsEvent::Kind::Binary:
        return std::nullopt;
    }
    return std::nullopt;
  }
};

// Waits for the handshake of `ws`, at most 8 s from the call.
rt::Task<std::optional<SocketEnd>> connect_within_8s(net::WebSocket& ws, rt::Notify& wake) {
  Clock::time_point began = rt::mono_now();
  for (;;) {
    switch (ws.state()) {
      case net::WebSocket::State::Open:
        co_return std::nullopt;
      case net::WebSocket::State::Refused:
      case net::WebSocket::State::Gone:
        // Opened and already closed: its events say how it ended.
        if (ws.opened()) co_return std::nullopt;
        co_return SocketEnd::retry("could not open: " + ws.connect_error());
      case net::WebSocket::State::Connecting:
        break;
    }
    nanoseconds spent = program_since(began);
    if (spent >= 8s) {
      ws.cancel();
      co_return SocketEnd::retry("no answer within 8 s");
    }
    co_await wake.wait_for(nanoseconds(8s) - spent);
  }
}

}  // namespace

bool voice_and_pauses(SentAudio& audio, const std::vector<std::int16_t>& chunk) {
  bool cut_due = false;
  for (std::size_t i = 0; i < chunk.size(); i += kFrameSamples) {
    std::size_t n = std::min(kFrameSamples, chunk.size() - i);
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      float s = static_cast<float>(chunk[i + k]);
      sum += s * s;
    }
    float level = std::sqrt(sum / static_cast<float>(n));
    audio.loudest = std::max(audio.loudest, level);
    float threshold = std::max(audio.loudest * 0.06f, 250.0f);
    if (level >= threshold) {
      audio.quiet_run = 0;
      audio.voiced_since_cut = true;
      if (!audio.first_voice_at) {
        audio.first_voice_at = rt::mono_now();
        util::log("[dictation] first voice {} ms into the clip",
                  audio.samples.size() * 1000 / 16000);
      }
    } else {
      audio.quiet_run += n;
      if (audio.quiet_run >= kPauseSamples && audio.voiced_since_cut) {
        cut_due = true;
        audio.voiced_since_cut = false;
      }
    }
  }
  return cut_due;
}

std::optional<std::string> effective_language() {
  auto prefs = settings_window::settings_snapshot();
  if (prefs.language && !prefs.language->empty()) return prefs.language;
  if (auto config = assist::org_config(); config && config->language && !config->language->empty())
    return config->language;
  return std::nullopt;
}

std::string socket_address(std::string_view api_origin, std::string_view feature,
                           const std::optional<std::string>& language) {
  std::string base(api_origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    base = "ws://" + base.substr(7);
  }
  std::string url = base + "/api/v1/speech/listen?feature=" +
                    std::string(feature.empty() ? "desktop_dictation" : feature);
  if (language && language_fits(*language)) url += "&language=" + *language;
  return url;
}

std::string socket_age_text(rt::MonoClock::time_point opened_at, const SentAudio& audio) {
  return fmt::format("{} ms open, {} ms of audio", ms_of(program_since(opened_at)),
                     audio.samples.size() / 16);
}

rt::Task<SocketEnd> run_live_socket(std::string api_origin, std::shared_ptr<LiveSession> session,
                                    SentAudio& audio) {
  // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
  auto asking = auth_flow::fresh_access_token(api_origin, auth::MayPrompt::No);
  auth::RefreshOutcome token = co_await std::move(asking);
  if (token.kind != auth::RefreshOutcome::Kind::Renewed || session->signed_out.load())
    co_return SocketEnd::fatal("signed out");
  std::string url = socket_address(api_origin, session->feature, effective_language());
  std::string bearer = "Bearer " + token.text;
  if (!net::valid_header_value(bearer)) co_return SocketEnd::fatal("failed to parse header value");

  Run run(session, audio);
  // Woken by the socket's events and by the session's release.
  std::shared_ptr<rt::Notify> wake = session->socket_wake;
  run.opened_at = rt::mono_now();
  run.ws = net::WebSocket::open(lib::shared_http_client(), url, {{"authorization", bearer}},
                                [wake] { wake->notify(); });
  if (auto failed = co_await connect_within_8s(*run.ws, *wake)) co_return *failed;
  if (auto end = run.signed_out_check()) co_return *end;
  session->opened.store(true);
  util::log("[dictation] live socket connected {} ms after open ({})",
            ms_of(program_since(run.opened_at)), clock_stamp());

  if (auto end = run.resend()) co_return *end;

  run.connected_at = rt::mono_now();
  if (session->ready.load()) run.ready_at = run.connected_at;
  run.last_ping_at = run.connected_at;
  Clock::time_point next_tick = run.connected_at;  // the first tick is at once
  Clock::time_point next_check{};
  // While parked and nothing else moves, the next tick is the socket's next duty, not 40 ms away;
  // ticks never come closer than 40 ms, so a duty that the clock's rounding shows as not quite
  // due yet cannot spin the loop.
  bool parked_sleep = false;
  Clock::time_point tick_floor{};
  const auto parked_next = [&] { return std::max(run.parked_due(), tick_floor); };
  std::minstd_rand coin{std::random_device{}()};
  for (;;) {
    // Before anything more is sent or read: a sign-out ends the socket at once.
    if (auto end = run.signed_out_check()) co_return *end;
    Clock::time_point now = rt::mono_now();
    // A hold took the parked session or let it go: its tick comes at once.
    if (parked_sleep && (session->linked() || session->released.load())) {
      parked_sleep = false;
      next_tick = now;
    }
    bool message = run.ws->has_event();
    // A release is not left for the next tick: the end of the stream leaves at once.
    bool timer = now >= (run.closing ? next_check : next_tick) ||
                 (!run.closing && session->released.load());
    // Neither the reader nor the timer may starve the other.
    if (message && timer) (coin() & 1 ? message : timer) = false;
    if (message) {
      if (auto e = run.ws->next_event()) {
        if (auto end = run.on_event(*e)) co_return *end;
      }
      if (parked_sleep) next_tick = parked_next();  // the server's ready ends a duty
      continue;
    }
    if (timer) {
      if (run.closing) {
        if (auto end = run.closing_check()) co_return *end;
        next_check = program_after(now, 250ms);
        continue;
      }
      next_tick = program_after(next_tick, 40ms);
      if (next_tick < now) next_tick = program_after(now, 40ms);
      const bool linked = session->linked();
      std::optional<SocketEnd> end = linked ? run.linked_tick() : run.parked_tick();
      if (end) co_return *end;
      parked_sleep = !linked && !run.closing;
      if (parked_sleep) {
        tick_floor = program_after(rt::mono_now(), 40ms);
        next_tick = parked_next();
      }
      if (run.closing) next_check = program_after(rt::mono_now(), 250ms);
      continue;
    }
    Clock::time_point until = run.closing ? next_check : next_tick;
    co_await wake->wait_for(to_program(until - now));
  }
}

}  // namespace tolvi::dictation_live
