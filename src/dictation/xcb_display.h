#pragma once
// Connections of our own to the X server, for lookups made off the GTK thread (an X connection
// serves one thread).

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tolvi::dictation::xcb {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
// A reply or event, freed with free() as xcb asks.
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// Connects to the default display into `c` (to be disconnected by the caller even on failure) and
// gives its screen's root window, or 0 when the connection failed.
inline xcb_window_t connect_default_screen(xcb_connection_t*& c) {
  int screen = 0;
  c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) return 0;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  if (screen < 0 || screen >= it.rem) return 0;
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  return it.data->root;
}

}  // namespace tolvi::dictation::xcb
