#include "lib.h"

#include "build_config.h"
#include "util/log.h"

namespace tolvi::lib {

int main(int, char**) {
  util::log("[app] {} {} starting", build::kProductName, build::kVersion);
  return 0;
}

}  // namespace tolvi::lib
