#pragma once
// Working the key bindings out again, as the organisation configuration asks for it.

namespace tolvi::shell {
class App;
}

namespace tolvi::hotkeys {

// Works the effective hold bindings out again and applies them; `announce` shows a notice that
// comes up while doing so.
void refresh_bindings(shell::App* app, bool announce);

}  // namespace tolvi::hotkeys
