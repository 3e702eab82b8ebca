#include "dictation/paste.h"

#include <X11/keysym.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dictation/hold.h"
#include "dictation/keystrokes.h"
#include "dictation/window_alive.h"
#include "shell/clipboard.h"
#include "shell/main_thread.h"
#include "util/log.h"

namespace tolvi::dictation {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the earlier clipboard may take to answer before the paste goes on without it.
constexpr std::chrono::milliseconds kReadLimit{1000};
// Between putting the words on the clipboard and the paste chord.
constexpr std::chrono::milliseconds kBeforeChord{40};
// The earlier clipboard comes back no sooner than this after the paste chord ...
constexpr std::chrono::milliseconds kRestoreAfter{300};
// ... once the window fetched the words, or, not fetched, after this long: a busy window may
// fetch many seconds late, and would then paste whatever the clipboard holds.
constexpr std::chrono::milliseconds kFetchCap{20000};
// A window that has not fetched the words this long after the chord is asked whether it runs.
constexpr std::chrono::milliseconds kPingAfter{150};
// An application that answered the ping has read the chord; it fetches at once or in a moment
// (a browser asks from its page's process), and twice as long again as the answer took: an
// application slow to answer, on a loaded machine, is slow to read too.
constexpr std::chrono::milliseconds kAfterPong{400};
// ... and never sooner than this after the chord: a browser's own process answers the ping at
// once while the page's script runs, and the page reads the paste when it gets to it.
constexpr std::chrono::milliseconds kPageBusyFor{2500};
constexpr std::chrono::milliseconds kLookEvery{50};
// How long a verdict waits for our own GTK thread to take the reads already sent to us.
constexpr std::chrono::milliseconds kCatchUp{1000};
// How long new words wait for the reads of an earlier paste to be over.
constexpr std::chrono::milliseconds kSettleLimit{6000};

// The clipboard (and PRIMARY, after a paste with Shift+Insert) saved before the latest paste, until
// it is put back. A paste that comes while it waits takes it over: the clipboard then holds the
// earlier words, not what the user had. Only taken and changed under the lock, never held across
// a wait for the GTK thread, where every change of the clipboard is made.
struct PendingRestore {
  std::uint64_t words_serial = 0;
  shell::ClipboardContents saved;
  std::uint64_t primary_serial = 0;    // the words on PRIMARY (0: PRIMARY was left alone)
  std::optional<std::string> primary;  // what PRIMARY held before them
  // A copy marked secret that was due back while a paste of ours was not fetched: it comes back
  // once none is.
  bool held_back = false;
};
std::mutex g_restore_mu;
std::optional<PendingRestore> g_restore;

std::mutex g_handler_mu;
std::function<void(const MissedPaste&)> g_missed;

bool any_unfetched();

// What to put back after a paste of words (`shift_insert`: PRIMARY as well): an earlier
// paste's saved clipboard while its words are still ours, else what the clipboard holds now.
PendingRestore take_or_save_clipboard(bool shift_insert) {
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
    next.saved = shell::read_clipboard(kReadLimit, shell::Selection::Clipboard,
                                       shell::Read::Everything);
    if (!next.saved.missing.empty())
      util::log("[dictation] the user's copy will come back without {}: its application did not "
                "give them in time",
                fmt::join(next.saved.missing, ", "));
  }
  // PRIMARY saved earlier counts while the earlier words still stand there.
  if (next.primary_serial != 0 &&
      next.primary_serial != shell::current_clipboard_serial(shell::Selection::Primary)) {
    next.primary_serial = 0;
    next.primary.reset();
  }
  if (shift_insert && next.primary_serial == 0)
    next.primary = shell::read_clipboard(kReadLimit, shell::Selection::Primary).text;
  return next;
}

// Which saved clipboard to put back: the one saved before a paste (or one held back), one held
// back, or whatever still waits (the program is about to end).
struct Due {
  enum Kind { OfPaste, HeldBack, Any } kind = Any;
  std::uint64_t words_serial = 0;
};

