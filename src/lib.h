#pragma once
// Start-up and the process modes.

#include <string>
#include <vector>

namespace tolvi::lib {

// The process entry: runs the mode chosen by the arguments; returns the exit status of the
// one-shot modes (the normal mode never returns).
int main(int argc, char** argv);

// The normal mode from its builder on (plugins in order, the setup hook, the event loop);
// never returns. Defined in lib_app.cpp.
[[noreturn]] void run_normal_app(std::vector<std::string> args, bool launched_at_login);

}  // namespace tolvi::lib
