// An application the user copied something from: it owns the clipboard with the forms given as
// arguments ("<target>=<bytes>", each answered as that type, format 8), as a file manager does with
// copied files ("x-special/gnome-copied-files", "text/uri-list") or a browser with formatted text.
// It writes "ready" once it owns the clipboard and "lost" when another client takes it.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Form {
  std::string target;
  std::string bytes;
};
std::vector<Form> g_forms;

void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer) {
  if (info >= g_forms.size()) return;
  const Form& form = g_forms[info];
  gtk_selection_data_set(selection, gdk_atom_intern(form.target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(form.bytes.data()),
                         static_cast<gint>(form.bytes.size()));
}

void lost(GtkClipboard*, gpointer) {
  std::printf("lost\n");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  std::vector<GtkTargetEntry> entries;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    g_forms.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  }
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
