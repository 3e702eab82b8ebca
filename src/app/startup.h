#pragma once
// Start-up and the process modes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvi::lib {

using Args = std::vector<std::string>;

// The process entry: keeps the arguments for `run` and runs it; returns the exit status of the
// one-shot modes (0). The normal mode never returns.
int main(int argc, char** argv);

// Builds the application configuration, reads the arguments and runs exactly one mode.
void run();

// The normal mode from its builder on (plugins in order, the setup hook, the event loop);
// never returns. Defined in setup.cpp.
[[noreturn]] void run_normal_app(std::vector<std::string> args, bool launched_at_login);

// The arguments as the process got them, the program's path first.
Args process_args();

// The copy of the argument right after the first one equal to `flag`; none when no argument
// equals it or the first equal one is the last. Flags are compared byte for byte.
std::optional<std::string> arg_value(const Args& args, std::string_view flag);

// With `--out <path>`: `text` alone into that file (created or truncated; failures are silent).
// Otherwise `text` and a line feed on standard output.
void write_output(const Args& args, std::string_view text);

// The mode the arguments choose: `--sign-in-url` anywhere wins, then `--self-test <clip>`.
struct Mode {
  enum Kind { SignInUrl, SelfTest, Normal } kind;
  std::string clip;  // SelfTest only
};
Mode choose_mode(const Args& args);

// True when an argument is exactly "--autostart".
bool launched_at_login(const Args& args);

// "[app] Tolvi <version> starting[ at login] (site <web origin>, api <api base>)".
std::string start_line(bool at_login, std::string_view web_origin, std::string_view api_base);

// The sign-in address mode: prints the browser sign-in address and returns (sign_in_url.cpp).
void run_sign_in_url_mode(const Args& args);

// Ends the process at once with `message` on standard error; nothing unwinds.
[[noreturn]] void fatal(std::string_view message);

// Ends the process at once with `message` on standard error and exit status 1: what the start
// met (no display to open) is no fault of the program's, so it is not aborted.
[[noreturn]] void end_start(std::string_view message);

}  // namespace tolvi::lib
