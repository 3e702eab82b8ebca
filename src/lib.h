#pragma once
// Start-up and the process modes.

namespace tolvi::lib {

// The process entry: runs the mode chosen by the arguments; returns the exit status of the
// one-shot modes (the normal mode never returns).
int main(int argc, char** argv);

}  // namespace tolvi::lib
