#include "dictation/typing.h"

#include <X11/keysym.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <memory>

#include <limits>
#include <mutex>
#include <thread>

#include "dictation/keystrokes.h"
#include "rt/clock.h"
#include "shell/clipboard.h"
#include "shell/main_thread.h"
#include "util/log.h"
#include "util/own_env.h"
#include "util/unicode.h"

namespace tolvi::dictation {
namespace {

using namespace std::chrono_literals;

// Keystrokes for short single-line words; longer words or words with a line break or tab paste.
constexpr std::size_t kMaxTypedChars = 20;
// How long the earlier clipboard may take to answer before the paste goes on without it.
constexpr std::chrono::milliseconds kReadLimit{1000};
// The earlier clipboard comes back no sooner than this after the paste chord, and only once the
// target fetched the words (or the clipboard changed hands) ...
constexpr std::chrono::milliseconds kRestoreAfter{300};
// ... or, not fetched, after this long: a target that ignores the chord never fetches, while a
// busy one may fetch many seconds late, and would then paste whatever the clipboard holds.
constexpr std::chrono::milliseconds kFetchCap{20000};
// Between putting the words on the clipboard and the paste chord.
constexpr std::chrono::milliseconds kBeforeChord{40};
// An xdotool call that takes longer is stopped and counts as no answer.
constexpr std::chrono::milliseconds kXdotoolLimit{2000};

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

std::uint8_t watcher_keycode() {
  const auto* keycode = g_watcher_keycode.load();
  return keycode ? keycode->load() : 0;
}

std::expected<void, NotTyped> type_keystrokes(const std::string& words) {
  auto keys = Keystrokes::open(watcher_keycode());
  if (!keys) return std::unexpected(NotTyped{keys.error(), false});
  return keys->type_text(words);
}

SavedClipboard save_clipboard() {
  shell::ClipboardContents now = shell::read_clipboard(kReadLimit);
  SavedClipboard saved;
  saved.text = std::move(now.text);
  if (now.image)
    saved.image =
        SavedClipboard::Image{now.image->width, now.image->height, std::move(now.image->rgba)};
  return saved;
}

// The clipboard (and PRIMARY, after a paste into a terminal) saved before the latest paste, until
// it is put back. A paste that comes while it waits takes it over: the clipboard then holds the
// earlier words, not what the user had. Only taken and changed under the lock, never held across
// a wait for the GTK thread, where every change of the clipboard is made.
struct PendingRestore {
  std::uint64_t words_serial = 0;
  SavedClipboard saved;
  std::uint64_t primary_serial = 0;    // the words on PRIMARY (0: PRIMARY was left alone)
  std::optional<std::string> primary;  // what PRIMARY held before them
};
std::mutex g_restore_mu;
std::optional<PendingRestore> g_restore;
// Pastes whose clipboard has not come back yet. Until then the paste target may still be about
// to fetch the words from us, and an exit loses them.
std::atomic<int> g_restores_waiting{0};

// What to put back after a paste of words to a terminal (`terminal`: PRIMARY as well): an earlier
// paste's saved clipboard while its words are still ours, else what the clipboard holds now.
PendingRestore take_or_save_clipboard(bool terminal) {
  std::optional<PendingRestore> taken;
  {
    std::lock_guard lock(g_restore_mu);
    if (g_restore && g_restore->words_serial == shell::current_clipboard_serial()) {
      taken = std::move(g_restore);
      g_restore.reset();
    }
  }
  PendingRestore next;
  if (taken) {
    next = std::move(*taken);
  } else {
    next.saved = save_clipboard();
  }
  // PRIMARY saved earlier counts while the earlier words still stand there.
  if (next.primary_serial != 0 &&
      next.primary_serial != shell::current_clipboard_serial(shell::Selection::Primary)) {
    next.primary_serial = 0;
    next.primary.reset();
  }
  if (terminal && next.primary_serial == 0)
    next.primary = shell::read_clipboard(kReadLimit, shell::Selection::Primary).text;
  return next;
}

// Words of an earlier paste that its target has not fetched yet: replacing them now would paste
// the new words twice and the earlier ones never, and keys sent now would reach the target before
// them. The wait ends when they are fetched, when the clipboard changed hands, or when that
// paste's restore gives up on them.
void wait_earlier_paste_fetched() {
  std::uint64_t earlier = 0;
  {
    std::lock_guard lock(g_restore_mu);
    if (g_restore &&
        (g_restore->words_serial == shell::current_clipboard_serial() ||
         g_restore->words_serial == shell::current_clipboard_serial(shell::Selection::Primary)))
      earlier = g_restore->words_serial;
  }
  if (earlier != 0 && !shell::wait_clipboard_fetched(earlier, kFetchCap))
    util::log("[dictation] the earlier pasted words were not fetched; the new words go anyway");
}

// Puts the clipboard saved before the paste of `words_serial` back, on the GTK thread; nothing
// when a newer paste took it over. A selection something else took meanwhile is left alone.
void put_back(std::uint64_t words_serial) {
  std::optional<PendingRestore> pending;
  {
    std::lock_guard lock(g_restore_mu);
    if (!g_restore || g_restore->words_serial != words_serial) return;
    pending = std::move(g_restore);
    g_restore.reset();
  }
  if (shell::current_clipboard_serial() == words_serial) {
    SavedClipboard& saved = pending->saved;
    if (saved.image) {
      (void)shell::set_clipboard_image(
          {saved.image->width, saved.image->height, std::move(saved.image->rgba)});
    } else if (saved.text) {
      (void)shell::set_clipboard_text(*saved.text, true);
    } else {
      (void)shell::clear_clipboard();
    }
  }
  if (pending->primary_serial != 0 &&
      shell::current_clipboard_serial(shell::Selection::Primary) == pending->primary_serial) {
    if (pending->primary) {
      (void)shell::set_primary_text(*pending->primary);
    } else {
      (void)shell::clear_clipboard(shell::Selection::Primary);
    }
  }
}

// Pastes `words`: Ctrl+V, or into a terminal Shift+Insert with the words on PRIMARY too.
std::optional<std::string> paste(const std::string& words, bool terminal) {
  PendingRestore restore = take_or_save_clipboard(terminal);
  auto serial = shell::set_clipboard_text(words, true, terminal);
  if (!serial) return serial.error();
  restore.words_serial = *serial;
  if (terminal) restore.primary_serial = *serial;
  // The paste chord comes 40 ms after the words went on the clipboard; the synthesiser opens
  // within that time rather than after it.
  const auto chord_at = std::chrono::steady_clock::now() + kBeforeChord;
  auto keys = Keystrokes::open(watcher_keycode());
  if (!keys) return keys.error();
  std::this_thread::sleep_until(chord_at);
  const unsigned long held = terminal ? XK_Shift_L : XK_Control_L;
  const unsigned long key = terminal ? XK_Insert : XK_v;
  if (auto r = keys->press(held); !r) return r.error();
  if (auto r = keys->click(key); !r) return r.error();
  if (auto r = keys->release(held); !r) return r.error();
  {
    std::lock_guard lock(g_restore_mu);
    g_restore = std::move(restore);
  }
  g_restores_waiting.fetch_add(1);
  std::thread([serial = *serial] {
    pthread_setname_np(pthread_self(), "clipboard-back");
    restore_clipboard(serial);
    g_restores_waiting.fetch_sub(1);
  }).detach();
  return std::nullopt;
}

DictationOutcome outcome(DictationOutcome::Kind kind) {
  return DictationOutcome{kind, 0, {}};
}

}  // namespace

std::expected<std::size_t, DictationOutcome> type_words(std::optional<FrontWindow> window,
                                                        const std::string& text) {
  // Words from the service reach terminals as keys: a control character there is a command.
  const std::string words = dictation_format::without_controls(text);
  const auto own = static_cast<std::uint32_t>(getpid());
  const std::optional<FrontTarget> now_target = active_window_target();
  std::optional<FrontWindow> now;
  if (now_target) now = now_target->window;
  std::optional<DictationOutcome::Kind> refused;
  if ((window && window->pid == own) || (now && now->pid == own)) {
    refused = DictationOutcome::Kind::BrovFocused;
  } else if (window && now && window->window != now->window) {
    refused = DictationOutcome::Kind::FocusMoved;
  }
  if (refused) {
    set_clipboard(words);
    return std::unexpected(outcome(*refused));
  }

  std::optional<std::string> failure;
  if (!wait_modifiers_released(1500ms)) {
    util::log("[dictation] modifiers still read as held: released {}", 0);
    if (!wait_modifiers_released(200ms)) failure = "a modifier key is still held";
  }
  const std::size_t count = char_count(words);
  if (!failure) {
    std::lock_guard lock(g_typing);
    wait_earlier_paste_fetched();
    bool by_keys = count <= kMaxTypedChars && !has_line_break_or_tab(words);
    if (by_keys) {
      if (auto typed = type_keystrokes(words); !typed) {
        if (typed.error().keys_short) {
          util::log("[dictation] {}: pasting instead", typed.error().text);
          by_keys = false;
        } else {
          failure = typed.error().text;
        }
      }
    }
    if (!by_keys) {
      // The window in front now, else the one at key down (by its process alone).
      const bool terminal =
          now_target ? now_target->terminal : window && is_terminal_process(window->pid);
      failure = paste(words, terminal);
      if (!failure && terminal) util::log("[dictation] pasted into a terminal with Shift+Insert");
    }
  }
  if (failure) {
    util::log("[dictation] typing failed: {}", *failure);
    set_clipboard(words);
    return std::unexpected(outcome(DictationOutcome::Kind::TypingFailed));
  }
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

bool wait_modifiers_released(std::chrono::milliseconds limit) {
  const auto start = rt::mono_now();
  for (;;) {
    const auto* listening = g_watcher_listening.load();
    const auto* modifiers = g_watcher_modifiers.load();
    if (!listening || !modifiers || !listening->load() || (modifiers->load() & ~0x20u) == 0)
      return true;
    if (rt::mono_now() - start >= rt::real_duration(limit)) return false;
    rt::sleep_for(10ms);
  }
}

std::optional<std::string> set_clipboard(const std::string& text, bool keep_out_of_history) {
  // The newest text wins over an earlier paste's clipboard still waiting to come back: with the
  // pending restore dropped first, a restore that runs on the GTK thread before this text is set
  // finds nothing to do, and one already running sets its clipboard before this one.
  {
    std::lock_guard lock(g_restore_mu);
    g_restore.reset();
  }
  auto set = shell::set_clipboard_text(text, keep_out_of_history);
  if (!set) return set.error();
  return std::nullopt;
}

bool pastes_settling() { return g_restores_waiting.load() > 0; }

void restore_clipboard(std::uint64_t words_serial) {
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kRestoreAfter);
  const bool fetched = shell::wait_clipboard_fetched(words_serial, kFetchCap - kRestoreAfter);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (fetched) {
    util::log("[dictation] the pasted words were fetched within {} ms", waited.count());
  } else if (shell::current_clipboard_serial() == words_serial ||
             shell::current_clipboard_serial(shell::Selection::Primary) == words_serial) {
    util::log("[dictation] the pasted words were not fetched within {} ms", waited.count());
  } else {
    util::log("[dictation] the clipboard changed before the pasted words were fetched");
  }
  // On the GTK thread, and waited for without any lock held, so that the GTK thread never waits
  // for this one (a copy from a page there takes the same lock).
  auto done = std::make_shared<std::promise<void>>();
  auto put = done->get_future();
  shell::run_on_main([words_serial, done] {
    put_back(words_serial);
    done->set_value();
  });
  (void)put.wait_for(kReadLimit * 2);
}

void set_key_watcher_view(KeyWatcherView view) {
  g_watcher_listening.store(view.listening);
  g_watcher_modifiers.store(view.modifiers);
  g_watcher_keycode.store(view.own_keycode);
}

}  // namespace tolvi::dictation
