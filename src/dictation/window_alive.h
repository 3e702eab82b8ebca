#pragma once
// Whether a window's application runs its event loop: the window manager's ping
// (_NET_WM_PING), sent to the window over a connection of our own, and its answer. An application
// answers in turn with the events before it, so an answer to a ping sent after keys says that it
// has read those keys.

#include <cstdint>
#include <memory>

namespace tolvi::dictation {

class WindowPing {
 public:
  // Pings `window`; none when there is no display or the window does not take pings.
  static std::unique_ptr<WindowPing> send(std::uint64_t window);
  ~WindowPing();
  WindowPing(const WindowPing&) = delete;
  WindowPing& operator=(const WindowPing&) = delete;

  // Never blocks: true once the answer has come.
  bool answered();

 private:
  struct Impl;
  explicit WindowPing(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvi::dictation
