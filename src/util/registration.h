#pragma once
// A registration that must be undone (an event listener, a bus filter, a subscription) comes back
// as this move-only handle, which undoes it once when it is destroyed or reset.

#include <functional>
#include <utility>

namespace tolvi::util {

class [[nodiscard]] Registration {
 public:
  Registration() = default;
  explicit Registration(std::move_only_function<void()> undo) : undo_(std::move(undo)) {}
  Registration(Registration&& other) noexcept : undo_(std::exchange(other.undo_, nullptr)) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      reset();
      undo_ = std::exchange(other.undo_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  // Undoes the registration now; later calls do nothing.
  void reset() {
    if (auto undo = std::exchange(undo_, nullptr)) undo();
  }
  // Keeps the registration for good, for the few that live as long as the process.
  void release() { undo_ = nullptr; }
  explicit operator bool() const { return static_cast<bool>(undo_); }

 private:
  std::move_only_function<void()> undo_;
};

}  // namespace tolvi::util
