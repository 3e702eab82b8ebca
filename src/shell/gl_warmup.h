#pragma once
// Loading the system's GL driver beside the GTK thread's start-up work (gl_warmup.cpp).

namespace tolvi::shell {

// Starts loading the GL driver the first web view will use, on a thread of its own, when the
// windows go to an X display (x11_client()). Call after prepare_environment(); later calls do
// nothing.
void warm_up_gl();

// The first web view has opened its own GL display: the thread closes its display and ends.
void release_gl_warmup();

// Whether the thread still runs (for tests).
bool gl_warmup_running();

}  // namespace tolvi::shell
