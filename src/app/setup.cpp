// The normal mode's application: builder, plugins, setup hook and event loop.
#include "app/setup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "account/org_config.h"
#include "account/hooks.h"
#include "dictation/clipboard_handover.h"
#include "dictation/engine.h"
#include "dictation/live.h"
#include "dictation/pill_commands.h"
#include "dictation/saved_sending.h"
#include "dictation/paste_last.h"
#include "dictation/pill.h"
#include "dictation/typing.h"
#include "hotkeys/action_runner.h"
#include "hotkeys/bindings.h"
#include "hotkeys/engine_links.h"
#include "hotkeys/key_machine.h"
#include "hotkeys/portal.h"
#include "hotkeys/press.h"
#include "hotkeys/recorder.h"
#include "hotkeys/refresh.h"
#include "hotkeys/session_kind.h"
#include "hotkeys/x11_watcher.h"
#include "windows/account_view.h"
#include "windows/settings_commands.h"
#include "windows/settings_window.h"
#include "windows/tray/tray.h"
#include "windows/update/layout.h"
#include "windows/update/update.h"
#include "windows/words_layer.h"
#include "account/secure_store.h"
#include "account/sign_in.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/quit_signals.h"
#include "settings/paths.h"
#include "settings/store.h"
#include "app/startup.h"
#include "net/origin.h"
#include "net/service.h"
#include "account/online.h"
#include "rt/runtime.h"
#include "shell/app.h"
#include "shell/builtin_plugins.h"
#include "shell/deep_link.h"
#include "shell/notification.h"
#include "shell/plugins/deep_link.h"
#include "app/second_launch.h"
#include "account/stats.h"
#include "util/log.h"
#include "util/timeline.h"

