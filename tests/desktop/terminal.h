#pragma once
// A terminal (xterm or a VTE terminal) that records every byte it reads, for words typed or
// pasted into a terminal.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "util/fs.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"

namespace tolvi::testing {

// A terminal that records every byte it reads, in a mode that hands each byte over at once
// (its line feeds still read as line feeds): it writes "ready <window> <process>" to
// $HOME/term-ready once it runs, and what it read to $HOME/term-bytes.
struct Terminal {
  std::optional<RunningProgram> program;
  std::string ready;

  // `terminal`: "xterm", "xterm -name scratch -class Scratch" (xterm under a class of its own, as
  // scratchpads and drop-down set-ups start it) or a VTE terminal's program name.
  bool start(const std::string& terminal) {
    namespace fs = std::filesystem;
    const fs::path home = std::getenv("HOME");
    std::error_code ec;
    fs::remove(home / "term-ready", ec);
    fs::remove(home / "term-bytes", ec);
    std::ofstream(home / "term.sh")
        << "printf 'ready %s %s\\n' \"$WINDOWID\" \"$PPID\" > \"$HOME/term-ready.new\" && "
           "mv \"$HOME/term-ready.new\" \"$HOME/term-ready\"\n"
           "stty -icanon -echo\n"
           "exec dd of=\"$HOME/term-bytes\" bs=1 2>/dev/null\n";
    const std::string script = (home / "term.sh").string();
    if (terminal.starts_with("xterm")) {
      std::vector<std::string> command;
      std::istringstream words(terminal);
      for (std::string word; words >> word;) command.push_back(word);
      command[0] = "/usr/bin/xterm";
      command.insert(command.end(), {"-geometry", "80x10+0+0", "-e", "sh", script});
      program.emplace(command);
    } else {
      // A VTE terminal: sakura runs one command line.
      program.emplace(std::vector<std::string>{"/usr/bin/" + terminal, "-x", "sh " + script});
    }
    return polling(
        {&*program},
        [&] {
          ready = util::read_file(home / "term-ready").value_or("");
          return !ready.empty();
        },
        std::chrono::seconds(20));
  }
  static std::string received() {
    return util::read_file(std::filesystem::path(std::getenv("HOME")) / "term-bytes").value_or("");
  }
};

}  // namespace tolvi::testing
