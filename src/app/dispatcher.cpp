#include "app/dispatcher.h"

#include <filesystem>

#include "dictation/typing.h"
#include "account/plan.h"
#include "dictation/engine.h"
#include "hotkeys/key_commands.h"
#include "hotkeys/recorder.h"
#include "rt/runtime.h"
#include "account/history/history.h"
#include "account/stats.h"
#include "dictation/pill_commands.h"
#include "util/fs.h"
#include "util/log.h"
#include "windows/account_commands.h"
#include "windows/account_view.h"
#include "windows/settings_commands.h"
#include "windows/settings_window.h"
#include "windows/tray/tray_window.h"
#include "windows/update/update.h"
#include "windows/words_layer.h"

namespace tolvi::lib {
namespace {

// How a JSON value reads in a mismatch message.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "a value";
  }
}

std::optional<std::uint64_t> as_whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// ---- arguments ---------------------------------------------------------------------------------

CommandArgs::CommandArgs(std::string command, Json payload, bool bytes_payload)
    : command_(std::move(command)), payload_(std::move(payload)), bytes_(bytes_payload) {}

std::string CommandArgs::invalid(std::string_view key, std::string_view what) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, what);
}

std::expected<const Json*, std::string> CommandArgs::lookup(std::string_view key, bool optional) const {
  if (bytes_)
    return std::unexpected(fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command_,
        key));
  const Json* value = nullptr;
  if (payload_.is_object()) {
    auto it = payload_.find(key);
    if (it != payload_.end()) value = &*it;
  }
  if (!value || (optional && value->is_null())) {
    if (optional) return nullptr;
    return std::unexpected(fmt::format("command {} missing required key {}", command_, key));
  }
  return value;
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string())
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", describe(**v))));
  return (*v)->get<std::string>();
}

std::expected<bool, std::string> CommandArgs::flag(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean())
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a boolean", describe(**v))));
  return (*v)->get<bool>();
}

std::expected<std::uint64_t, std::string> CommandArgs::whole(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  auto n = as_whole(**v);
  if (!n)
    return std::unexpected(invalid(
        key, fmt::format("invalid value: {}, expected a non-negative whole number", describe(**v))));
  return *n;
}

std::expected<double, std::string> CommandArgs::number(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number())
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a number", describe(**v))));
  return (*v)->get<double>();
}

std::expected<std::optional<std::string>, std::string> CommandArgs::opt_text(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>();
  if (!(*v)->is_string())
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", describe(**v))));
  return std::optional<std::string>((*v)->get<std::string>());
}

std::expected<std::optional<bool>, std::string> CommandArgs::opt_flag(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<bool>();
  if (!(*v)->is_boolean())
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a boolean", describe(**v))));
  return std::optional<bool>((*v)->get<bool>());
}

std::expected<std::optional<std::uint64_t>, std::string> CommandArgs::opt_whole(
    std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint64_t>();
  auto n = as_whole(**v);
  if (!n)
    return std::unexpected(invalid(
        key, fmt::format("invalid value: {}, expected a non-negative whole number", describe(**v))));
  return std::optional<std::uint64_t>(*n);
}

std::expected<Json, std::string> CommandArgs::object(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_object())
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a map", describe(**v))));
  return **v;
}

// One rectangle: an array of exactly four numbers.
std::expected<std::array<double, 4>, std::string> CommandArgs::rect(std::string_view key,
                                                                    const Json& r) const {
  if (!r.is_array())
    return std::unexpected(
        invalid(key, fmt::format("invalid type: {}, expected an array of length 4", describe(r))));
  if (r.size() != 4)
    return std::unexpected(
        invalid(key, fmt::format("invalid length {}, expected an array of length 4", r.size())));
  std::array<double, 4> rect{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!r[i].is_number())
      return std::unexpected(
          invalid(key, fmt::format("invalid type: {}, expected a number", describe(r[i]))));
    rect[i] = r[i].get<double>();
  }
  return rect;
}

std::expected<std::vector<std::array<double, 4>>, std::string> CommandArgs::rects(
    std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array())
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a sequence", describe(**v))));
  std::vector<std::array<double, 4>> out;
  for (const Json& r : **v) {
    auto one = rect(key, r);
    if (!one) return std::unexpected(one.error());
    out.push_back(*one);
  }
  return out;
}

std::expected<std::optional<std::array<double, 4>>, std::string> CommandArgs::opt_rect(
    std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::array<double, 4>>();
  auto one = rect(key, **v);
  if (!one) return std::unexpected(one.error());
  return std::optional<std::array<double, 4>>(*one);
}

// ---- the table ---------------------------------------------------------------------------------

