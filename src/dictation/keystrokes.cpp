#include "dictation/keystrokes.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "rt/clock.h"
#include "util/unicode.h"

namespace tolvi::dictation {
namespace {

struct KeyChoice {
  KeyCode code = 0;
  bool shift = false;
};

// The current layout as the server reads keys now: its group and locked modifiers (Caps Lock
// changes which level a letter's key gives).
class Layout {
 public:
  explicit Layout(Display* d)
      : xkb_(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
      group_ = state.group;
      locked_group_ = state.locked_group;
      locked_ = state.locked_mods;
    }
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  ~Layout() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  }
  bool loaded() const { return xkb_ != nullptr; }

  // A key that gives `keysym` without Shift, else with Shift.
  std::optional<KeyChoice> find(KeySym keysym) const {
    for (bool shift : {false, true}) {
      const unsigned mods = locked_ | (shift ? ShiftMask : 0);
      for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
        unsigned consumed = 0;
        KeySym got = NoSymbol;
        if (XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(kc), XkbBuildCoreState(mods, group_),
                                &consumed, &got) &&
            got == keysym)
          return KeyChoice{static_cast<KeyCode>(kc), shift};
      }
    }
    return std::nullopt;
  }

  // A key that gives `keysym` in `group` with no modifier held or locked.
  std::optional<KeyCode> plain(KeySym keysym, unsigned group) const {
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      unsigned consumed = 0;
      KeySym got = NoSymbol;
      if (XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(kc), XkbBuildCoreState(0, group),
                              &consumed, &got) &&
          got == keysym)
        return static_cast<KeyCode>(kc);
    }
    return std::nullopt;
  }

  // How many groups the keyboard's keys have at most.
  unsigned groups() const {
    unsigned most = 1;
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc)
      most = std::max<unsigned>(most, XkbKeyNumGroups(xkb_, kc));
    return most;
  }

  unsigned group() const { return group_; }
  unsigned locked_group() const { return locked_group_; }

  // The symbols of keycode `kc` (first group), as listed.
  std::vector<KeySym> symbols(KeyCode kc) const {
    const KeySym* syms = XkbKeySymsPtr(xkb_, kc);
    return std::vector<KeySym>(syms, syms + XkbKeyNumSyms(xkb_, kc));
  }

  // Keycodes without any symbol, highest first, leaving out `reserved`.
  std::vector<KeyCode> spare(std::uint8_t reserved) const {
    std::vector<KeyCode> out;
    for (int kc = xkb_->max_key_code; kc >= std::max<int>(xkb_->min_key_code, 8); --kc) {
      if (kc == reserved) continue;
      const KeySym* syms = XkbKeySymsPtr(xkb_, kc);
      const int count = XkbKeyNumSyms(xkb_, kc);
      if (std::all_of(syms, syms + count, [](KeySym s) { return s == NoSymbol; }))
        out.push_back(static_cast<KeyCode>(kc));
    }
    return out;
  }

 private:
  XkbDescPtr xkb_ = nullptr;
  unsigned group_ = 0;
  unsigned locked_group_ = 0;
  unsigned locked_ = 0;
};

std::string key_name(unsigned long keysym) {
  const char* name = XKeysymToString(keysym);
  return name ? name : fmt::format("0x{:x}", keysym);
}

// Spare keycodes this process has mapped to symbols, with what it mapped them to and when a key
// was last sent through them.
struct Lent {
  std::array<KeySym, 2> syms{};
  rt::MonoClock::time_point used{};
};
struct LentKeys {
  std::mutex mutex;
  std::map<KeyCode, Lent> codes;
  std::uint64_t generation = 0;
};

LentKeys& lent_keys() {
  static auto* lent = new LentKeys;  // never destroyed: a give-back may run at exit
  return *lent;
}

// Maps consecutive keycodes in one request each: two symbols per keycode, the second with Shift.
void borrow(Display* d, const std::map<KeyCode, std::array<KeySym, 2>>& codes) {
  for (auto it = codes.begin(); it != codes.end();) {
    auto end = std::next(it);
    while (end != codes.end() && end->first == std::prev(end)->first + 1) ++end;
    std::vector<KeySym> syms;
    for (auto k = it; k != end; ++k) syms.insert(syms.end(), k->second.begin(), k->second.end());
    XChangeKeyboardMapping(d, it->first, 2, syms.data(), static_cast<int>(std::distance(it, end)));
    it = end;
  }
}

// Gives a keycode back (no symbol), unless something else has mapped it since.
void give_back(Display* d, KeyCode code, const std::array<KeySym, 2>& ours) {
  int per = 0;
  KeySym* now = XGetKeyboardMapping(d, code, 1, &per);
  const bool still_ours = now && per >= 1 && now[0] == ours[0];
  if (now) XFree(now);
  if (!still_ours) return;
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(d, code, 1, &none, 1);
}

