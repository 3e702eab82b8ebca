// The parts of browser sign-in that reach into the application: its sign-in slot and
// notifications.

#include "account/sign_in.h"
#include "util/call_trace.h"
#include "shell/app.h"
#include "shell/notification.h"

namespace tolvi::auth_flow {

#ifdef TOLVI_TEST_HOOKS
namespace testing {
std::shared_ptr<SignInSlot> test_slot();
}
#endif

std::shared_ptr<SignInSlot> lock_sign_in_slot(shell::App* app) {
#ifdef TOLVI_TEST_HOOKS
  if (app == nullptr) return testing::test_slot();
#endif
  if (app == nullptr) return nullptr;
  return app->state<SignInSlot>();
}

void notify(shell::App* app, std::string title, std::string body) {
  call_trace::note("notify:" + title);
  if (app == nullptr) return;
  if (auto* plugin = app->plugin<shell::Notification>()) {
    plugin->show(std::move(title), std::move(body));
  }
}

}  // namespace tolvi::auth_flow
