#include "dictation/live.h"

namespace tolvi::dictation_live {

// The live socket comes with the dictation engine.
void warm_start(std::string) {}

}  // namespace tolvi::dictation_live