// Gives every lent keycode back once none has been used for kKeysQuiet, unless a typing came
// meanwhile (it starts a wait of its own).
void give_back_later(std::uint64_t generation) {
  std::thread([generation] {
    pthread_setname_np(pthread_self(), "keys-give-back");
    rt::sleep_for(kKeysQuiet);
    LentKeys& lent = lent_keys();
    std::lock_guard lock(lent.mutex);
    if (lent.generation != generation || lent.codes.empty()) return;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    for (const auto& [code, l] : lent.codes) give_back(d, code, l.syms);
    XSync(d, False);
    XCloseDisplay(d);
    lent.codes.clear();
  }).detach();
}

}  // namespace

// A chord's key, and the group locked while it is sent (none: the one in use).
struct Keystrokes::ChordKey {
  KeyCode code = 0;
  std::optional<unsigned> group;
};

struct Keystrokes::Connection {
  Display* display = nullptr;
  std::uint8_t reserved = 0;
  std::vector<KeyCode> held;
  std::map<KeySym, ChordKey> chord_keys;  // as chosen for each symbol
  unsigned locked_group = 0;              // locked again after a key sent in another group

  ~Connection() {
    if (!display) return;
    for (KeyCode code : held) XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
  }

  bool send(KeyCode code, bool down) {
    if (!XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime)) return false;
    if (down) {
      held.push_back(code);
    } else {
      std::erase(held, code);
    }
    return true;
  }

  bool send(const ChordKey& key, bool down) {
    if (key.group) XkbLockGroup(display, XkbUseCoreKbd, *key.group);
    const bool sent = send(key.code, down);
    if (key.group) XkbLockGroup(display, XkbUseCoreKbd, locked_group);
    return sent;
  }
};

Keystrokes::Keystrokes(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
Keystrokes::Keystrokes(Keystrokes&&) noexcept = default;
Keystrokes& Keystrokes::operator=(Keystrokes&&) noexcept = default;
Keystrokes::~Keystrokes() = default;

std::expected<Keystrokes, std::string> Keystrokes::open(std::uint8_t reserved_keycode) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::unexpected("the X display could not be opened");
  auto c = std::make_unique<Connection>();
  c->display = d;
  c->reserved = reserved_keycode;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor))
    return std::unexpected("the X server cannot synthesise keys (no XTEST)");
  return Keystrokes(std::move(c));
}

std::expected<void, NotTyped> Keystrokes::type_text(std::string_view text) {
  const auto fail = [](std::string why) {
    return std::unexpected(NotTyped{std::move(why), false});
  };
  Display* d = c_->display;
  const std::u32string chars = code_points(text);
  LentKeys& lent = lent_keys();
  std::lock_guard lent_lock(lent.mutex);
  const std::uint64_t generation = ++lent.generation;
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  // Whatever happens, the lent keycodes go back once no typing follows for a while.
  struct GiveBackLater {
    std::uint64_t generation;
    ~GiveBackLater() { give_back_later(generation); }
  } later{generation};

  Layout layout(d);
  if (!layout.loaded()) return fail("the keyboard layout could not be read");
  // Lent keycodes something else has mapped since are no longer ours.
  std::erase_if(lent.codes, [&](const auto& entry) {
    const std::vector<KeySym> now = layout.symbols(entry.first);
    return now.empty() || now[0] != entry.second.syms[0];
  });

  // Every symbol the text needs: on the layout (a lent keycode that gives one already counts),
  // or wanted on a keycode of its own.
  std::set<KeyCode> used;
  std::vector<KeySym> wanted;
  for (char32_t cp : chars) {
    const KeySym ks = keysym_for(cp);
    if (std::find(wanted.begin(), wanted.end(), ks) != wanted.end()) continue;
    if (std::optional<KeyChoice> on = layout.find(ks)) {
      used.insert(on->code);
    } else {
      wanted.push_back(ks);
    }
  }

  // Keycodes to map them to: spare ones never lent first, then lent ones unused for kKeysQuiet,
  // the longest unused first. None is mapped anew while a client may still read a key sent
  // through it; a text that needs more goes another way.
  const auto now = rt::mono_now();
  std::vector<KeyCode> free;
  for (KeyCode code : layout.spare(c_->reserved))
    if (!lent.codes.contains(code)) free.push_back(code);
  std::vector<std::pair<rt::MonoClock::time_point, KeyCode>> quiet;
  for (const auto& [code, l] : lent.codes)
    if (code != c_->reserved && !used.contains(code) && now - l.used >= kKeysQuiet)
      quiet.emplace_back(l.used, code);
  std::sort(quiet.begin(), quiet.end());
  for (const auto& q : quiet) free.push_back(q.second);
  const std::size_t codes_needed = (wanted.size() + 1) / 2;
  if (free.size() < codes_needed)
    return std::unexpected(NotTyped{fmt::format("{} characters off the keymap, keys free for {}",
                                                wanted.size(), 2 * free.size()),
                                    true});

  if (!wanted.empty()) {
    std::map<KeyCode, std::array<KeySym, 2>> mapping;
    for (std::size_t w = 0, k = 0; w < wanted.size(); ++k) {
      const KeySym first = wanted[w++];
      const KeySym second = w < wanted.size() ? wanted[w++] : first;
      mapping[free[k]] = {first, second};
    }
    borrow(d, mapping);
    for (const auto& [code, syms] : mapping) {
      lent.codes[code] = Lent{syms, now};
      used.insert(code);
    }
  }
  for (KeyCode code : used)
    if (auto it = lent.codes.find(code); it != lent.codes.end()) it->second.used = now;

  // Read back as the server now has it (a round trip after the change): which key and level
  // gives each symbol, Caps Lock and the key types the server chose included.
  Layout mapped(d);
  if (!mapped.loaded()) return fail("the keyboard layout could not be read");
  std::map<KeySym, KeyChoice> keys;
  for (char32_t cp : chars) {
    const KeySym ks = keysym_for(cp);
    if (keys.contains(ks)) continue;
    std::optional<KeyChoice> key = mapped.find(ks);
    if (!key) return fail(fmt::format("no key for {}", key_name(ks)));
    keys.emplace(ks, *key);
  }
  for (char32_t cp : chars) {
    const KeyChoice key = keys.at(keysym_for(cp));
    if (key.shift && (!shift || !c_->send(shift, true)))
      return fail("the Shift key could not be pressed");
    if (!c_->send(key.code, true) || !c_->send(key.code, false))
      return fail("a key could not be sent");
    if (key.shift && !c_->send(shift, false)) return fail("the Shift key could not be released");
  }
  XSync(d, False);
  return {};
}

