// The system's GL driver, loaded on a thread of its own while the setup runs.
//
// The first web view makes WebKit open an EGL display in this process, on the GTK thread: the
// vendor library, the driver and what the driver links (Mesa's links all of LLVM) are loaded and
// relocated there, a few hundred milliseconds of the start-up. Opening a display of our own first,
// on another thread and over a connection of our own, loads the very same libraries beside the
// GTK thread's work; WebKit then finds them loaded. Our display is closed once the first view
// has made its own, so the libraries stay and the driver's per-display state is not kept twice.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "shell/app.h"
#include "shell/gl_warmup.h"

namespace tolvi::shell {

namespace {

// A display that no first view asks to close is closed after this long all the same.
constexpr std::chrono::seconds kLongestHold{30};

struct Warmup {
  std::mutex mu;
  std::condition_variable changed;
  bool started = false;
  bool running = false;
  bool released = false;
};
// Never destroyed: the thread may outlive main().
Warmup& g_warmup = *new Warmup;

struct Egl {
  PFNEGLGETPLATFORMDISPLAYPROC get_platform_display = nullptr;
  PFNEGLINITIALIZEPROC initialize = nullptr;
  PFNEGLTERMINATEPROC terminate = nullptr;
  PFNEGLRELEASETHREADPROC release_thread = nullptr;
};

// libEGL as the web views will load it (the dispatch library: it picks the vendor). It stays
// loaded: WebKit holds it too.
bool load_egl(Egl& egl) {
  void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  egl.get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYPROC>(dlsym(lib, "eglGetPlatformDisplay"));
  egl.initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(dlsym(lib, "eglInitialize"));
  egl.terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(dlsym(lib, "eglTerminate"));
  egl.release_thread = reinterpret_cast<PFNEGLRELEASETHREADPROC>(dlsym(lib, "eglReleaseThread"));
  return egl.get_platform_display && egl.initialize && egl.terminate && egl.release_thread;
}

bool released() {
  std::lock_guard lock(g_warmup.mu);
  return g_warmup.released;
}

void hold_until_released() {
  std::unique_lock lock(g_warmup.mu);
  g_warmup.changed.wait_for(lock, kLongestHold, [] { return g_warmup.released; });
}

void warm_up() {
  pthread_setname_np(pthread_self(), "tolvi-gl-warmup");
  Egl egl;
  if (load_egl(egl)) {
    if (Display* x = XOpenDisplay(nullptr)) {
      // A first view that came sooner has loaded the driver itself.
      EGLDisplay display = released() ? EGL_NO_DISPLAY
                                      : egl.get_platform_display(EGL_PLATFORM_X11_KHR, x, nullptr);
      if (display != EGL_NO_DISPLAY && egl.initialize(display, nullptr, nullptr)) {
        hold_until_released();
        egl.terminate(display);
      }
      egl.release_thread();
      XCloseDisplay(x);
    }
  }
  std::lock_guard lock(g_warmup.mu);
  g_warmup.running = false;
  g_warmup.changed.notify_all();
}

}  // namespace

void warm_up_gl() {
  if (!x11_client()) return;
  {
    std::lock_guard lock(g_warmup.mu);
    if (g_warmup.started) return;
    g_warmup.started = true;
    g_warmup.running = true;
  }
  try {
    std::thread(warm_up).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(g_warmup.mu);
    g_warmup.running = false;  // the first view loads the driver itself, as it would anyway
  }
}

void release_gl_warmup() {
  std::lock_guard lock(g_warmup.mu);
  g_warmup.released = true;
  g_warmup.changed.notify_all();
}

bool gl_warmup_running() {
  std::lock_guard lock(g_warmup.mu);
  return g_warmup.running;
}

}  // namespace tolvi::shell
