#include "dictation/typing.h"

#include <glib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>

#include "dictation/hold.h"
#include "dictation/keystrokes.h"
#include "dictation/paste_last.h"
#include "dictation/xcb_display.h"
#include "rt/clock.h"
#include "shell/app.h"
#include "shell/clipboard.h"
#include "shell/plugins/global_shortcut.h"
#include "util/asking_thread.h"
#include "util/log.h"
#include "util/own_env.h"
#include "util/session_kind.h"
#include "util/unicode.h"

namespace tolvi::dictation {
namespace {

using namespace std::chrono_literals;

// Keystrokes for short single-line words; longer words or words with a line break or tab paste.
constexpr std::size_t kMaxTypedChars = 20;
// A dictation into a window that an earlier paste has not reached yet waits at most this long.
constexpr std::chrono::milliseconds kEarlierPasteWait{2000};
// How long typing waits for the pasted words' window to fetch them, or to show that it will not
// (a window that runs is judged within 2.5 s of the paste, and a second more while our own GTK
// thread catches up with the reads sent to it). On a loaded machine a window that answered the
// window manager is waited for past it, until judged.
constexpr std::chrono::milliseconds kVerdictWait{3500};
// An xdotool call that takes longer is stopped and counts as no answer.
constexpr std::chrono::milliseconds kXdotoolLimit{2000};
// A look at the X server's modifiers that takes longer counts as none held.
constexpr std::chrono::milliseconds kModifierLookLimit{500};
// The bits of the X server's modifier state that a key held down gives: Shift, Control, Mod1
// (Alt), Mod4 (Super) and Mod5 (AltGr). Lock and Mod2 (Num Lock) stay set while locked.
constexpr std::uint16_t kHeldModifierBits =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

std::atomic<const std::atomic<bool>*> g_watcher_listening{nullptr};
std::atomic<const std::atomic<std::uint8_t>*> g_watcher_modifiers{nullptr};
std::atomic<const std::atomic<std::uint8_t>*> g_watcher_keycode{nullptr};

// One typing job at a time: two would interleave their keys and fight over the borrowed keycodes
// and the clipboard.
std::mutex g_typing;

std::size_t char_count(std::string_view text) {
  return code_points(text).size();
}

bool has_line_break_or_tab(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\t') != std::string_view::npos;
}

std::expected<void, NotTyped> type_keystrokes(const std::string& words) {
  auto keys = Keystrokes::open(watcher_keycode());
  if (!keys) return std::unexpected(NotTyped{keys.error(), false});
  return keys->type_text(words);
}

DictationOutcome outcome(DictationOutcome::Kind kind) {
  return DictationOutcome{kind, 0, {}};
}

// Why the words must not go to the window in front now: a window of ours (at key down or now),
// or another window than `meant`, the one they were meant for.
std::optional<DictationOutcome::Kind> refusal(const std::optional<FrontWindow>& key_down,
                                              const std::optional<FrontWindow>& meant,
                                              const std::optional<FrontWindow>& now) {
  const auto own = static_cast<std::uint32_t>(getpid());
  if ((key_down && key_down->pid == own) || (now && now->pid == own))
    return DictationOutcome::Kind::BrovFocused;
  if (meant && now && meant->window != now->window) return DictationOutcome::Kind::FocusMoved;
  return std::nullopt;
}

// Under Wayland the X server names no window in front while a Wayland window has the focus:
// keys and a paste chord sent through it reach nothing, and the compositor's own read of the
// clipboard would pass for the window's.
bool no_x11_window_in_front(const std::optional<FrontTarget>& now) {
  if (now || !util::is_wayland()) return false;
  if (shell::x11_client()) {
    util::log(
        "[dictation] no X11 window is in front (a Wayland window has the focus): the words are "
        "left on the clipboard");
  } else {
    // The compositor takes the clipboard only from the window that has the keyboard.
    util::log(
        "[dictation] there is no X server to type through, and the compositor takes the "
        "clipboard only from the window that has the keyboard: the words are neither typed nor "
        "copied (Keep history keeps them)");
  }
  return true;
}

std::optional<FrontWindow> window_of(const std::optional<FrontTarget>& target) {
  if (!target) return std::nullopt;
  return target->window;
}

// A connection of the modifier look's own, made again after a failure.
struct ServerConnection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;

  ServerConnection() = default;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  ~ServerConnection() {
    if (c) xcb_disconnect(c);
  }
};

bool look_at_server_modifiers(std::unique_ptr<ServerConnection>& k) {
  if (!k) {
    k = std::make_unique<ServerConnection>();
    k->root = xcb::connect_default_screen(k->c);
  }
  if (k->root == 0) {
    k.reset();
    return false;
  }
  xcb::Reply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(k->c, xcb_query_pointer(k->c, k->root), nullptr));
  if (!pointer) {
    k.reset();
    return false;
  }
  return (pointer->mask & kHeldModifierBits) != 0;
}

