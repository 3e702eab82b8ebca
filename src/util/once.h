#pragma once
// A process-wide cell that is filled once and then only read: the first value offered stays,
// later offers are dropped. Readers never take a lock once the cell is filled.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvi::util {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores `value` when the cell is still empty; returns whether it was stored.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      filled_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  // Fills the cell with `make()` on first use (concurrent first callers wait for one maker)
  // and returns the value.
  template <typename F>
  const T& get_or_init(F&& make) {
    std::call_once(once_, [&] {
      value_.emplace(std::forward<F>(make)());
      filled_.store(true, std::memory_order_release);
    });
    return *value_;
  }

  // The value, or nullptr while the cell is empty.
  const T* get() const {
    return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

}  // namespace tolvi::util
