#pragma once
// The key file hotkeys.json: reading it into a `Saved` and its exact bytes on disk.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "hotkeys/saved.h"

namespace tolvi::hotkeys {

// Reads the file's text. Anything but one well-formed object of the known shape (bad JSON, a
// key given twice, a value of the wrong type) reads as the empty record; the former defaults
// Ctrl+Alt+Space, Ctrl+Alt+H and Ctrl+Alt+D of dictate, ask and draw are dropped.
Saved parse_saved(std::string_view text);

// The most a key file holds. The program writes a few hundred bytes (seven short chords and a
// few dozen notice names at most); 256 KiB leaves hundreds of times that for a hand-edited file
// and still reads at once, so a larger file is something else that took the name.
inline constexpr std::size_t kKeyFileCap = 256 * 1024;

// Reads the file; a missing or unreadable file, or one that is not a regular file (a FIFO is
// never waited on), is the empty record. The text of a file that is not a key file is kept
// beside it as "<name>.bad" (with a log line) before a write can replace it; a file larger than
// kKeyFileCap is not read at all but renamed to "<name>.bad".
Saved read_saved(const std::filesystem::path& path);

// The file's bytes: pretty-printed with two spaces, no final line feed, optional members only
// when present and `said` only when it is not empty.
std::string saved_text(const Saved& saved);

// Writes the file whole, so that a failed write leaves the old file as it was; errors are
// given back for the caller to ignore. A symbolic link in its place stays: the file it leads to
// is replaced, beside it.
bool write_saved_file(const std::filesystem::path& path, const Saved& saved);

}  // namespace tolvi::hotkeys
