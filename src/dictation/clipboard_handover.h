#pragma once
// The clipboard across an update's restart: what this copy serves on the clipboard (the user's
// copy put back after a paste, or words left to paste) would go with it, since nothing serves it
// between the two copies. It goes into an owner-only file that the new copy reads, removes and
// serves again, unless another application took the clipboard meanwhile.

namespace tolvi::dictation {

// Writes what this copy serves on the clipboard for the copy that starts next; nothing when it
// serves nothing there. Blocking.
void leave_clipboard_for_restart();

// Removes what leave_clipboard_for_restart wrote: the restart was called off.
void take_back_clipboard_for_restart();

// At start: serves what a restart left (written moments ago) unless another application owns the
// clipboard by now, and removes it either way. Blocking; not on the GTK thread.
void serve_clipboard_left_by_restart();

}  // namespace tolvi::dictation
