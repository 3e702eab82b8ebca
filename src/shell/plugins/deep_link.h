#pragma once
// The program's URL scheme: registering it with the desktop and finding its links in launch
// arguments. Links reach the pages as the event "deep-link://new-url" (a JSON array of texts).

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvi::shell::plugins::deep_link {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// File name (desktop file id) of the entry that handles `scheme`.
std::string handler_desktop_id(std::string_view scheme);

// Path of that entry: the user's applications folder ($XDG_DATA_HOME/applications, by default
// ~/.local/share/applications).
std::string handler_entry_path(std::string_view scheme);

// Writes a hidden desktop entry that opens links of `scheme` with `executable` (absolute path,
// the link as its one argument) and makes it the desktop's default handler for the scheme.
std::expected<void, std::string> register_scheme(std::string_view scheme, std::string_view app_name,
                                                 const std::string& executable);
// The same with the running executable.
std::expected<void, std::string> register_scheme(std::string_view scheme,
                                                 std::string_view app_name);

// The links of a launch: a launch for a link has exactly one argument after the program path,
// a URL whose scheme is one of `schemes` (compared without regard to case). Gives that argument,
// or nothing for any other argument list.
std::vector<std::string> links_in_launch(const std::vector<std::string>& args,
                                         std::span<const std::string> schemes);

}  // namespace tolvi::shell::plugins::deep_link
