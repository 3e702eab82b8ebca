#pragma once
// A usable access token for each service request, with at most one refresh at a time.

#include <string>

#include "account/secure_store.h"
#include "rt/runtime.h"

namespace tolvi::auth_flow {

// REFRESH_GATE: one permit, waiters served in arrival order; made on first use.
rt::Semaphore& refresh_gate();

// The stored access token while it is usable; otherwise one refresh for the whole process
// (a task that waited for the gate looks at the stored token again first). The refresh runs as
// a task of its own that holds the gate until its request has ended, even when the caller stops
// waiting for it. Ended and Failed outcomes are logged as "[auth] <message>". `prompt`: whether
// a locked keyring may be unlocked for it (only after a user action).
rt::Task<auth::RefreshOutcome> fresh_access_token(std::string api_base, auth::MayPrompt prompt);

// After the service refused `refused_token` (a 401): one refresh under the gate, held by the
// refresh as above, unless the stored token changed meanwhile (that one is the answer).
rt::Task<auth::RefreshOutcome> refresh_after_refusal(std::string api_base,
                                                     std::string refused_token,
                                                     auth::MayPrompt prompt);

}  // namespace tolvi::auth_flow
