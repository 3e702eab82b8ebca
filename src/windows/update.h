#pragma once
// The update road: looking for a newer version now and then.

#include <chrono>

#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::update {

// Runs for the life of the process: a check after `first`, then one every `every`.
rt::Task<void> update_loop(shell::App* app, std::chrono::seconds first, std::chrono::seconds every);

}  // namespace tolvi::update
