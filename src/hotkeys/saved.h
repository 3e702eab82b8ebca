#pragma once
// The user's saved key choices (the key file hotkeys.json), as held in memory.

#include <optional>
#include <string>
#include <vector>

namespace tolvi::hotkeys {

struct Saved {
  std::optional<std::string> dictate;
  std::optional<std::string> ask;
  std::optional<std::string> draw;
  std::optional<std::string> paste_last;
  std::optional<std::string> toggle;
  bool welcomed = false;
  std::optional<std::string> noticed;
  std::vector<std::string> said;
};

}  // namespace tolvi::hotkeys