namespace tolvi::lib {
namespace {

shell::Config shell_config(const AppContext& ctx, bool launched_at_login) {
  shell::Config c;
  c.app_id = ctx.identifier;
  c.product_name = ctx.product_name;
  c.find_asset = [](std::string_view key) { return find_asset(key); };
  c.mime_type_for = [](std::string_view key) { return std::string(mime_type_for(key)); };
  c.csp_for = [](std::string_view key) { return csp_for_asset(key); };
  c.check_grant = [](std::string_view command, std::string_view label, bool local) {
    return check_grant(command, label, local);
  };
  c.icon_rgba.assign(ctx.default_window_icon.begin(), ctx.default_window_icon.end());
  // At login the ready line waits on the setup; started by the user, the settings window waits
  // on WebKit's web process, which the first web view launches sooner without the early driver.
  c.gl_beside_setup = launched_at_login;
  return c;
}

std::vector<std::string> deep_link_schemes(const AppContext& ctx) {
  std::vector<std::string> schemes;
  auto settings = ctx.plugin_settings("deep-link");
  if (!settings) return schemes;
  auto list = settings->value("/desktop/schemes"_json_pointer, nlohmann::json::array());
  for (const auto& s : list)
    if (s.is_string()) schemes.push_back(s.get<std::string>());
  return schemes;
}

// Turns login autostart on the first time the program runs on this account.
void autostart_once(shell::App& app) {
  auto marker = config_file_path("autostart-set");
  if (!marker) return;
  std::error_code ec;
  (void)std::filesystem::status(*marker, ec);
  if (!ec) return;  // the marker is there: login autostart is the user's from now on
  auto* autostart = app.plugin<shell::Autostart>();
  if (!autostart || !autostart->enable()) return;
  std::filesystem::create_directories(marker->parent_path(), ec);
  std::ofstream(*marker, std::ios::binary | std::ios::trunc) << "1";
}

}  // namespace

namespace {

// A thread of the program's own: unnamed, default stack, detached. Without it the program cannot
// work at all.
template <typename F, typename... Args>
void spawn_thread(F&& body, Args&&... args) {
  try {
    std::thread(std::forward<F>(body), std::forward<Args>(args)...).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// The portal listener's bindings; the listener starts with the first list.
void bindings_to_portal(const std::vector<hotkeys::ActiveBinding>& bindings) {
  static auto* slot = new std::shared_ptr<hotkeys_linux::BindingSlot>(
      std::make_shared<hotkeys_linux::BindingSlot>());
  static std::once_flag started;
  (*slot)->replace(hotkeys_linux::HoldBindings(bindings.begin(), bindings.end()));
  std::call_once(started, [] { hotkeys_linux::spawn_portal_listener(*slot); });
}

// The calls up from the lower modules: the account code into the windows, the pill, the live
// session and the bindings; the engine into the key machine; the key sources and typing into
// each other.
void install_hooks() {
  hooks::install({
      .tray_changed = tray::tray_changed,
      .settings_changed = settings_window::settings_changed,
      .open_settings = settings_window::open_settings,
      .open_settings_by_itself = settings_window::open_settings_by_itself,
      .listening = [] { return dictation::LISTENING.load(); },
      .push_pill_state = dictation::push_pill_state,
      .show_note = dictation::show_note,
      .warm_start = dictation_live::warm_start,
      .refresh_bindings = hotkeys::refresh_bindings,
      .spawn_flush = offline::spawn_flush,
      .send_saved_clips = offline::send_saved_clips,
      .add_account_words = settings_window::add_account_words,
  });
  hotkeys::link_engine(tray::is_signed_in_at_key_down, tray::dictation_off_reason);
  dictation::set_pill_command_links(
      {.open_sound_settings = settings_window::open_sound_settings, .say_once = hotkeys::say_once});
  hotkeys::set_listening_probe([] { return dictation::LISTENING.load(); });
  hotkeys_linux::set_dictate_flags(&hotkeys::DICTATE_BARE_CTRL, &hotkeys::DICTATE_SINGLE_MODIFIER);
  hotkeys::set_binding_links({.is_wayland = hotkeys::is_wayland, .to_portal = bindings_to_portal});
  dictation::set_key_watcher_view({.listening = &hotkeys::MODIFIERS_HELD.listening,
                                   .modifiers = &hotkeys::MODIFIERS_HELD.mask,
                                   .own_keycode = &hotkeys::SPARE_KEYCODE});
}

void create_tray_icon(shell::App& app, const tray::AccountState& account) {
  if (auto made = tray::create_tray(&app, account); !made)
    util::log("[app] the tray could not be created: {}", made.error());
  else
    util::log("[tray] ready");
}

// Modifier-only chords need raw keys: the X11 watcher connects on its own thread while the rest
// of the setup runs; none on Wayland or where GTK opened no X display.
std::optional<hotkeys_linux::WatcherLaunch> launch_key_watcher() {
  if (hotkeys::is_wayland() || !shell::x11_client()) return std::nullopt;
  return hotkeys_linux::launch_x11_key_watcher();
}

// The key queues and their threads, the key file, the key sources and the first-run notice.
void start_hotkeys(shell::App& app, std::optional<hotkeys_linux::WatcherLaunch> watcher) {
  std::optional<std::filesystem::path> key_file = config_file_path("hotkeys.json");
  hotkeys::HOTKEY_APP.set(&app);
  hotkeys::install_key_state();

  auto [actions, action_queue] = hotkeys::bounded_queue<hotkeys::KeyMessage>(hotkeys::kKeyQueueCapacity);
  hotkeys::ACTION_SENDER.set(std::move(actions));
  spawn_thread(hotkeys::dispatch_action, std::move(action_queue), &app);
  auto [keys, key_queue] = hotkeys::bounded_queue<hotkeys::KeyMessage>(hotkeys::kKeyQueueCapacity);
  hotkeys::KEY_SENDER.set(std::move(keys));
  spawn_thread(hotkeys::recorder_loop, std::move(key_queue));
  auto parker = std::make_shared<hotkeys::ThreadParker>();
  if (hotkeys::KEY_TARGET.set(parker)) spawn_thread(hotkeys::hold_timer_loop, parker);

  // The saved chords (an old default counts as none) in a fresh record, every flag off.
  hotkeys::load_bindings(std::move(key_file));
  util::startup_step("key file");

  // The watcher has 3 s from its launch to say that it watches raw keys.
  const bool pairs = watcher && hotkeys_linux::x11_key_watcher_report(*watcher);
  hotkeys::set_sources_known(pairs);
  util::startup_step("key watcher");

  hotkeys::refresh_bindings(&app, true);
  util::startup_step("key grabs");
  hotkeys::bind_press_shortcut(&app, hotkeys::PressAction::Toggle);
  hotkeys::bind_press_shortcut(&app, hotkeys::PressAction::PasteLast);
  util::startup_step("press shortcuts");
  hotkeys::welcome_once(app);
  util::startup_step("welcome");
}

}  // namespace

void spawn_update_check(shell::App& app) {
  rt::spawn(update::update_loop(&app, std::chrono::seconds(30), std::chrono::seconds(21600)));
}

std::expected<void, std::string> setup_app(shell::App& app, bool launched_at_login,
                                           std::shared_future<tray::AccountState> account_read) {
  util::startup_step("setup");
  install_hooks();
  auto watcher = launch_key_watcher();
  load_settings();
  load_stats();
  util::startup_step("settings and stats");
  stats::set_changed_sink([&app](std::string_view event, const std::string& payload) {
    app.emit(std::string(event), nlohmann::ordered_json::parse(payload, nullptr, false));
  });

  // An empty sign-in slot, unless one is managed already.
  app.manage(std::make_shared<auth_flow::SignInSlot>());

  if (auto* links = app.plugin<shell::DeepLink>()) {
    for (const auto& scheme : links->schemes()) {
      if (auto done = links->register_scheme(scheme); !done) {
        util::log("[auth] the {}:// scheme is not registered yet: {}", scheme, done.error());
        break;
      }
    }
  }
  // Listens for the life of the application.
  app.listen(std::string(shell::DeepLink::kNewUrlEvent),
             [&app](const nlohmann::json& links) { auth_flow::handle_auth_callback(&app, links); })
      .release();
  util::startup_step("schemes");

  // One keyring read serves the tray, the warm start, the assist configuration and the ready line.
  const tray::AccountState account = account_read.get();
  util::startup_step("account read");
  create_tray_icon(app, account);
  util::startup_step("tray");
  rt::spawn(offline::health_loop(&app));

  (void)dictation::create_pill_window(&app);
  dictation::watch_missed_pastes(&app);
  // What the clipboard held when an update restarted the program.
  rt::spawn([]() -> rt::Task<void> {
    co_await rt::blocking(&dictation::serve_clipboard_left_by_restart);
  });
  util::startup_step("pill window");
  fx::start_words_layer(&app);
  util::startup_step("words layer");

  const std::string api = api_base();
  if (account.signed_in) dictation_live::warm_start(api);
  util::startup_step("warm start");
  rt::spawn(dictation_live::watch_presence(api));
  spawn_update_check(app);

  assist::set_assist_app({&app, api});
  assist::fetch_config_if(account.signed_in);
  rt::spawn(assist::assist_loop());
  util::startup_step("assist");

  start_hotkeys(app, std::move(watcher));

  autostart_once(app);
  quit_on_signals(app);
  util::startup_step("autostart and signals");
  if (!launched_at_login) settings_window::open_settings_by_itself(&app, "general");
  util::startup_step("settings window");
  util::log("[app] ready: {}", account.unanswered  ? "the keyring did not answer"
                               : account.signed_in ? "signed in"
                                                   : "signed out");
  return {};
}

[[noreturn]] void run_normal_app(std::vector<std::string> args, bool launched_at_login) {
  shell::prepare_environment();
  // Before anything that may keep the start waiting (the keyring): another copy's update must
  // not remove the version this one runs from.
  update::hold_running_version();
  // Loading the TLS backend takes tens of milliseconds; the first request waits for it if need be.
  spawn_thread(install_crypto_provider);
  const AppContext& ctx = generate_context();

  util::startup_step("environment");
  // The keyring answers on a thread of its own while the window system starts.
  std::shared_future<tray::AccountState> account_read;
  try {
    account_read = std::async(std::launch::async, tray::read_account_state).share();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  auto table = make_dispatcher();
  if (!table) fatal(fmt::format("error while building the app: {}", table.error()));
  auto dispatcher = std::make_shared<Dispatcher>(std::move(*table));

  shell::DeepLink::Options links;
  links.schemes = deep_link_schemes(ctx);
  links.pick_link = [](const std::vector<std::string>& launch,
                       const std::vector<std::string>& schemes) -> std::optional<std::string> {
    auto found = shell::plugins::deep_link::links_in_launch(launch, schemes);
    if (found.empty()) return std::nullopt;
    return found.front();
  };
  links.register_scheme = [](shell::App& app, std::string_view scheme) {
    return shell::plugins::deep_link::register_scheme(scheme, app.config().product_name);
  };

  shell::Builder builder(shell_config(ctx, launched_at_login));
  builder.plugin(std::make_unique<shell::SingleInstance>(single::on_second_launch,
                                                        single::before_hand_over))
      .invoke_handler([dispatcher](shell::Call& call, shell::App& app) {
        return dispatcher->dispatch(call, app);
      })
      .plugin(std::make_unique<shell::DeepLink>(std::move(links)))
      .plugin(std::make_unique<shell::Updater>(
          std::vector<std::string>{std::string(update_feed_endpoint())},
          std::string(updater_public_key())))
      .plugin(std::make_unique<shell::Notification>())
      .plugin(std::make_unique<shell::GlobalShortcut>())
      .plugin(std::make_unique<shell::Autostart>(ctx.package_name, ctx.description,
                                                 std::vector<std::string>{"--autostart"}))
      .setup([launched_at_login, account_read](shell::App& app) {
        return setup_app(app, launched_at_login, account_read);
      });

  auto app = builder.build(std::move(args));
  if (!app) end_start(fmt::format("error while building the app: {}", app.error()));
  int status = (*app)->run();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace tolvi::lib
