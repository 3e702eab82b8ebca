// The normal mode's application: builder, plugins, setup hook and event loop.
#include "lib.h"

#include <cstdlib>

#include <vector>
#include <string>

namespace tolvi::lib {

[[noreturn]] void run_normal_app(std::vector<std::string> /*args*/, bool /*launched_at_login*/) {
  // Replaced by the desktop shell's application once it exists.
  std::exit(0);
}

}  // namespace tolvi::lib