// Under Wayland no key watcher runs (Xwayland sends raw keys only while an X11 window has the
// focus): the X server's own modifier state is read instead. Xwayland keeps it from the
// compositor's keyboard while an X11 window has the focus, and from the keys sent through XTEST.
bool server_modifier_held() {
  static auto* thread = new util::AskingThread<bool>(
      "x11-modifiers",
      [k = std::unique_ptr<ServerConnection>()]() mutable { return look_at_server_modifiers(k); },
      kModifierLookLimit);  // never destroyed: its thread outlives every static
  const auto answer = thread->ask(true);
  return answer && *answer;
}

bool modifier_held() {
  const auto* listening = g_watcher_listening.load();
  const auto* modifiers = g_watcher_modifiers.load();
  if (listening && modifiers && listening->load()) return (modifiers->load() & ~0x20u) != 0;
  return util::is_wayland() && server_modifier_held();
}

// Waits for the chord's keys to be let go: the failure text when one is still held.
std::optional<std::string> keys_let_go() {
  if (shell::plugins::grabbed_key_down())
    util::log(
        "[dictation] the key of a chord the program grabs is still down: the keys wait for it to "
        "be let go");
  if (modifier_held())
    util::log("[dictation] a modifier key is still down: the keys wait for it to be let go");
  if (wait_keys_released(1500ms)) return std::nullopt;
  if (modifier_held()) util::log("[dictation] modifiers still read as held: released {}", 0);
  if (wait_keys_released(200ms)) return std::nullopt;
  if (shell::plugins::grabbed_key_down())
    return "the key of a chord the program grabs is still held";
  return "a modifier key is still held";
}

}  // namespace

std::uint8_t watcher_keycode() {
  const auto* keycode = g_watcher_keycode.load();
  return keycode ? keycode->load() : 0;
}

std::expected<std::size_t, DictationOutcome> type_words(std::optional<FrontWindow> window,
                                                        const std::string& text) {
  // Words from the service reach terminals as keys: a control character there is a command.
  const std::string words = dictation_format::without_controls(text);
  const std::size_t count = char_count(words);
  std::unique_lock lock(g_typing);
  std::optional<FrontTarget> now = active_window_target();
  // Words left for the user to paste: a terminal pastes PRIMARY with Shift+Insert, so they go
  // there too when one is in front.
  const auto refuse = [&](DictationOutcome::Kind kind) {
    set_clipboard(words, true, now && now->shift_insert);
    return std::unexpected(outcome(kind));
  };
  if (auto refused = refusal(window, window, window_of(now))) return refuse(*refused);
  if (no_x11_window_in_front(now)) return refuse(DictationOutcome::Kind::TypingFailed);

  // Keys sent before an earlier paste into the same window was fetched would overtake its
  // words; a paste into another window never waits for it.
  const EarlierPaste earlier =
      now ? wait_earlier_pastes(now->window.window, kEarlierPasteWait) : EarlierPaste::None;
  // Let go: the chord's keys, and any the user pressed meanwhile.
  const bool waited = !wait_keys_released(0ms) || earlier != EarlierPaste::None;
  std::optional<std::string> failure = keys_let_go();
  if (!failure && waited) {
    // The focus as it is when the keys go.
    const std::optional<FrontWindow> meant = window ? window : window_of(now);
    now = active_window_target();
    if (auto refused = refusal(window, meant, window_of(now))) return refuse(*refused);
    if (no_x11_window_in_front(now)) return refuse(DictationOutcome::Kind::TypingFailed);
  }

  bool words_stay = false;  // on the clipboard already, with the earlier clipboard due back
  // The window in front now, else the one at key down (by its process alone).
  const bool shift_insert =
      now ? now->shift_insert : window && process_pastes_with_shift_insert(window->pid);
  const std::optional<FrontWindow> target = now ? window_of(now) : window;
  // Pastes; a user's copy that cannot be kept is not pasted over unless `may_lose_copy` (gives
  // false then, and nothing changed).
  // Awaits a paste's verdict; the hold's words are sent meanwhile, and a new hold may start.
  const auto await = [&](PasteWatch& watch) {
    const std::uint64_t hold = HOLD_COUNTER.load();
    VERDICT_AWAITED.store(hold);
    const auto verdict = await_verdict(watch, kVerdictWait);
    std::uint64_t expected = hold;
    VERDICT_AWAITED.compare_exchange_strong(expected, 0);
    if (verdict == PasteVerdict::NotFetched) {
      failure = verdict_text(PasteVerdict::NotFetched);
      words_stay = true;
    }
  };
  const auto paste = [&](bool may_lose_copy) {
    // A Chromium page that has not read the earlier paste yet reads one paste: the words join it.
    if (target) {
      if (auto joined = join_earlier_paste(target->window, words)) {
        lock.unlock();
        await(*joined);
        return true;
      }
    }
    auto pasted = paste_words(words, target, shift_insert, may_lose_copy);
    if (!pasted) {
      if (pasted.error().copy_at_stake) {
        util::log("[dictation] {}: typing the words instead of pasting over it",
                  pasted.error().text);
        return false;
      }
      failure = pasted.error().text;
      return true;
    }
    if (shift_insert) util::log("[dictation] pasted with Shift+Insert");
    lock.unlock();
    await(**pasted);
    return true;
  };
  // Keys; gives false when the layout has too few spare keys for them (nothing was sent).
  const auto keys = [&] {
    auto typed = type_keystrokes(words);
    if (typed) return true;
    if (typed.error().keys_short) {
      util::log("[dictation] {}: pasting instead", typed.error().text);
      return false;
    }
    failure = typed.error().text;
    return true;
  };
  if (!failure) {
    // Behind a paste its window has not fetched yet, the words are pasted too: the window then
    // reads both in the order they were said.
    const bool by_keys = count <= kMaxTypedChars && !has_line_break_or_tab(words) &&
                         earlier != EarlierPaste::StillWaiting;
    // A line break or a tab typed as a key sends a message half-said, runs a terminal's line or
    // moves the focus: such words are pasted even over a copy of the user's that cannot be kept.
    const bool must_paste = has_line_break_or_tab(words);
    const bool done = by_keys ? keys() : paste(must_paste) || keys();
    // Too few spare keys for them: a paste is the only way left.
    if (!done) paste(true);
  }
  if (failure) {
    util::log("[dictation] typing failed: {}", *failure);
    if (!words_stay) set_clipboard(words, true, now && now->shift_insert);
    return std::unexpected(outcome(DictationOutcome::Kind::TypingFailed));
  }
  forget_paste_target();
  return count;
}

