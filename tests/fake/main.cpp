// Runs the fake Brov service for tests that start the real program: prints the base URL and
// the CA file on two lines of standard output, then serves until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <exception>

#include "fake/fake_brov.h"

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before the server thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    tolvi::fake::FakeBrov brov;
    brov.start();
    std::printf("%s\n%s\n", brov.base_url().c_str(), brov.ca_file().c_str());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    brov.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_brov: %s\n", e.what());
    return 1;
  }
  return 0;
}