// Puts a saved clipboard back on the GTK thread; nothing when a newer paste took it over. A
// selection something else took meanwhile is left alone. A copy marked secret stays away while a
// pasted text is not fetched yet: a window that reads its paste late (busy) reads whatever the
// clipboard holds then, where the words were meant to go.
void put_back(Due due) {
  std::optional<PendingRestore> pending;
  {
    std::lock_guard lock(g_restore_mu);
    if (!g_restore) return;
    if (due.kind == Due::HeldBack && !g_restore->held_back) return;
    if (due.kind == Due::OfPaste && g_restore->words_serial != due.words_serial &&
        !g_restore->held_back)
      return;
    if (g_restore->saved.secret && any_unfetched()) {
      if (!g_restore->held_back)
        util::log("[dictation] the user's copy is marked secret and a pasted text is not fetched "
                  "yet: the copy is not put back");
      g_restore->held_back = true;
      return;
    }
    pending = std::move(g_restore);
    g_restore.reset();
  }
  if (shell::current_clipboard_serial() == pending->words_serial)
    (void)shell::set_clipboard_contents(pending->saved);
  if (pending->primary_serial != 0 &&
      shell::current_clipboard_serial(shell::Selection::Primary) == pending->primary_serial) {
    if (pending->primary) {
      (void)shell::set_primary_text(*pending->primary);
    } else {
      (void)shell::clear_clipboard(shell::Selection::Primary);
    }
  }
}

// On the GTK thread, and waited for without any lock held, so that the GTK thread never waits
// for this one (a copy from a page there takes the same lock).
void put_back_on_main(Due due) {
  auto done = std::make_shared<std::promise<void>>();
  auto put = done->get_future();
  shell::run_on_main([due, done] {
    put_back(due);
    done->set_value();
  });
  (void)put.wait_for(kReadLimit * 2);
}

std::uint64_t ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

class PasteWatch {
 public:
  std::uint64_t serial = 0;
  std::optional<FrontWindow> window;
  Clock::time_point chord_at;
  std::uint64_t hold = 0;
  // Holds whose words were joined to this paste since (its window had not read it yet).
  std::vector<std::uint64_t> joined;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<PasteVerdict> verdict;
  bool caller_left = false;  // the typing job stopped waiting: the watch tells the user itself
  bool back = false;         // its clipboard came back, or never will
  bool arrived = false;      // judged not fetched, its words were fetched after all
  bool answered = false;     // its window answered the ping: the verdict follows shortly
  // Told once whether words judged not fetched arrived after all (true) or never will (false),
  // for each hold whose words it carries.
  std::vector<std::function<void(bool)>> then;

  // True while the window may still fetch the words, or they were fetched and the clipboard is
  // about to come back. Under `mu`.
  bool settling() const { return !verdict || (*verdict == PasteVerdict::Fetched && !back); }
};

