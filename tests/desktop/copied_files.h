#pragma once
// A copy the user made in a file manager: the copied file, its address, a plain text and a
// formatted text, each form served by a program of its own (tests/desktop/copy_owner).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/program.h"

namespace tolvi::testing {

struct CopiedFiles {
  const std::map<std::string, std::string> forms = {
      {"x-special/gnome-copied-files", "copy\nfile:///home/user/notes.txt"},
      {"text/uri-list", "file:///home/user/notes.txt"},
      {"text/html", "<b>notes</b>"},
      {"UTF8_STRING", "/home/user/notes.txt"},
  };
  std::unique_ptr<RunningProgram> owner;

  // True once the copy is on the clipboard.
  bool copy() {
    std::vector<std::string> args = {TOLVI_COPY_OWNER};
    for (const auto& [target, bytes] : forms) args.push_back(target + "=" + bytes);
    owner = std::make_unique<RunningProgram>(args);
    return owner->wait_for_line("ready", std::chrono::seconds(20));
  }
};

}  // namespace tolvi::testing
