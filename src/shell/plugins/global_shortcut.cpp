#include "shell/plugins/global_shortcut.h"

#include "util/log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tolvi::shell::plugins {

namespace {

constexpr std::uint32_t kModifierBits = 0xff;

// Grabs whose key is down now, over every instance.
std::atomic<int> g_keys_down{0};

ShortcutError error(ShortcutError::Kind kind, std::string message) {
  return ShortcutError{kind, std::move(message)};
}

std::string describe(const Accelerator& accelerator) {
  std::string text;
  if (accelerator.modifiers & kControlMask) text += "Ctrl+";
  if (accelerator.modifiers & kAltMask) text += "Alt+";
  if (accelerator.modifiers & kShiftMask) text += "Shift+";
  if (accelerator.modifiers & kSuperMask) text += "Super+";
  return text + accelerator.key;
}

}  // namespace

class GlobalShortcuts::Impl {
 public:
  Impl(Display* display, int wake_fd) : display_(display), wake_fd_(wake_fd) {
    connection_ = XGetXCBConnection(display_);
    root_ = DefaultRootWindow(display_);
    Bool supported = False;
    // A held key then reports one press and one release instead of a stream of pairs.
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    numlock_mask_ = find_numlock_mask();
    thread_ = std::thread([this] { loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    close(wake_fd_);
  }

  // Runs `work` on the shortcut thread and gives its result (inline when already there).
  template <typename R>
  std::expected<R, ShortcutError> call(std::function<R()> work) {
    if (std::this_thread::get_id() == thread_.get_id()) return work();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || stopped_) {
        return std::unexpected(error(ShortcutError::Kind::Stopped, "global shortcuts are stopped"));
      }
      requests_.push_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    wake();
    return future.get();
  }

  std::expected<void, ShortcutError> grab(const Accelerator& accelerator, ShortcutHandler handler) {
    const KeySym symbol = XStringToKeysym(accelerator.key.c_str());
    if (symbol == NoSymbol) {
      return std::unexpected(error(ShortcutError::Kind::UnknownKey,
                                   fmt::format("{} is not a key name", accelerator.key)));
    }
    const KeyCode keycode = XKeysymToKeycode(display_, symbol);
    if (keycode == 0) {
      return std::unexpected(
          error(ShortcutError::Kind::UnknownKey,
                fmt::format("no key of this keyboard gives {}", accelerator.key)));
    }
    const std::uint32_t modifiers = grab_modifiers(accelerator);
    for (const auto& existing : grabs_) {
      if (existing.keycode == keycode && existing.modifiers == modifiers) {
        return std::unexpected(
            error(ShortcutError::Kind::AlreadyRegistered,
                  fmt::format("{} is registered already", describe(accelerator))));
      }
    }
    if (!grab_keys(keycode, modifiers)) {
      return std::unexpected(
          error(ShortcutError::Kind::Taken,
                fmt::format("{} is taken by another application", describe(accelerator))));
    }
    grabs_.push_back(Grab{accelerator, keycode, modifiers,
                          std::make_shared<ShortcutHandler>(std::move(handler)), false});
    return {};
  }

  // The keyboard's mapping changed (another layout, a remapped key): a chord's key may sit on
  // another keycode now, and NumLock on another modifier. Every grab moves to where its key is.
  // A grab whose key stays where it was is left alone: a change comes whenever another device's
  // keyboard takes over (a second keyboard, or XTEST, which typing uses), and a chord pressed
  // right then must neither slip past a grab being renewed nor lose its press.
  void follow_mapping_change(XMappingEvent& event) {
    XRefreshKeyboardMapping(&event);
    if (event.request != MappingKeyboard && event.request != MappingModifier) return;
    const std::uint32_t numlock = find_numlock_mask();
    const bool locks_moved = numlock != numlock_mask_;
    if (locks_moved) {
      for (const auto& grab : grabs_) {
        if (grab.keycode != 0) ungrab_keys(grab.keycode, grab.modifiers);
      }
      numlock_mask_ = numlock;
    }
    for (auto& grab : grabs_) {
      const KeyCode keycode =
          XKeysymToKeycode(display_, XStringToKeysym(grab.accelerator.key.c_str()));
      if (!locks_moved && keycode == grab.keycode) continue;
      if (!locks_moved && grab.keycode != 0) ungrab_keys(grab.keycode, grab.modifiers);
      set_pressed(grab, false);
      grab.modifiers = grab_modifiers(grab.accelerator);
      grab.keycode = keycode;
      if (grab.keycode == 0) {
        util::log("[shell] no key of the new keyboard layout gives {}: {} waits for one",
                  grab.accelerator.key, describe(grab.accelerator));
      } else if (!grab_keys(grab.keycode, grab.modifiers)) {
        util::log("[shell] {} is taken by another application on the new keyboard layout",
                  describe(grab.accelerator));
        grab.keycode = 0;
      }
    }
  }

  std::expected<void, ShortcutError> ungrab(const Accelerator& accelerator) {
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->accelerator == accelerator) {
        if (it->keycode != 0) ungrab_keys(it->keycode, it->modifiers);
        set_pressed(*it, false);
        grabs_.erase(it);
        return {};
      }
    }
    return std::unexpected(error(ShortcutError::Kind::NotRegistered,
                                 fmt::format("{} is not registered", describe(accelerator))));
  }

  bool ungrab_all() {
    for (auto& grab : grabs_) {
      if (grab.keycode != 0) ungrab_keys(grab.keycode, grab.modifiers);
      set_pressed(grab, false);
    }
    grabs_.clear();
    return true;
  }

  bool has(const Accelerator& accelerator) const {
    for (const auto& grab : grabs_) {
      if (grab.accelerator == accelerator) return true;
    }
    return false;
  }

 private:
  struct Grab {
    Accelerator accelerator;
    KeyCode keycode;  // 0: no key of the current layout gives it (nothing grabbed)
    std::uint32_t modifiers;
    std::shared_ptr<ShortcutHandler> handler;
    bool pressed;
  };

  static void set_pressed(Grab& grab, bool pressed) {
    if (grab.pressed == pressed) return;
    grab.pressed = pressed;
    g_keys_down.fetch_add(pressed ? 1 : -1);
  }

  std::uint32_t find_numlock_mask() {
    std::uint32_t mask = 0;
    const KeyCode numlock = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (map == nullptr) return 0;
    for (int modifier = 0; modifier < 8 && numlock != 0; ++modifier) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        if (map->modifiermap[modifier * map->max_keypermod + i] == numlock) mask = 1u << modifier;
      }
    }
    XFreeModifiermap(map);
    return mask;
  }

  std::uint32_t grab_modifiers(const Accelerator& accelerator) const {
    return accelerator.modifiers & kModifierBits & ~(LockMask | numlock_mask_);
  }

  // Grabs the chord with every combination of the lock keys; false (and nothing grabbed) when
  // another client holds one of them.
  bool grab_keys(KeyCode keycode, std::uint32_t modifiers) {
    std::vector<xcb_void_cookie_t> cookies;
    for (const std::uint32_t variant : lock_variants()) {
      cookies.push_back(xcb_grab_key_checked(connection_, 1, root_,
                                             static_cast<std::uint16_t>(modifiers | variant),
                                             keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    for (const auto cookie : cookies) {
      if (xcb_generic_error_t* failure = xcb_request_check(connection_, cookie)) {
        refused = true;
        std::free(failure);
      }
    }
    if (refused) ungrab_keys(keycode, modifiers);
    return !refused;
  }

  std::vector<std::uint32_t> lock_variants() const {
    if (numlock_mask_ == 0) return {0, LockMask};
    return {0, LockMask, numlock_mask_, LockMask | numlock_mask_};
  }

  // Returns once the server has let the keys go, so that another client may grab them next.
  void ungrab_keys(KeyCode keycode, std::uint32_t modifiers) {
    std::vector<xcb_void_cookie_t> cookies;
    for (const std::uint32_t variant : lock_variants()) {
      cookies.push_back(xcb_ungrab_key_checked(connection_, keycode, root_,
                                               static_cast<std::uint16_t>(modifiers | variant)));
    }
    for (const auto cookie : cookies) std::free(xcb_request_check(connection_, cookie));
  }

  void wake() {
    const std::uint64_t one = 1;
    ssize_t written;
    do {
      written = write(wake_fd_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
  }

  void deliver(const Grab& grab, ShortcutState state) {
    const auto handler = grab.handler;
    const Accelerator accelerator = grab.accelerator;
    try {
      if (*handler) (*handler)(accelerator, state);
    } catch (const std::exception& e) {
      util::log("[shell] a shortcut handler failed: {}", e.what());
    } catch (...) {
      util::log("[shell] a shortcut handler failed");
    }
  }

  void handle(XEvent& event) {
    if (event.type == MappingNotify) {
      follow_mapping_change(event.xmapping);
      return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
    if (keycode == 0) return;
    if (event.type == KeyPress) {
      const std::uint32_t state = event.xkey.state & kModifierBits & ~(LockMask | numlock_mask_);
      for (auto& grab : grabs_) {
        if (grab.keycode != keycode || grab.modifiers != state) continue;
        if (grab.pressed) return;  // auto-repeat
        set_pressed(grab, true);
        deliver(grab, ShortcutState::Pressed);
        return;
      }
      return;
    }
    // A release matches the pressed chord on that key, whatever the modifiers are by now.
    for (auto& grab : grabs_) {
      if (grab.keycode != keycode || !grab.pressed) continue;
      set_pressed(grab, false);
      deliver(grab, ShortcutState::Released);
      return;
    }
  }

  void loop() {
    while (true) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        work.swap(requests_);
        if (stopping_ && work.empty()) break;
      }
      for (auto& item : work) item();
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof count);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        util::log("[shell] the X connection of the global shortcuts was lost");
        break;
      }
    }
    std::deque<std::function<void()>> late;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      late.swap(requests_);
    }
    // Callers waiting on requests that came in while stopping still get their answer.
    for (auto& item : late) item();
    ungrab_all();
    XCloseDisplay(display_);
  }

  Display* display_;
  xcb_connection_t* connection_ = nullptr;
  Window root_ = 0;
  std::uint32_t numlock_mask_ = 0;
  int wake_fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> requests_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<Grab> grabs_;  // touched only on the shortcut thread
};