namespace {

std::mutex g_watches_mu;
std::vector<std::shared_ptr<PasteWatch>> g_watches;
// What became of the latest pastes judged not fetched once their watch ended, by hold number:
// whether their words arrived after all.
std::vector<std::pair<std::uint64_t, bool>> g_fates;

// Watches the fetch of the words, pinging the window when they do not come at once.
PasteVerdict judge(PasteWatch& w) {
  shell::Fetch state = shell::wait_clipboard_fetched(w.serial, kPingAfter);
  std::unique_ptr<WindowPing> ping;
  bool pinged = false;
  Clock::time_point pinged_at;
  std::optional<Clock::time_point> pong;
  Clock::duration grace = kAfterPong;
  for (;;) {
    const auto now = Clock::now();
    if (state == shell::Fetch::Fetched) return PasteVerdict::Fetched;
    if (state == shell::Fetch::Unreachable) return PasteVerdict::Changed;
    if (now - w.chord_at >= kFetchCap) return PasteVerdict::Unanswered;
    if (!pinged && w.window) {
      ping = WindowPing::send(w.window->window);
      pinged = true;
      pinged_at = now;
    }
    if (ping && !pong && ping->answered()) {
      pong = now;
      grace = kAfterPong + 2 * (now - pinged_at);
      {
        std::lock_guard lock(w.mu);
        w.answered = true;
      }
      w.cv.notify_all();
    }
    // A read sent before the verdict may still wait in our own queue while the GTK thread is
    // busy: judge only once it has taken everything the server sent us.
    if (pong && now - *pong >= grace && now - w.chord_at >= kPageBusyFor &&
        shell::clipboard_caught_up(kCatchUp)) {
      state = shell::wait_clipboard_fetched(w.serial, std::chrono::milliseconds(0));
      if (state == shell::Fetch::Waiting) return PasteVerdict::NotFetched;
      continue;
    }
    state = shell::wait_clipboard_fetched(w.serial, kLookEvery);
  }
}

// The newest hold whose words this paste carries.
std::uint64_t newest_hold(PasteWatch& w) {
  std::lock_guard lock(w.mu);
  return w.joined.empty() ? w.hold : w.joined.back();
}

void tell(PasteWatch& w, PasteVerdict verdict, bool arrived) {
  std::function<void(const MissedPaste&)> handler;
  {
    std::lock_guard lock(g_handler_mu);
    handler = g_missed;
  }
  if (handler) handler(MissedPaste{w.window, verdict, arrived, newest_hold(w)});
}

std::mutex g_offered_mu;
std::uint64_t g_offered_serial = 0;
Clock::time_point g_offered_until;

void offer_until(std::uint64_t serial, Clock::time_point until) {
  {
    std::lock_guard lock(g_offered_mu);
    g_offered_serial = serial;
    g_offered_until = until;
  }
  shell::offer_clipboard_text(serial, until);
}

// Waits until the reads of the fetched paste `w` are over: a Chromium page voids a paste whose
// clipboard changes hands while it reads.
void wait_reads_over(const PasteWatch& w) {
  for (auto settle = shell::clipboard_reads_settle(w.serial); Clock::now() < settle;
       settle = shell::clipboard_reads_settle(w.serial))
    std::this_thread::sleep_until(std::min(settle, Clock::now() + kLookEvery));
}

// Whether a paste of ours is not fetched yet: not judged, or judged not fetched and not fetched
// after all since (words another client's copy took the place of are out of its reach).
bool any_unfetched() {
  std::lock_guard lock(g_watches_mu);
  return std::any_of(g_watches.begin(), g_watches.end(), [](const auto& w) {
    std::lock_guard inner(w->mu);
    return !w->arrived && w->verdict != PasteVerdict::Fetched &&
           w->verdict != PasteVerdict::Changed;
  });
}

bool held_back() {
  std::lock_guard lock(g_restore_mu);
  return g_restore && g_restore->held_back;
}

// Waits until the window of words judged not fetched fetches them after all (true), by `until`
// (none: until it can fetch them no more), and tells the user when it did.
bool fetched_after_all(PasteWatch& w, PasteVerdict verdict,
                       std::optional<Clock::time_point> until) {
  shell::Fetch state = shell::Fetch::Waiting;
  while (state == shell::Fetch::Waiting) {
    const auto left = until ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                  *until - Clock::now())
                            : std::chrono::milliseconds(60000);
    if (left.count() <= 0) break;
    state = shell::wait_clipboard_fetched(w.serial, left);
    if (until) break;
  }
  if (state != shell::Fetch::Fetched) return false;
  util::log("[dictation] the pasted words were fetched after all, {} ms after the paste",
            ms(Clock::now() - w.chord_at));
  {
    std::lock_guard lock(w.mu);
    w.arrived = true;
  }
  tell(w, verdict, true);
  return true;
}

// The body of the thread that follows a paste: the verdict, then the earlier clipboard back.
void watch(std::shared_ptr<PasteWatch> w) {
  pthread_setname_np(pthread_self(), "clipboard-back");
  const PasteVerdict verdict = judge(*w);
  // Judged: the words no longer go first to their application.
  shell::end_clipboard_wait(w->serial);
  const std::uint64_t waited = ms(Clock::now() - w->chord_at);
  switch (verdict) {
    case PasteVerdict::Fetched:
      util::log("[dictation] the pasted words were fetched within {} ms", waited);
      break;
    case PasteVerdict::NotFetched:
      util::log("[dictation] the window in front runs but did not fetch the pasted words within {} ms",
                waited);
      // Left for the user to paste until the earlier clipboard comes back.
      offer_until(w->serial, w->chord_at + kFetchCap);
      break;
    case PasteVerdict::Changed:
      util::log("[dictation] the clipboard changed before the pasted words were fetched");
      break;
    case PasteVerdict::Unanswered:
      util::log("[dictation] the pasted words were not fetched within {} ms", waited);
      break;
  }
  bool told = false;
  {
    std::lock_guard lock(w->mu);
    w->verdict = verdict;
    // The typing job, still waiting, reports a window that did not fetch as not typed itself;
    // every other miss is told from here.
    told = verdict != PasteVerdict::Fetched &&
           (w->caller_left || verdict != PasteVerdict::NotFetched);
  }
  w->cv.notify_all();
  if (told) tell(*w, verdict, false);

  bool arrived = false;
  if (verdict == PasteVerdict::Fetched) {
    std::this_thread::sleep_until(w->chord_at + kRestoreAfter);
  } else if (verdict == PasteVerdict::NotFetched) {
    // Still on the clipboard until the cap, in case its window fetches them after all.
    arrived = fetched_after_all(*w, verdict, w->chord_at + kFetchCap);
  }
  if (verdict == PasteVerdict::Fetched || arrived) wait_reads_over(*w);
  put_back_on_main(Due{Due::OfPaste, w->serial});
  // A copy held back for this paste's sake comes back once its window fetched it after all (or
  // can fetch it no more), however late.
  if (verdict != PasteVerdict::Fetched && !arrived && held_back()) {
    arrived = fetched_after_all(*w, verdict, std::nullopt);
    if (arrived) wait_reads_over(*w);
    put_back_on_main(Due{Due::HeldBack, 0});
  }
  // The words stay kept a while, for the late reads of a window that fetched them.
  std::vector<std::function<void(bool)>> then;
  {
    std::lock_guard lock(w->mu);
    w->back = true;
    then = std::move(w->then);
  }
  w->cv.notify_all();
  {
    std::lock_guard lock(g_watches_mu);
    std::erase(g_watches, w);
    if (verdict != PasteVerdict::Fetched) {
      std::vector<std::uint64_t> holds{w->hold};
      {
        std::lock_guard inner(w->mu);
        holds.insert(holds.end(), w->joined.begin(), w->joined.end());
      }
      for (std::uint64_t hold : holds) {
        if (g_fates.size() >= 8) g_fates.erase(g_fates.begin());
        g_fates.emplace_back(hold, arrived);
      }
    }
  }
  // A copy held back for another paste may come back now.
  if (held_back()) put_back_on_main(Due{Due::HeldBack, 0});
  if (verdict != PasteVerdict::Fetched)
    for (const auto& told : then) told(arrived);
}

}  // namespace

