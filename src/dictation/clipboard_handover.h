#pragma once
// The clipboard across an update's restart: what this copy serves on the clipboard (the user's
// copy put back after a paste, or words left to paste) would go with it, since nothing serves it
// between the two copies. It goes into an owner-only file named after the process (the new copy
// is started in its place, with its pid), in the session's runtime folder, else in the data folder
// unless it is marked secret; the new copy reads it, removes it and serves it again, unless another
// application took the clipboard meanwhile. A new copy that finds another running (the user
// started the program meanwhile) hands the file on to that one.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "shell/clipboard.h"

namespace tolvi::dictation {

// Leaves `contents` for the program that process `pid` becomes: a fresh file moved into place,
// never written through a link. False when it is marked secret and there is no runtime folder.
std::expected<bool, std::string> write_clipboard_file(const shell::ClipboardContents& contents,
                                                      pid_t pid);

// What process `pid` left (none when a link, not a file of this user's, or not written within the
// last 2 minutes), removed either way.
std::optional<shell::ClipboardContents> take_clipboard_file(pid_t pid);

// Writes what this copy serves on the clipboard for the copy that starts next; nothing when it
// serves nothing there. Blocking.
void leave_clipboard_for_restart();

// Removes what leave_clipboard_for_restart wrote: the restart was called off.
void take_back_clipboard_for_restart();

// At start, and when a later launch handed over: serves what a restart left for this process
// (written moments ago) unless another application owns the clipboard by now, and removes it
// either way. Blocking; not on the GTK thread.
void serve_clipboard_left_by_restart();

// In a launch that hands over to the running copy `running` (an update's restart that found the
// user had started the program meanwhile): what the copy before the restart left for this process
// is taken and left for the running copy instead, which serves it at the hand-over. Without a
// running copy to name it is dropped. Blocking.
void pass_clipboard_left_by_restart(std::optional<pid_t> running);

}  // namespace tolvi::dictation