std::optional<std::string> run_xdotool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "xdotool";
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  gint out_fd = -1;
  GError* error = nullptr;
  util::ChildEnvironment env;  // xdotool gets none of the switches set for our own libraries
  const gboolean started = g_spawn_async_with_pipes(
      nullptr, argv.data(), env.envp(),
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_CLOEXEC_PIPES),
      nullptr, nullptr, &pid, nullptr, &out_fd, nullptr, &error);
  if (error) g_error_free(error);
  if (!started) return std::nullopt;

  // A hung X server or a stuck xdotool must not hold up a hold, the typing or paste last.
  const auto deadline = std::chrono::steady_clock::now() + kXdotoolLimit;
  std::string out;
  bool in_time = true;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      in_time = false;
      break;
    }
    pollfd p{out_fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(out_fd);
  if (!in_time) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_spawn_close_pid(pid);
  if (!in_time) {
    util::log("[dictation] xdotool did not answer within {} ms: stopped", kXdotoolLimit.count());
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::string(util::trim_white_space(util::utf8_lossy(out)));
}

bool wait_keys_released(std::chrono::milliseconds limit) {
  const auto start = rt::mono_now();
  for (;;) {
    if (!modifier_held() && !shell::plugins::grabbed_key_down()) return true;
    if (rt::mono_now() - start >= rt::real_duration(limit)) return false;
    rt::sleep_for(10ms);
  }
}

std::optional<std::string> set_clipboard(const std::string& text, bool keep_out_of_history,
                                         bool also_primary) {
  // The newest text wins over an earlier paste's clipboard still waiting to come back: with the
  // pending restore dropped first, a restore that runs on the GTK thread before this text is set
  // finds nothing to do, and one already running sets its clipboard before this one.
  drop_pending_restore();
  auto set = shell::set_clipboard_text(text, keep_out_of_history, also_primary);
  if (!set) return set.error();
  // Words left for the user to paste; a copy the user asked for is not such words.
  if (keep_out_of_history) offer_words(*set);
  return std::nullopt;
}

void set_key_watcher_view(KeyWatcherView view) {
  g_watcher_listening.store(view.listening);
  g_watcher_modifiers.store(view.modifiers);
  g_watcher_keycode.store(view.own_keycode);
}

}  // namespace tolvi::dictation