std::expected<void, std::string> Dispatcher::add(std::string name, Runs runs, Body body) {
  if (table_.contains(name)) return std::unexpected(fmt::format("the command {} is registered twice", name));
  table_.emplace(std::move(name), Entry{runs, std::move(body), {}});
  return {};
}

std::expected<void, std::string> Dispatcher::add_task(std::string name, TaskBody body) {
  if (table_.contains(name)) return std::unexpected(fmt::format("the command {} is registered twice", name));
  table_.emplace(std::move(name), Entry{Runs::Async, {}, std::move(body)});
  return {};
}

bool Dispatcher::contains(std::string_view name) const { return table_.find(name) != table_.end(); }

std::vector<std::string> Dispatcher::names(Runs runs) const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : table_)
    if (entry.runs == runs) out.push_back(name);
  return out;
}

bool Dispatcher::dispatch(shell::Call& call, shell::App& app) const {
  auto it = table_.find(call.command);
  if (it == table_.end()) return false;
  const Entry& entry = it->second;
  Invocation inv{CommandArgs(call.command, std::move(call.args), call.bytes.has_value()), call.window, &app};
  if (entry.runs == Runs::Sync) {
    Answer answer;
    try {
      answer = entry.body(inv);
    } catch (const std::exception& e) {
      answer = std::unexpected(std::string(e.what()));
    }
    call.reply.answer(std::move(answer));
    return true;
  }
  // One task per call; its answer comes back whenever it ends.
  struct Pending {
    Body body;
    TaskBody task;
    Invocation inv;
    shell::Reply reply;
  };
  auto pending =
      std::make_shared<Pending>(Pending{entry.body, entry.task, std::move(inv), std::move(call.reply)});
  rt::spawn([pending]() -> rt::Task<void> {
    Answer answer = std::unexpected(std::string("the command failed"));
    try {
      if (pending->task) {
        answer = co_await pending->task(pending->inv);
      } else {
        // A plain body may block (files, the keyring, waiting for a task): never on a runtime
        // thread.
        answer = co_await rt::blocking(
            [](const std::shared_ptr<Pending>& p) { return p->body(p->inv); }, pending);
      }
    } catch (const std::exception& e) {
      answer = std::unexpected(std::string(e.what()));
    } catch (...) {
    }
    pending->reply.answer(std::move(answer));
  });
  return true;
}

namespace {

rt::Task<Answer> answer_now(Answer answer) { co_return answer; }

rt::Task<Answer> check_for_update(shell::App* app) {
  auto sentence = co_await update::settings_check_update(app);
  if (!sentence) co_return std::unexpected(sentence.error());
  co_return Json(std::move(*sentence));
}

// The settings window's commands: the page's state and settings, login autostart, outside
// places, the account view and the account's dictation settings, and the kept dictations.
std::expected<void, std::string> add_settings_window_commands(Dispatcher& d) {
  namespace sw = settings_window;
  const std::pair<const char*, TaskBody> tasks[] = {
      {"settings_state", [](const Invocation& inv) { return sw::settings_state(inv.app); }},
      {"settings_open",
       [](const Invocation& inv) -> rt::Task<Answer> {
         auto what = inv.args.text("what");
         if (!what) return answer_now(std::unexpected(what.error()));
         return sw::settings_open(std::move(*what));
       }},
      {"settings_account",
       [](const Invocation& inv) -> rt::Task<Answer> {
         auto fresh = inv.args.opt_flag("fresh");
         if (!fresh) return answer_now(std::unexpected(fresh.error()));
         return sw::settings_account(*fresh);
       }},
      {"settings_words", [](const Invocation&) { return sw::settings_words(); }},
      {"settings_words_set",
       [](const Invocation& inv) -> rt::Task<Answer> {
         auto settings = inv.args.object("settings");
         if (!settings) return answer_now(std::unexpected(settings.error()));
         return sw::settings_words_set(std::move(*settings));
       }},
      {"history_page",
       [](const Invocation& inv) -> rt::Task<Answer> {
         auto before = inv.args.opt_whole("before");
         if (!before) return answer_now(std::unexpected(before.error()));
         auto limit = inv.args.opt_whole("limit");
         if (!limit) return answer_now(std::unexpected(limit.error()));
         auto query = inv.args.opt_text("query");
         if (!query) return answer_now(std::unexpected(query.error()));
         return sw::history_page(*before, *limit, std::move(*query));
       }},
      {"history_delete",
       [](const Invocation& inv) -> rt::Task<Answer> {
         auto at = inv.args.whole("at");
         if (!at) return answer_now(std::unexpected(at.error()));
         return sw::history_delete(*at);
       }},
  };
  for (const auto& [name, body] : tasks)
    if (auto added = d.add_task(name, body); !added) return added;
  // These write files and call the autostart plugin: plain bodies on the blocking pool.
  const std::pair<const char*, Body> blocking[] = {
      {"settings_set",
       [](const Invocation& inv) -> Answer {
         auto prefs = inv.args.record<settings_window::Prefs>("prefs", [](const Json& v) {
           return settings_window::prefs_from_json(v);
         });
         if (!prefs) return std::unexpected(prefs.error());
         return sw::settings_set(inv.app, std::move(*prefs));
       }},
      {"settings_autostart",
       [](const Invocation& inv) -> Answer {
         auto on = inv.args.flag("on");
         if (!on) return std::unexpected(on.error());
         return sw::settings_autostart(inv.app, *on);
       }},
  };
  for (const auto& [name, body] : blocking)
    if (auto added = d.add(name, Runs::Async, body); !added) return added;
  return {};
}

}  // namespace

