#pragma once
// Start-up and the process modes, the API origin, and the program's folders.

#include <glib.h>

#include <filesystem>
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
// never returns. Defined in lib_app.cpp.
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

// Parses a URL; nullptr when the text is not an absolute URL (or a web URL without a host).
// Release with g_uri_unref.
GUri* parse_url(std::string_view text);

// The ASCII serialisation of the URL's origin: scheme "://" host [":" port when not the
// scheme's default], lower-cased, IPv6 hosts in brackets; "null" for an opaque origin.
std::string ascii_origin(GUri* url);

// Stores the origin of the API base once; later calls keep the first value.
void set_api_origin(GUri* url);
// The API origin; made from the API base when start-up has not set it yet.
std::string api_origin();

// The access token of the self-test's `--token-file`, set once; nullptr when none was given.
void set_token_override(std::string token);
const std::string* token_override();

// The sign-in address mode: prints the browser sign-in address and returns.
void run_sign_in_url_mode(const Args& args);

// The path of `name` in the config folder: $XDG_CONFIG_HOME when absolute, else the home
// folder's ".config" (HOME when set and not empty, else the user database), then the
// application identifier. None when no folder can be had. Nothing is checked on disk.
std::optional<std::filesystem::path> config_file_path(std::string_view name);

// $HOME/.local/share/Brov Dictation; none when HOME is not set. Nothing is checked on disk.
std::optional<std::filesystem::path> app_data_dir();

// Reads settings.json into the settings slot (defaults on any fault, silently) and names the
// settings file. Run once, first thing of the setup.
void load_settings();

// Ends the process at once with `message` on standard error; nothing unwinds.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tolvi::lib
