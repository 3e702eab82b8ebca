// An application the user copied something from: it owns the clipboard with the forms given as
// arguments ("<target>=<bytes>", each answered as that type, format 8), as a file manager does with
// copied files ("x-special/gnome-copied-files", "text/uri-list") or a browser with formatted text.
// It writes "ready" once it owns the clipboard and "lost" when another client takes it.
// A form given as "<target>:<size>" holds that many bytes of text (a long web page, a large
// spreadsheet range). With TOLVI_COPY_OWNER_SLOW set to "<target>=<ms>", the owner answers that
// form so late, and nothing else meanwhile (owners answer in turn), and writes "answered <target>"
// once it did. With TOLVI_COPY_OWNER_XLIB_ERRORS set, it owns the clipboard through Xlib alone and
// keeps Xlib's default error handler, which ends it at any X error, as it ends the many programs
// that keep it (small forms only: it answers each in one property).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Form {
  std::string target;
  std::string bytes;
};
std::vector<Form> g_forms;
std::string g_slow_target;
std::chrono::milliseconds g_slow{0};

// `size` bytes of lines of text, the same for the same size.
std::string made_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t line = 0; text.size() < size; ++line)
    text += "<p>line " + std::to_string(line) + " of a long copied page</p>\n";
  text.resize(size);
  return text;
}

void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer) {
  if (info >= g_forms.size()) return;
  const Form& form = g_forms[info];
  if (form.target == g_slow_target) std::this_thread::sleep_for(g_slow);
  gtk_selection_data_set(selection, gdk_atom_intern(form.target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(form.bytes.data()),
                         static_cast<gint>(form.bytes.size()));
  if (form.target == g_slow_target) std::printf("answered %s\n", form.target.c_str());
}

void lost(GtkClipboard*, gpointer) {
  std::printf("lost\n");
}

// The owner through Xlib: the forms and their list, each request answered in turn.
int serve_with_xlib() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  std::vector<Atom> listed = {targets};
  for (const Form& form : g_forms) listed.push_back(XInternAtom(d, form.target.c_str(), False));
  XSetSelectionOwner(d, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != window) return 1;
  std::printf("ready\n");
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionClear) std::printf("lost\n");
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& r = event.xselectionrequest;
    XSelectionEvent notice{};
    notice.type = SelectionNotify;
    notice.requestor = r.requestor;
    notice.selection = r.selection;
    notice.target = r.target;
    notice.time = r.time;
    notice.property = None;
    const Atom property = r.property != None ? r.property : r.target;
    if (r.target == targets) {
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(listed.data()),
                      static_cast<int>(listed.size()));
      notice.property = property;
    }
    for (std::size_t i = 0; i < g_forms.size(); ++i) {
      if (listed[i + 1] != r.target) continue;
      const Form& form = g_forms[i];
      if (form.target == g_slow_target) std::this_thread::sleep_for(g_slow);
      XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(form.bytes.data()),
                      static_cast<int>(form.bytes.size()));
      notice.property = property;
      if (form.target == g_slow_target) std::printf("answered %s\n", form.target.c_str());
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notice));
    XFlush(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<GtkTargetEntry> entries;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    // A size is the digits after the last colon (a target may hold '=': "…;charset=utf-8").
    const auto colon = arg.rfind(':');
    const bool sized = colon != std::string::npos && colon + 1 < arg.size() &&
                       arg.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    if (sized) {
      g_forms.push_back({arg.substr(0, colon), made_text(std::stoul(arg.substr(colon + 1)))});
    } else if (eq != std::string::npos) {
      g_forms.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    } else {
      return 2;
    }
  }
  if (const char* slow = std::getenv("TOLVI_COPY_OWNER_SLOW")) {
    const std::string s = slow;
    const auto eq = s.find('=');
    if (eq == std::string::npos) return 2;
    g_slow_target = s.substr(0, eq);
    g_slow = std::chrono::milliseconds(std::stol(s.substr(eq + 1)));
  }
  if (std::getenv("TOLVI_COPY_OWNER_XLIB_ERRORS")) return serve_with_xlib();
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  for (std::size_t i = 0; i < g_forms.size(); ++i)
    entries.push_back({const_cast<gchar*>(g_forms[i].target.c_str()), 0, static_cast<guint>(i)});
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()),
                                   serve, lost, nullptr))
    return 1;
  std::printf("ready\n");
  gtk_main();
  return 0;
}
