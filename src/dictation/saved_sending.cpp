#include "dictation/saved_sending.h"

#include <fmt/format.h>

#include <system_error>

#include "account/secure_store.h"
#include "account/refresh.h"
#include "util/call_trace.h"
#include "dictation/engine.h"
#include "dictation/join_words.h"
#include "dictation/pill.h"
#include "dictation/typing.h"
#include "dictation/upload.h"
#include "account/history/history.h"
#include "dictation/live_socket.h"
#include "settings/paths.h"
#include "net/http.h"
#include "net/service.h"
#include "account/online.h"
#include "rt/clock.h"
#include "account/hooks.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/unicode.h"

namespace tolvi::offline {

std::atomic<bool> FLUSH_RUNNING{false};

namespace {

using dictation::DictationOutcome;
using Kind = DictationOutcome::Kind;

constexpr std::string_view kTypedNote = "Typed when back online";

// Gives the send slot back however the send ends (an exception included), so that one fault
// does not stop every later send.
class RunningGuard {
 public:
  RunningGuard() = default;
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  ~RunningGuard() { release(); }
  void release() {
    if (held_) FLUSH_RUNNING.store(false);
    held_ = false;
  }

 private:
  bool held_ = true;
};

std::optional<std::vector<std::uint8_t>> open_clip(const PendingDir& dir, const std::string& id) {
  auto sealed = util::read_file(dir.folder / (id + ".bin"));
  if (!sealed) return std::nullopt;
  return dictation_history::open_sealed(
      dir.key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sealed->data()),
                                             sealed->size()));
}

// Rewrites the record with its reason. Through a rename, so that a crash leaves the old record
// or the new one, never a torn file that no listing would show again.
void set_aside(const std::filesystem::path& folder, Pending record, const std::string& reason) {
  record.held = reason;
  auto written = util::write_file_atomically(folder / (record.id + ".json"), pending_json(record));
  if (!written) util::log("[net] a refused clip could not be set aside: {}", written.error());
}

void remove_pair(const std::filesystem::path& folder, const std::string& id) {
  remove_pending_pair(folder, id);
}

std::vector<Pending> list_folder(const std::filesystem::path& folder) {
  return list_pending(folder);
}

std::optional<dictation::FrontWindow> window_in_front() {
  return dictation::active_window_pid();
}

// Background sends never ask to unlock the keyring; one the user asked for may.
std::optional<PendingDir> find_pending_dir(auth::MayPrompt prompt) {
  return pending_dir(prompt);
}

bool same_window(const std::optional<Target>& target,
                 const std::optional<dictation::FrontWindow>& front) {
  return target && front && target->window == front->window && target->pid == front->pid;
}

std::uint64_t now_ms() {
  const std::int64_t ms = rt::wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// PUT of the queued settings; true when the service took them.
bool put_settings(const std::string& url, const std::string& token, const std::string& body) {
  net::Request request;
  request.method = "PUT";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}};
  request.body = body;
  request.content_type = "application/json";
  request.timeout = kSettingsTimeout;
  auto answer = lib::shared_http_client().send(request);
  return answer && answer->status >= 200 && answer->status <= 299;
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Sends settings-to-send.json once; it stays for the next flush unless the service took it.
rt::Task<void> send_queued_settings() {
  auto path = settings_to_send_path();
  if (!path) co_return;
  auto read = rt::blocking(&read_json_file, *path);
  std::optional<nlohmann::json> value = co_await std::move(read);
  if (!value) co_return;
  const std::string api_base = lib::api_base();
  auto ask = auth_flow::fresh_access_token(api_base, auth::MayPrompt::No);
  auth::RefreshOutcome token = co_await std::move(ask);
  if (token.kind != auth::RefreshOutcome::Kind::Renewed) co_return;
  lib::ensure_http_client();
  std::string body = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto put = rt::blocking(&put_settings, lib::endpoint_url("/api/v1/dictation/settings"),
                          std::move(token.text), std::move(body));
  if (co_await std::move(put)) {
    auto remove = rt::blocking(&remove_file, *path);
    co_await std::move(remove);
  }
}

}  // namespace

std::string flushed_debug(const Flushed& f) {
  return fmt::format("Flushed {{ typed: {}, copied: {}, kept: {}, offline: {}, refused: {} }}",
                     f.typed, f.copied, f.kept, f.offline,
                     f.refused ? "Some(" + dictation::outcome_debug(*f.refused) + ")" : "None");
}

std::optional<std::filesystem::path> settings_to_send_path() {
  auto data = lib::app_data_dir();
  if (!data) return std::nullopt;
  return *data / kSettingsToSend;
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) return std::nullopt;
  auto value = util::parse_strict_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool stops_flush(const DictationOutcome& outcome) {
  if (outcome.kind == Kind::Offline) return true;
  if (outcome.kind != Kind::Server) return false;
  return outcome.status == 429 || outcome.code == "rate_limited" ||
         (outcome.code.empty() && outcome.status >= 500);
}

void spawn_flush(shell::App* app) {
  rt::spawn([app]() { return flush_saved_dictations(app); });
}

rt::Task<void> flush_saved_dictations(shell::App* app) {
  co_await send_queued_settings();
  co_await send_saved_clips(app, false);
}