// A chord's key: one that gives its symbol in the group in use, as on a Latin layout. Where that
// group has none (a Russian or Greek layout listed first), the key of the group that has it (the V
// key, v in the Latin group), with that group locked while it is sent and the one locked before
// right after: the key's event carries its group, so every client reads v, also one that reads it
// late. Sent in the group in use, the V key reads as м: Chromium's browser does not read the
// clipboard at it (only its page does), and Firefox reads it as v only while no key gives "a" in
// that group, which a keycode lent for typing does.
std::optional<Keystrokes::ChordKey> Keystrokes::chord_key(unsigned long keysym) {
  if (auto it = c_->chord_keys.find(keysym); it != c_->chord_keys.end()) return it->second;
  Display* d = c_->display;
  std::optional<ChordKey> key;
  Layout layout(d);
  if (layout.loaded()) {
    if (auto code = layout.plain(keysym, layout.group())) key = ChordKey{*code, std::nullopt};
    for (unsigned group = 0; !key && group < layout.groups(); ++group) {
      const auto code = group != layout.group() ? layout.plain(keysym, group) : std::nullopt;
      if (code) key = ChordKey{*code, group};
    }
    c_->locked_group = layout.locked_group();
  }
  if (!key) {
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (code) key = ChordKey{code, std::nullopt};
  }
  if (key) c_->chord_keys.emplace(keysym, *key);
  return key;
}

int Keystrokes::keycode_of(unsigned long keysym) {
  const std::optional<ChordKey> key = chord_key(keysym);
  return key ? key->code : 0;
}

std::expected<void, std::string> Keystrokes::press(unsigned long keysym) {
  const std::optional<ChordKey> key = chord_key(keysym);
  if (!key) return std::unexpected(fmt::format("no key for {}", key_name(keysym)));
  if (!c_->send(*key, true)) return std::unexpected("a key could not be pressed");
  XFlush(c_->display);
  return {};
}

std::expected<void, std::string> Keystrokes::release(unsigned long keysym) {
  const std::optional<ChordKey> key = chord_key(keysym);
  if (!key) return std::unexpected(fmt::format("no key for {}", key_name(keysym)));
  if (!c_->send(*key, false)) return std::unexpected("a key could not be released");
  XFlush(c_->display);
  return {};
}

std::expected<void, std::string> Keystrokes::click(unsigned long keysym) {
  if (auto pressed = press(keysym); !pressed) return pressed;
  return release(keysym);
}

unsigned long keysym_for(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000UL + cp;
}

std::u32string code_points(std::string_view text) {
  const std::string clean = util::utf8_lossy(text);
  std::u32string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size();) {
    const auto b = static_cast<unsigned char>(clean[i]);
    const int extra = b < 0x80 ? 0 : b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1f) : extra == 2 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < clean.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(clean[i + static_cast<std::size_t>(k)]) & 0x3f);
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

}  // namespace tolvi::dictation
