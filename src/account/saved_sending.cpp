#include "account/saved_sending.h"

namespace tolvi::offline {

// Sending saved dictations comes with its own issue.
rt::Task<void> send_saved_clips(shell::App*, bool) {
  co_return;
}
void spawn_flush(shell::App*) {}

}  // namespace tolvi::offline