bool grabbed_key_down() {
  return g_keys_down.load() > 0;
}

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalShortcuts::~GlobalShortcuts() = default;

std::expected<std::unique_ptr<GlobalShortcuts>, ShortcutError> GlobalShortcuts::start(
    const char* display) {
  const char* name = display != nullptr ? display : std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return std::unexpected(
        error(ShortcutError::Kind::NoDisplay, "there is no X display (DISPLAY is not set)"));
  }
  Display* connection = XOpenDisplay(name);
  if (connection == nullptr) {
    return std::unexpected(error(ShortcutError::Kind::NoDisplay,
                                 fmt::format("the X display {} cannot be opened", name)));
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    XCloseDisplay(connection);
    return std::unexpected(
        error(ShortcutError::Kind::Stopped, "the shortcut thread cannot be woken"));
  }
  return std::unique_ptr<GlobalShortcuts>(
      new GlobalShortcuts(std::make_unique<Impl>(connection, wake_fd)));
}

std::expected<void, ShortcutError> GlobalShortcuts::register_shortcut(
    const Accelerator& accelerator, ShortcutHandler handler) {
  using Result = std::expected<void, ShortcutError>;
  auto result = impl_->call<Result>([&] { return impl_->grab(accelerator, std::move(handler)); });
  if (!result) return std::unexpected(result.error());
  return *result;
}

std::expected<void, ShortcutError> GlobalShortcuts::unregister(const Accelerator& accelerator) {
  using Result = std::expected<void, ShortcutError>;
  auto result = impl_->call<Result>([&] { return impl_->ungrab(accelerator); });
  if (!result) return std::unexpected(result.error());
  return *result;
}

void GlobalShortcuts::unregister_all() {
  (void)impl_->call<bool>([&] { return impl_->ungrab_all(); });
}

bool GlobalShortcuts::is_registered(const Accelerator& accelerator) {
  auto result = impl_->call<bool>([&] { return impl_->has(accelerator); });
  return result && *result;
}

}  // namespace tolvi::shell::plugins
