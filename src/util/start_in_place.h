#pragma once
// Starting another program in this very process, as a fresh launch would start it.

#include <string>
#include <vector>

namespace tolvi::util {

// Replaces this process with `path` run with `args` (the program name first). The program gets no
// descriptor of this one (the session bus connection that holds the single-instance name, the X
// connection), no blocked signal of the calling thread, no ignored signal and none of the
// environment switches this program set for itself (own_env.h). Returns only when it could not
// start, with errno set.
void start_in_place(const std::string& path, std::vector<std::string> args);

}  // namespace tolvi::util