std::expected<std::shared_ptr<PasteWatch>, NotPasted> paste_words(
    const std::string& words, std::optional<FrontWindow> window, bool shift_insert,
    bool may_lose_copy) {
  // The user's paste key, pressed while words are on the clipboard and not due them, gets the
  // user's copy: it comes back before that read is served.
  static const bool users_keys = [] {
    shell::on_users_copy_due([] { put_back(Due{Due::Any, 0}); });
    return true;
  }();
  (void)users_keys;
  // The clipboard changes hands only once no read of an earlier paste can still be under way.
  shell::wait_clipboard_settled(kSettleLimit);
  PendingRestore restore = take_or_save_clipboard(shift_insert);
  if (restore.saved.unread) {
    if (!may_lose_copy)
      return std::unexpected(NotPasted{"the clipboard did not give the user's copy in time", true});
    util::log("[dictation] the clipboard did not give the user's copy in time: the words are "
              "pasted over it, and it could not be kept");
  }
  auto serial = shell::set_clipboard_text(words, true, shift_insert, window ? window->window : 0,
                                          window ? window->pid : 0);
  if (!serial) return std::unexpected(NotPasted{serial.error()});
  const auto fail = [&](std::string text) {
    shell::forget_clipboard_text(*serial);
    return std::unexpected(NotPasted{std::move(text)});
  };
  restore.words_serial = *serial;
  if (shift_insert) restore.primary_serial = *serial;
  // The paste chord comes 40 ms after the words went on the clipboard; the synthesiser opens
  // within that time rather than after it.
  const auto chord_at = Clock::now() + kBeforeChord;
  auto keys = Keystrokes::open(watcher_keycode());
  if (!keys) return fail(keys.error());
  const unsigned long held = shift_insert ? XK_Shift_L : XK_Control_L;
  const unsigned long key = shift_insert ? XK_Insert : XK_v;
  // Looked up before the chord's time: the layout is read from the server.
  const int keycode = keys->keycode_of(key);
  std::this_thread::sleep_until(chord_at);
  // The reads this key causes are this paste's, not the user's.
  shell::expect_paste_key(*serial, keycode);
  if (auto r = keys->press(held); !r) return fail(r.error());
  if (auto r = keys->click(key); !r) return fail(r.error());
  if (auto r = keys->release(held); !r) return fail(r.error());
  {
    std::lock_guard lock(g_restore_mu);
    g_restore = std::move(restore);
  }
  auto w = std::make_shared<PasteWatch>();
  w->serial = *serial;
  w->window = window;
  w->chord_at = Clock::now();
  w->hold = HOLD_COUNTER.load();
  {
    std::lock_guard lock(g_watches_mu);
    g_watches.push_back(w);
  }
  std::thread(watch, w).detach();
  return w;
}

std::optional<PasteVerdict> await_verdict(PasteWatch& w, std::chrono::milliseconds limit) {
  std::unique_lock lock(w.mu);
  // A window that answered the ping is judged within moments, however loaded the machine: its
  // verdict is waited for; only a window that does not answer is left to the watch.
  w.cv.wait_for(lock, limit, [&] { return w.verdict.has_value(); });
  if (!w.verdict && w.answered) w.cv.wait(lock, [&] { return w.verdict.has_value(); });
  if (w.verdict == PasteVerdict::Fetched || w.verdict == PasteVerdict::NotFetched) return w.verdict;
  w.caller_left = true;
  return std::nullopt;
}