std::expected<Dispatcher, std::string> make_dispatcher() {
  Dispatcher d;
  auto no_args = [](Answer (*body)()) { return [body](const Invocation&) { return body(); }; };
  const std::pair<const char*, std::pair<Runs, Body>> commands[] = {
      {"stats_get", {Runs::Async, no_args(&stats::stats_get)}},
      {"dictation_clear_history",
       {Runs::Sync, no_args(&dictation_history::dictation_clear_history)}},
      {"settings_page_dark",
       {Runs::Sync,
        [](const Invocation& inv) -> Answer {
          auto dark = inv.args.flag("dark");
          if (!dark) return std::unexpected(dark.error());
          return settings_window::settings_page_dark(*dark);
        }}},
      {"dictation_paste_last",
       {Runs::Sync,
        [](const Invocation& inv) -> Answer {
          dictation::ask_paste_last(inv.app, false);
          return Json(nullptr);
        }}},
      {"settings_clear_history",
       {Runs::Sync, no_args(&dictation_history::settings_clear_history)}},
      {"history_clear", {Runs::Sync, no_args(&dictation_history::history_clear)}},
      {"settings_copy",
       {Runs::Sync,
        [](const Invocation& inv) -> Answer {
          auto text = inv.args.text("text");
          if (!text) return std::unexpected(text.error());
          // Plain text: what the user copies is kept in clipboard history like any copy.
          if (auto failed = dictation::set_clipboard(*text, false)) return std::unexpected(*failed);
          return nullptr;
        }}},
      {"settings_sign_in",
       {Runs::Sync,
        [](const Invocation& inv) { return settings_window::settings_sign_in(inv.app); }}},
      // It deletes keyring entries: a keyring that stops answering must hold the blocking pool,
      // never the windows.
      {"settings_sign_out",
       {Runs::Async,
        [](const Invocation& inv) { return settings_window::settings_sign_out(inv.app); }}},
  };
  for (const auto& [name, entry] : commands)
    if (auto added = d.add(name, entry.first, entry.second); !added)
      return std::unexpected(added.error());
  // Async commands written as tasks: they wait for the service without holding a thread.
  const std::pair<const char*, TaskBody> tasks[] = {
      {"plan_checkout",
       [](const Invocation& inv) -> rt::Task<Answer> {
         auto plan = inv.args.text("plan");
         if (!plan) return answer_now(std::unexpected(plan.error()));
         return plan::plan_checkout_command(std::move(*plan));
       }},
      {"plan_portal", [](const Invocation&) { return plan::plan_portal_command(); }},
      {"settings_check_update", [](const Invocation& inv) { return check_for_update(inv.app); }},
  };
  for (const auto& [name, body] : tasks)
    if (auto added = d.add_task(name, body); !added) return std::unexpected(added.error());
  if (auto added = add_settings_window_commands(d); !added) return std::unexpected(added.error());

  // ---- the key commands: they wait on locks and the shortcut plugin, so they run on the
  // blocking pool.
  using KeyBody = Answer (*)(const Invocation&);
  const std::pair<const char*, KeyBody> key_commands[] = {
      {"hotkeys_view", [](const Invocation&) { return hotkeys::hotkeys_view(); }},
      {"hotkeys_set",
       [](const Invocation& inv) -> Answer {
         auto action = inv.args.text("action");
         if (!action) return std::unexpected(action.error());
         auto chord = inv.args.text("chord");
         if (!chord) return std::unexpected(chord.error());
         return hotkeys::hotkeys_set(inv.app, *action, *chord);
       }},
      {"hotkeys_check",
       [](const Invocation& inv) -> Answer {
         auto action = inv.args.text("action");
         if (!action) return std::unexpected(action.error());
         auto chord = inv.args.text("chord");
         if (!chord) return std::unexpected(chord.error());
         return hotkeys::hotkeys_check(*action, *chord);
       }},
      {"hotkeys_reset",
       [](const Invocation& inv) -> Answer {
         auto action = inv.args.text("action");
         if (!action) return std::unexpected(action.error());
         return hotkeys::hotkeys_reset(inv.app, *action);
       }},
      {"hotkeys_record",
       [](const Invocation& inv) -> Answer {
         auto on = inv.args.flag("on");
         if (!on) return std::unexpected(on.error());
         auto action = inv.args.opt_text("action");
         if (!action) return std::unexpected(action.error());
         return hotkeys::hotkeys_record(*on, *action);
       }},
      {"hotkeys_trying",
       [](const Invocation& inv) -> Answer {
         auto on = inv.args.flag("on");
         if (!on) return std::unexpected(on.error());
         return hotkeys::hotkeys_trying(inv.window, *on);
       }},
      {"hotkeys_page_key",
       [](const Invocation& inv) -> Answer {
         auto code = inv.args.text("code");
         if (!code) return std::unexpected(code.error());
         auto down = inv.args.flag("down");
         if (!down) return std::unexpected(down.error());
         return hotkeys::hotkeys_page_key(*code, *down);
       }},
      {"hotkeys_choices", [](const Invocation&) { return hotkeys::hotkeys_choices(); }},
      {"hotkeys_clashes", [](const Invocation&) { return hotkeys::hotkeys_clashes(); }},
  };
  for (const auto& [name, body] : key_commands) {
    TaskBody task = [body](const Invocation& inv) -> rt::Task<Answer> {
      co_return co_await rt::blocking(
          [](KeyBody run, const Invocation* call) { return run(*call); }, body, &inv);
    };
    if (auto added = d.add_task(name, std::move(task)); !added)
      return std::unexpected(added.error());
  }
  // ---- the pill's commands: the page's words and rectangles act on the main thread and the
  // engine's threads, the preview waits between its steps, so they run on the blocking pool.
  const std::pair<const char*, std::pair<Runs, Body>> pill_commands[] = {
      {"dictation_action",
       {Runs::Async,
        [](const Invocation& inv) -> Answer {
          auto action = inv.args.text("action");
          if (!action) return std::unexpected(action.error());
          dictation::dictation_action(inv.app, inv.window, *action);
          return nullptr;
        }}},
      {"dictation_hit",
       {Runs::Async,
        [](const Invocation& inv) -> Answer {
          auto rects = inv.args.rects("rects");
          if (!rects) return std::unexpected(rects.error());
          auto capsule = inv.args.opt_rect("capsule");
          if (!capsule) return std::unexpected(capsule.error());
          dictation::dictation_hit(inv.app, inv.window, std::move(*rects), *capsule);
          return nullptr;
        }}},
      {"pill_preview",
       {Runs::Async,
        [](const Invocation& inv) -> Answer {
          auto kind = inv.args.text("kind");
          if (!kind) return std::unexpected(kind.error());
          return dictation::pill_preview(inv.app, *kind);
        }}},
      {"dictation_cancel_writing",
       {Runs::Sync,
        [](const Invocation& inv) -> Answer { return dictation::dictation_cancel_writing(inv.app); }}},
  };
  for (const auto& [name, entry] : pill_commands)
    if (auto added = d.add(name, entry.first, entry.second); !added)
      return std::unexpected(added.error());
  // ---- the words layer's page: it has painted itself empty, so its window may hide.
  if (auto added = d.add("fx_empty", Runs::Sync,
                         [](const Invocation& inv) -> Answer {
                           auto id = inv.args.whole("id");
                           if (!id) return std::unexpected(id.error());
                           fx::words_layer_empty(inv.app, inv.window, *id);
                           return nullptr;
                         });
      !added)
    return std::unexpected(added.error());
  // ---- the tray panel's commands: they read the keyring and the bindings, so they run on the
  // blocking pool; the two that act do so only for the panel's own window.
  const std::pair<const char*, Body> tray_commands[] = {
      {"tray_state", [](const Invocation& inv) -> Answer { return tray_window::tray_state(inv.app); }},
      {"tray_action",
       [](const Invocation& inv) -> Answer {
         auto what = inv.args.text("what");
         if (!what) return std::unexpected(what.error());
         tray_window::tray_action(inv.app, inv.window, *what);
         return nullptr;
       }},
      {"tray_size",
       [](const Invocation& inv) -> Answer {
         auto height = inv.args.number("height");
         if (!height) return std::unexpected(height.error());
         tray_window::tray_size(inv.app, inv.window, *height);
         return nullptr;
       }},
  };
  for (const auto& [name, body] : tray_commands)
    if (auto added = d.add(name, Runs::Async, body); !added) return std::unexpected(added.error());
  return d;
}

}  // namespace tolvi::lib
