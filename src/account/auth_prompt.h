#pragma once
// The one choice a secure-store read takes beyond its names; kept apart so that the history key's
// header need not pull in the whole store.

namespace tolvi::auth {

// Whether a read may ask the desktop to unlock a locked keyring, which puts a password dialog in
// front of the user. Only a read that follows a user action may; a background read takes a
// locked keyring as a read failure.
enum class MayPrompt : bool { No, Yes };

}  // namespace tolvi::auth
