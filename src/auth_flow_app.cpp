// The parts of browser sign-in that reach into the application: its sign-in slot and
// notifications.

#include "auth_flow_signin.h"
#include "call_trace.h"

namespace tolvi::auth_flow {

#ifdef TOLVI_TEST_HOOKS
namespace testing {
std::shared_ptr<SignInSlot> test_slot();
}
#endif

std::shared_ptr<SignInSlot> lock_sign_in_slot(shell::App* app) {
  (void)app;
#ifdef TOLVI_TEST_HOOKS
  if (app == nullptr) return testing::test_slot();
#endif
  return nullptr;
}

void notify(shell::App* app, std::string title, std::string body) {
  (void)app;
  (void)body;
  call_trace::note("notify:" + title);
}

}  // namespace tolvi::auth_flow
