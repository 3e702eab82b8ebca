#include "dictation/keystrokes.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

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
  unsigned locked_ = 0;
};

std::string key_name(unsigned long keysym) {
  const char* name = XKeysymToString(keysym);
  return name ? name : fmt::format("0x{:x}", keysym);
}

void borrow(Display* d, KeyCode code, KeySym keysym) {
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, code, 2, syms, 1);
}

void give_back(Display* d, KeyCode code) {
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(d, code, 1, &none, 1);
}

}  // namespace

struct Keystrokes::Connection {
  Display* display = nullptr;
  std::uint8_t reserved = 0;
  std::vector<KeyCode> held;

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

std::expected<void, std::string> Keystrokes::type_text(std::string_view text,
                                                       std::chrono::milliseconds settle) {
  Display* d = c_->display;
  const std::u32string chars = code_points(text);
  Layout layout(d);
  if (!layout.loaded()) return std::unexpected("the keyboard layout could not be read");
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  std::map<KeySym, std::optional<KeyChoice>> found;
  auto on_layout = [&](KeySym ks) -> const std::optional<KeyChoice>& {
    auto it = found.find(ks);
    if (it == found.end()) it = found.emplace(ks, layout.find(ks)).first;
    return it->second;
  };
  const std::vector<KeyCode> spare = layout.spare(c_->reserved);
  std::vector<KeyCode> borrowed;

  auto finish = [&](std::expected<void, std::string> result) {
    for (KeyCode code : borrowed) give_back(d, code);
    XSync(d, False);
    return result;
  };

  // Runs of the text, each with the spare keycodes it borrows for characters off the layout;
  // a new run starts when the spare keycodes are used up.
  std::size_t i = 0;
  while (i < chars.size()) {
    std::map<KeySym, KeyCode> lent;
    std::size_t end = i;
    for (; end < chars.size(); ++end) {
      const KeySym ks = keysym_for(chars[end]);
      if (on_layout(ks) || lent.contains(ks)) continue;
      if (lent.size() == spare.size()) break;
      lent.emplace(ks, spare[lent.size()]);
    }
    if (end == i)
      return finish(std::unexpected(
          fmt::format("no spare key to type U+{:04X}", static_cast<std::uint32_t>(chars[i]))));
    for (auto& [ks, code] : lent) {
      borrow(d, code, ks);
      if (std::find(borrowed.begin(), borrowed.end(), code) == borrowed.end())
        borrowed.push_back(code);
    }
    for (std::size_t k = i; k < end; ++k) {
      const KeySym ks = keysym_for(chars[k]);
      KeyChoice key;
      if (auto& direct = on_layout(ks)) {
        key = *direct;
      } else {
        key = KeyChoice{lent.at(ks), false};
      }
      if (key.shift && (!shift || !c_->send(shift, true)))
        return finish(std::unexpected("the Shift key could not be pressed"));
      if (!c_->send(key.code, true) || !c_->send(key.code, false))
        return finish(std::unexpected("a key could not be sent"));
      if (key.shift && !c_->send(shift, false))
        return finish(std::unexpected("the Shift key could not be released"));
    }
    XSync(d, False);
    if (!lent.empty()) std::this_thread::sleep_for(settle);
    i = end;
  }
  return finish({});
}

std::expected<void, std::string> Keystrokes::press(unsigned long keysym) {
  const KeyCode code = XKeysymToKeycode(c_->display, keysym);
  if (!code) return std::unexpected(fmt::format("no key for {}", key_name(keysym)));
  if (!c_->send(code, true)) return std::unexpected("a key could not be pressed");
  XSync(c_->display, False);
  return {};
}

std::expected<void, std::string> Keystrokes::release(unsigned long keysym) {
  const KeyCode code = XKeysymToKeycode(c_->display, keysym);
  if (!code) return std::unexpected(fmt::format("no key for {}", key_name(keysym)));
  if (!c_->send(code, false)) return std::unexpected("a key could not be released");
  XSync(c_->display, False);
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
