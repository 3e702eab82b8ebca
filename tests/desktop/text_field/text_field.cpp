// A GTK text field for the words to land in, as in an ordinary application: a window with one
// multi-line text view, focused within it. It writes to standard output:
//   "ready <window id> <pid>"   once the window is on the screen (the caller gives it the focus)
//   "text <hex of the bytes>"   the whole text, each time it changed
//   "key <name>"                each key pressed in the window, as GDK names it (Return, v, …)
// With TOLVI_TEXT_FIELD_LABEL set, the window holds only a label: it runs and answers the window
// manager, but takes a paste as nothing, as a picture viewer or a page with nothing editable does.
// With TOLVI_TEXT_FIELD_SECOND set, the same process also shows such a window, announced as
// "second <window id> <pid>", as an application with a list window beside its compose window.
// With TOLVI_TEXT_FIELD_ENTRY set, each window holds a one-line entry instead (GtkEntry asks for
// the clipboard once, naming the time of its paste key), the second one's text written as
// "second-text <hex of the bytes>".
// With GDK_BACKEND=wayland it is a native Wayland window (its window id then reads 0).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void print_text(const char* name, const char* text) {
  std::string hex;
  for (const char* p = text; *p; ++p) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
    hex += b;
  }
  std::printf("%s %s\n", name, hex.c_str());
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  print_text("text", text);
  g_free(text);
}

void on_entry_changed(GtkEditable* entry, gpointer name) {
  print_text(static_cast<const char*>(name), gtk_entry_get_text(GTK_ENTRY(entry)));
}

// A one-line entry whose text is written under `name`.
GtkWidget* entry_named(const char* name) {
  GtkWidget* entry = gtk_entry_new();
  g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), const_cast<char*>(name));
  return entry;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const gchar* name = gdk_keyval_name(event->keyval);
  std::printf("key %s\n", name ? name : "?");
  return FALSE;
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer name) {
  if (g_object_get_data(G_OBJECT(window), "said")) return FALSE;
  g_object_set_data(G_OBJECT(window), "said", window);
  GdkWindow* top = gtk_widget_get_window(window);
  std::printf(
      "%s %lu %d\n", static_cast<const char*>(name),
      GDK_IS_X11_WINDOW(top) ? static_cast<unsigned long>(gdk_x11_window_get_xid(top)) : 0ul,
      static_cast<int>(getpid()));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* backend = std::getenv("GDK_BACKEND");
  gdk_set_allowed_backends(backend && std::string(backend) == "wayland" ? "wayland" : "x11");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Text field");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  const bool label = std::getenv("TOLVI_TEXT_FIELD_LABEL") != nullptr;
  const bool entries = std::getenv("TOLVI_TEXT_FIELD_ENTRY") != nullptr;
  GtkWidget* view = label     ? gtk_label_new("Nothing to type into")
                    : entries ? entry_named("text")
                              : gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (!label && !entries)
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed",
                     G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), const_cast<char*>("ready"));
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  if (std::getenv("TOLVI_TEXT_FIELD_SECOND")) {
    GtkWidget* list = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(list), "List");
    gtk_window_set_default_size(GTK_WINDOW(list), 300, 150);
    GtkWidget* inside =
        entries ? entry_named("second-text") : gtk_label_new("Nothing to type into");
    gtk_container_add(GTK_CONTAINER(list), inside);
    g_signal_connect(list, "map-event", G_CALLBACK(on_mapped), const_cast<char*>("second"));
    gtk_widget_show_all(list);
    gtk_widget_grab_focus(inside);
  }
  gtk_main();
  return 0;
}
