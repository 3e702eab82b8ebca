#pragma once
// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER and, when an application
// that ends asks it to keep the clipboard (SAVE_TARGETS), fetches every form of it from that
// application before it goes and says it is done. It writes down the forms it kept. A slow one
// begins `slow` after it was asked; one that never begins (a day) stands for a manager that does
// not answer, as xfce4-clipman stopped with SIGSTOP.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolvi::testing {

class ClipboardManager {
 public:
  explicit ClipboardManager(std::chrono::milliseconds slow = std::chrono::milliseconds(0))
      : d_(XOpenDisplay(nullptr)), slow_(slow) {
    if (!d_) return;
    // An application that went while it was served (its window gone) is no reason to end.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, w_, PropertyChangeMask);
    manager_ = atom("CLIPBOARD_MANAGER");
    XSetSelectionOwner(d_, manager_, w_, CurrentTime);
    owns_ = XGetSelectionOwner(d_, manager_) == w_;
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;
  ~ClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return owns_; }
  // Whether an application asked it to keep the clipboard.
  bool asked() const { return asked_; }

  // The forms kept so far, by target name.
  std::map<std::string, std::string> kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // Waits for the answer to a conversion of CLIPBOARD into `target`: its bytes, or none.
  std::optional<std::string> convert(Atom target) {
    const Atom landing = atom("TOLVI_KEPT");
    XConvertSelection(d_, atom("CLIPBOARD"), target, landing, w_, CurrentTime);
    XFlush(d_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      XEvent ev;
      if (!next(ev)) continue;
      if (ev.type != SelectionNotify) continue;
      if (ev.xselection.property == None) return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::optional<std::string> bytes;
      if (XGetWindowProperty(d_, w_, landing, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
          data) {
        const std::size_t size = format == 32 ? count * sizeof(long) : count * (format / 8);
        bytes = std::string(reinterpret_cast<char*>(data), size);
      }
      if (data) XFree(data);
      return bytes;
    }
    return std::nullopt;
  }

  // The next event within 50 ms.
  bool next(XEvent& ev) {
    if (!XPending(d_)) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0 || !XPending(d_)) return false;
    }
    XNextEvent(d_, &ev);
    return true;
  }

  void keep(const XSelectionRequestEvent& request) {
    asked_ = true;
    for (const auto began = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - began < slow_;) {
      if (stop_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<Atom> targets;
    if (std::optional<std::string> list = convert(atom("TARGETS"))) {
      const auto* atoms = reinterpret_cast<const long*>(list->data());
      for (std::size_t i = 0; i < list->size() / sizeof(long); ++i)
        targets.push_back(static_cast<Atom>(atoms[i]));
    }
    for (Atom target : targets) {
      char* name = XGetAtomName(d_, target);
      const std::string n = name ? name : "";
      if (name) XFree(name);
      if (n == "TARGETS" || n == "MULTIPLE" || n == "TIMESTAMP" || n == "SAVE_TARGETS") continue;
      if (auto bytes = convert(target)) {
        std::lock_guard lock(mu_);
        kept_[n] = *bytes;
      }
    }
    XEvent done{};
    done.xselection.type = SelectionNotify;
    done.xselection.requestor = request.requestor;
    done.xselection.selection = request.selection;
    done.xselection.target = request.target;
    done.xselection.property = request.property;
    done.xselection.time = request.time;
    XSendEvent(d_, request.requestor, False, NoEventMask, &done);
    XFlush(d_);
  }

  void run() {
    while (!stop_) {
      XEvent ev;
      if (!next(ev)) continue;
      if (ev.type == SelectionRequest && ev.xselectionrequest.selection == manager_ &&
          ev.xselectionrequest.target == atom("SAVE_TARGETS"))
        keep(ev.xselectionrequest);
    }
  }

  Display* d_ = nullptr;
  Window w_ = 0;
  Atom manager_ = None;
  bool owns_ = false;
  std::chrono::milliseconds slow_;
  std::atomic<bool> asked_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> kept_;
};

}  // namespace tolvi::testing