std::shared_ptr<PasteWatch> join_earlier_paste(std::uint64_t window, const std::string& words) {
  std::shared_ptr<PasteWatch> newest;
  {
    std::lock_guard lock(g_watches_mu);
    for (const auto& w : g_watches)
      if (w->window && w->window->window == window) newest = w;
  }
  if (!newest || !shell::join_clipboard_text(newest->serial, words)) return nullptr;
  {
    std::lock_guard lock(newest->mu);
    newest->joined.push_back(HOLD_COUNTER.load());
  }
  util::log("[dictation] the page has not read the earlier paste into the same window yet: these "
            "words are joined to it");
  return newest;
}

EarlierPaste wait_earlier_pastes(std::uint64_t window, std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<PasteWatch>> earlier;
  {
    std::lock_guard lock(g_watches_mu);
    for (const auto& w : g_watches)
      if (w->window && w->window->window == window) earlier.push_back(w);
  }
  const auto from = Clock::now();
  bool waited = false;
  bool settled = true;
  for (const auto& w : earlier) {
    std::unique_lock lock(w->mu);
    if (w->verdict) continue;
    if (!waited)
      util::log("[dictation] an earlier paste into the same window is not fetched yet: waiting up "
                "to {} ms",
                limit.count());
    waited = true;
    settled = w->cv.wait_until(lock, from + limit, [&] { return w->verdict.has_value(); }) && settled;
  }
  if (!waited) return EarlierPaste::None;
  if (settled) {
    util::log("[dictation] waited {} ms for an earlier paste into the same window",
              ms(Clock::now() - from));
    return EarlierPaste::Settled;
  }
  util::log("[dictation] an earlier paste into the same window is still not fetched after {} ms: "
            "these words are pasted behind it",
            ms(Clock::now() - from));
  return EarlierPaste::StillWaiting;
}

const char* verdict_text(PasteVerdict verdict) {
  switch (verdict) {
    case PasteVerdict::Fetched:
      return "fetched";
    case PasteVerdict::NotFetched:
      return "the window in front did not fetch the pasted words";
    case PasteVerdict::Changed:
      return "the clipboard changed before the pasted words were fetched";
    case PasteVerdict::Unanswered:
      return "the pasted words were not fetched";
  }
  return "";
}

void set_missed_paste_handler(std::function<void(const MissedPaste&)> handler) {
  std::lock_guard lock(g_handler_mu);
  g_missed = std::move(handler);
}

bool pastes_settling() {
  std::lock_guard lock(g_watches_mu);
  return std::any_of(g_watches.begin(), g_watches.end(), [](const auto& w) {
    std::lock_guard inner(w->mu);
    return w->settling();
  });
}

bool paste_unfetched() {
  return any_unfetched();
}

PasteFate paste_fate(std::uint64_t hold, std::function<void(bool arrived)> then) {
  std::shared_ptr<PasteWatch> newest;
  {
    std::lock_guard lock(g_watches_mu);
    for (const auto& w : g_watches) {
      std::lock_guard inner(w->mu);
      if (w->hold == hold || std::find(w->joined.begin(), w->joined.end(), hold) != w->joined.end())
        newest = w;
    }
    if (!newest) {
      // Its watch may have ended already.
      for (auto it = g_fates.rbegin(); it != g_fates.rend(); ++it)
        if (it->first == hold) return it->second ? PasteFate::Arrived : PasteFate::Missed;
      return PasteFate::Missed;
    }
  }
  std::lock_guard lock(newest->mu);
  if (newest->arrived) return PasteFate::Arrived;
  if (newest->back || newest->verdict == PasteVerdict::Fetched) return PasteFate::Missed;
  newest->then.push_back(std::move(then));
  return PasteFate::Open;
}

void offer_words(std::uint64_t serial) {
  offer_until(serial, Clock::now() + kFetchCap);
}

bool words_offered() {
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(g_offered_mu);
    if (Clock::now() >= g_offered_until) return false;
    serial = g_offered_serial;
  }
  return serial != 0 && shell::current_clipboard_serial() == serial;
}

void put_back_clipboard_now() {
  {
    std::lock_guard lock(g_restore_mu);
    if (!g_restore) return;
  }
  put_back_on_main(Due{Due::Any, 0});
}

void drop_pending_restore() {
  std::lock_guard lock(g_restore_mu);
  g_restore.reset();
}

}  // namespace tolvi::dictation
