#pragma once
// Every hop to the GTK thread goes through here. Window work, script evaluation and anything that
// touches GTK or WebKit runs on that thread; other threads post closures to it.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvi::shell {

// Marks the calling thread as the GTK thread. The application does this when it is built.
void mark_main_thread();

// True on the GTK thread.
bool on_main_thread();

// Queues `fn` to run on the GTK thread at a later turn of its loop, even when called there: posted
// closures run one after another in the order they were posted, from whatever thread, and never on
// the caller's stack. An exception thrown by `fn` is logged and dropped.
void run_on_main(std::move_only_function<void()> fn);

// Runs `fn` on the GTK thread and waits for its result (an exception is passed back to the caller).
// Meant for other threads; called on the GTK thread it runs `fn` inline instead of deadlocking, so
// it may overtake closures posted before it.
template <typename F>
auto run_on_main_wait(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  // The promise is shared so that the GTK thread never touches the waiter's stack after the answer.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  run_on_main([&fn, done] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace tolvi::shell
