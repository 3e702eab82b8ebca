#include "windows/update.h"

namespace tolvi::update {

// The checks come with the update road; until then there is nothing to look for.
rt::Task<void> update_loop(shell::App*, std::chrono::seconds, std::chrono::seconds) { co_return; }

}  // namespace tolvi::update
