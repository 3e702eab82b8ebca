#include "account/refresh.h"

#include "util/log.h"

namespace tolvi::auth_flow {

rt::Semaphore& refresh_gate() {
  static rt::Semaphore gate;
  return gate;
}

rt::Task<auth::RefreshOutcome> fresh_access_token(std::string api_base) {
  if (auto token = co_await rt::blocking([] { return auth::current_access_token(); })) {
    co_return auth::RefreshOutcome::renewed(std::move(*token));
  }
  auto permit = co_await refresh_gate().acquire();
  // Another task may have renewed the token while this one waited.
  if (auto token = co_await rt::blocking([] { return auth::current_access_token(); })) {
    co_return auth::RefreshOutcome::renewed(std::move(*token));
  }
  // Named first: g++ 12 may destroy a temporary in a co_await expression twice.
  auto refresh = auth::refresh_session(std::move(api_base));
  auto outcome = co_await std::move(refresh);
  if (outcome.kind != auth::RefreshOutcome::Kind::Renewed) {
    util::log("[auth] {}", outcome.text);
  }
  co_return outcome;
}

}  // namespace tolvi::auth_flow
