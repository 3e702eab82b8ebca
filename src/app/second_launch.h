#pragma once
// A later launch of the program, handed over to the running copy.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace tolvi::single {

// The running copy's side of a second launch: passes the arguments to the link handling, and
// brings the settings window forward unless a link of the program's scheme came with them.
void on_second_launch(shell::App& app, std::vector<std::string> args, std::string cwd);

// True when an argument after the program path begins with "brov-dictation://" (ASCII letters
// compared without regard to case).
bool has_scheme_link(const std::vector<std::string>& args);

}  // namespace tolvi::single
