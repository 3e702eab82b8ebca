#pragma once
// How most road tests begin: the key client in front, then the program started at login and
// ready. What both said is printed when the test failed.

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "desktop/shown_on_failure.h"
#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"

namespace tolvi::testing {

struct RoadPrograms {
  std::optional<RunningProgram> client;
  std::optional<RunningProgram> program;
  std::optional<ShownOnFailure> shown;

  // The key client's window where the test wants it ("width height x y"); none: the client's own.
  std::optional<std::string> client_geometry;

  // `ready` is how the program's ready line ends ("signed in", "signed out"); false when the
  // client or the program did not come up (the program within `limit`).
  bool start(const std::string& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (client_geometry) setenv("TOLVI_KEY_CLIENT_GEOMETRY", client_geometry->c_str(), 1);
    client.emplace(std::vector<std::string>{TOLVI_KEY_CLIENT});
    if (client_geometry) unsetenv("TOLVI_KEY_CLIENT_GEOMETRY");
    if (!client->wait_for_line("ready ", std::chrono::seconds(10))) return false;
    if (!announce_in_front(client->lines().front())) return false;
    program.emplace(std::vector<std::string>{program_path(), "--autostart"});
    shown.emplace(ShownOnFailure{*program, &*client});
    return program->wait_for_line("[app] ready: " + ready, limit);
  }
  ~RoadPrograms() {
    shown.reset();
    program.reset();
    client.reset();
  }
};

}  // namespace tolvi::testing
