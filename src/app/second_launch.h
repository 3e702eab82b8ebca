#pragma once
// A later launch of the program, handed over to the running copy.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace tolvi::single {

// The running copy's side of a second launch: passes the arguments to the link handling, and
// brings the settings window forward unless a link of the program's scheme came with them.
void on_second_launch(shell::App& app, std::vector<std::string> args, std::string cwd);

// The later launch's side, before it hands over: what an update's restart left on the clipboard
// for this process goes to the running copy.
void before_hand_over(std::optional<pid_t> running);

// True when an argument after the program path begins with "brov-dictation://" (ASCII letters
// compared without regard to case).
bool has_scheme_link(const std::vector<std::string>& args);

}  // namespace tolvi::single