rt::Task<std::expected<std::string, DictationOutcome>> upload_saved_clip(
    std::string api_base, std::vector<std::uint8_t> wav, std::uint64_t duration_ms,
    std::string feature) {
  const dictation::ClipUpload clip{.wav = wav,
                                   .api_base = std::move(api_base),
                                   .feature = std::move(feature),
                                   .speech_ms = duration_ms};
  auto upload = dictation::upload_clip(clip);
  dictation::UploadResult result = co_await std::move(upload);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(result->text);
}

std::string deliver_resent_words(shell::App* app, const Pending& record, std::string words,
                                 bool copy, std::string copied) {
  const std::string tidied = dictation_live::tidy_lines(words);
  if (dictation_history::history_allowed()) {
    call_trace::note("history:keep");
    dictation_history::keep_dictation(tidied);
  }
  std::string note;
  if (!copy && record.target) {
    call_trace::note("type_words");
    const dictation::FrontWindow window{record.target->window, record.target->pid};
    if (dictation::type_words(window, tidied)) note = kTypedNote;
  }
  if (note.empty()) {
    // Behind what this send copied before, so that one paste gives every dictation it copied.
    copied = dictation_format::join_with_space(copied, tidied);
    call_trace::note("set_clipboard");
    (void)dictation::set_clipboard(copied);
    note = fmt::format("Back online · copied, {} to paste", kPasteKeys);
  }
  call_trace::note("note:" + note);
  dictation::show_note(app, std::move(note), true);
  return copied;
}

rt::Task<void> send_saved_clips(shell::App* app, bool manual) {
  if (FLUSH_RUNNING.exchange(true)) co_return;
  RunningGuard running;

  auto find = rt::blocking(&find_pending_dir, manual ? auth::MayPrompt::Yes : auth::MayPrompt::No);
  const std::optional<PendingDir> dir = co_await std::move(find);
  if (!dir) co_return;
  auto first_list = rt::blocking(&list_folder, dir->folder);
  if ((co_await std::move(first_list)).empty()) co_return;

  auto look = rt::blocking(&window_in_front);
  const std::optional<dictation::FrontWindow> front = co_await std::move(look);
  const std::string api_base = lib::api_base();
  const std::uint64_t now = now_ms();
  // Dictations saved from here on wait for a later send.
  auto second_list = rt::blocking(&list_folder, dir->folder);
  const std::vector<Pending> records = co_await std::move(second_list);

  Flushed flushed;
  std::string copied;  // the words this send put on the clipboard so far
  for (const Pending& record : records) {
    if (dictation::LISTENING.load() || (record.held && !manual)) {
      ++flushed.kept;
      continue;
    }
    bool copy = !same_window(record.target, front);
    const std::uint64_t age = now > record.at_ms ? now - record.at_ms : 0;
    if (age > kRecentMs) {
      if (!manual) {
        ++flushed.kept;
        continue;
      }
      copy = true;
    }
    auto open = rt::blocking(&open_clip, *dir, record.id);
    std::optional<std::vector<std::uint8_t>> wav = co_await std::move(open);
    if (!wav) {
      auto remove = rt::blocking(&remove_pair, dir->folder, record.id);
      co_await std::move(remove);
      continue;
    }
    auto upload = upload_saved_clip(api_base, std::move(*wav), record.duration_ms, record.feature);
    std::expected<std::string, DictationOutcome> sent = co_await std::move(upload);
    if (sent) {
      auto remove = rt::blocking(&remove_pair, dir->folder, record.id);
      co_await std::move(remove);
      std::string words(util::trim_white_space(*sent));
      if (words.empty()) continue;
      auto deliver =
          rt::blocking(&deliver_resent_words, app, record, std::move(words), copy, copied);
      copied = co_await std::move(deliver);
      ++(copy ? flushed.copied : flushed.typed);
      continue;
    }
    const DictationOutcome& outcome = sent.error();
    if (outcome.kind == Kind::Offline) {
      flushed.offline = true;
      break;
    }
    if (stops_flush(outcome)) {
      flushed.refused = outcome;
      break;
    }
    const std::string reason = dictation::outcome_reason(outcome);
    util::log("[net] a saved clip was refused ({}): set aside, the rest go on", reason);
    auto aside = rt::blocking(&set_aside, dir->folder, record, reason);
    co_await std::move(aside);
    ++flushed.kept;
    if (!flushed.refused) flushed.refused = outcome;
  }

  util::log("[net] sent saved dictations: {}", flushed_debug(flushed));
  if (flushed.refused && !stops_flush(*flushed.refused) && !dictation::LISTENING.load()) {
    const std::uint64_t hold = dictation::HOLD_COUNTER.load();
    auto look_now = rt::blocking(&window_in_front);
    const std::optional<dictation::FrontWindow> front_now = co_await std::move(look_now);
    call_trace::note("pill:hide");
    dictation::show_pill(app, nlohmann::json{{"state", "hide"}}, front_now, hold);
    call_trace::note("notice:" + dictation::outcome_reason(*flushed.refused));
    dictation::show_outcome_notice(app, *flushed.refused, hold);
  }
  if (flushed.offline) dictation::set_online(app, false);
  running.release();
  call_trace::note("tray_changed");
  hooks::tray_changed(app);
}

}  // namespace tolvi::offline
