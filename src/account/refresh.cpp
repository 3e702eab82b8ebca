#include "account/refresh.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "util/log.h"

namespace tolvi::auth_flow {

namespace {

// The result of one refresh, handed from the refresh task to the caller that started it.
struct RefreshResult {
  std::mutex mutex;
  std::optional<auth::RefreshOutcome> outcome;
  std::exception_ptr failure;
  rt::Notify done;
};

// Holds the gate for as long as the refresh request really runs: a caller that gave up waiting
// must not let a second refresh start with the same refresh token beside this one.
rt::Task<void> run_refresh(rt::Semaphore::Permit permit, std::string api_base,
                           auth::MayPrompt prompt, std::shared_ptr<RefreshResult> result) {
  std::optional<auth::RefreshOutcome> outcome;
  std::exception_ptr failure;
  try {
    // Named first: g++ 12 may destroy a temporary in a co_await expression twice.
    auto refresh = auth::refresh_session(std::move(api_base), prompt);
    outcome = co_await std::move(refresh);
  } catch (...) {
    failure = std::current_exception();
  }
  if (outcome && outcome->kind != auth::RefreshOutcome::Kind::Renewed) {
    util::log("[auth] {}", outcome->text);
  }
  {
    std::lock_guard lock(result->mutex);
    result->outcome = std::move(outcome);
    result->failure = failure;
  }
  result->done.notify();
  permit.release();
}

}  // namespace

rt::Semaphore& refresh_gate() {
  static rt::Semaphore gate;
  return gate;
}

namespace {

// Runs one refresh with `permit` held by the refresh itself, and waits for its outcome.
rt::Task<auth::RefreshOutcome> refresh_holding(rt::Semaphore::Permit permit, std::string api_base,
                                               auth::MayPrompt prompt) {
  auto result = std::make_shared<RefreshResult>();
  rt::spawn(run_refresh(std::move(permit), std::move(api_base), prompt, result));
  // Abandoning this wait leaves the refresh running, with the gate.
  co_await result->done.wait();
  std::optional<auth::RefreshOutcome> outcome;
  {
    std::lock_guard lock(result->mutex);
    if (result->failure) std::rethrow_exception(result->failure);
    outcome = std::move(result->outcome);
  }
  co_return std::move(*outcome);
}

std::optional<std::string> usable_token(auth::MayPrompt prompt) {
  return auth::current_access_token(prompt);
}

}  // namespace

rt::Task<auth::RefreshOutcome> fresh_access_token(std::string api_base, auth::MayPrompt prompt) {
  if (auto token = co_await rt::blocking(&usable_token, prompt)) {
    co_return auth::RefreshOutcome::renewed(std::move(*token));
  }
  auto permit = co_await refresh_gate().acquire();
  // Another task may have renewed the token while this one waited.
  if (auto token = co_await rt::blocking(&usable_token, prompt)) {
    co_return auth::RefreshOutcome::renewed(std::move(*token));
  }
  auto refresh = refresh_holding(std::move(permit), std::move(api_base), prompt);
  co_return co_await std::move(refresh);
}

rt::Task<auth::RefreshOutcome> refresh_after_refusal(std::string api_base,
                                                     std::string refused_token,
                                                     auth::MayPrompt prompt) {
  auto permit = co_await refresh_gate().acquire();
  // Another part of the program may have refreshed while the refused request was out.
  if (auto token = co_await rt::blocking(&usable_token, prompt); token && *token != refused_token) {
    co_return auth::RefreshOutcome::renewed(std::move(*token));
  }
  auto refresh = refresh_holding(std::move(permit), std::move(api_base), prompt);
  co_return co_await std::move(refresh);
}

}  // namespace tolvi::auth_flow
