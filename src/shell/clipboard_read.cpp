// Reading the clipboard: its targets first, then each form asked for at once. Every GTK callback
// runs on the GTK thread; the caller waits on its own thread and takes what came within its limit.
#include <gtk/gtk.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "shell/clipboard_impl.h"
#include "util/gobj.h"

namespace tolvi::shell {
namespace {

using namespace clipboard_detail;
using util::Ref;

// A copy whose other forms come to more than this keeps only its text and image.
constexpr std::size_t kEveryFormLimit = std::size_t{16} << 20;

// Targets that name no content of the copy: requests about the selection itself, and the hint
// this program offers beside what it sets.
bool names_no_content(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {
      "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
      "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "x-kde-passwordManagerHint"};
  for (std::string_view s : kSkipped)
    if (name == s) return true;
  return false;
}

// One read. Callbacks fill it on the GTK thread; the reader takes it under the lock, when every
// answer came or its limit passed, and answers that come later are dropped.
struct ReadJob {
  std::mutex mu;
  std::promise<void> done;
  bool taken = false;
  int pending = 0;
  ClipboardContents got;
  std::vector<std::optional<ClipboardTarget>> forms;  // in the owner's order

  void finish_one() {
    if (--pending == 0 && !taken) done.set_value();
  }
};
using ReadHandle = std::shared_ptr<ReadJob>;

struct FormRequest {
  ReadHandle job;
  std::size_t index = 0;
};

struct TargetsRequest {
  ReadHandle job;
  Read what;
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<ReadHandle> job(static_cast<ReadHandle*>(data));
  std::lock_guard lock((*job)->mu);
  if (text && g_utf8_validate(text, -1, nullptr)) (*job)->got.text = text;
  (*job)->finish_one();
}

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
  std::unique_ptr<ReadHandle> job(static_cast<ReadHandle*>(data));
  auto image = image_from_pixbuf(pixbuf);
  std::lock_guard lock((*job)->mu);
  (*job)->got.image = std::move(image);
  (*job)->finish_one();
}

void on_form(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  std::unique_ptr<FormRequest> request(static_cast<FormRequest*>(data));
  std::optional<ClipboardTarget> form;
  const gint length = gtk_selection_data_get_length(selection);
  if (length >= 0) {
    gchar* name = gdk_atom_name(gtk_selection_data_get_target(selection));
    gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(selection));
    const guchar* bytes = gtk_selection_data_get_data(selection);
    form = ClipboardTarget{name ? name : "", type ? type : "",
                           gtk_selection_data_get_format(selection),
                           bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                               static_cast<std::size_t>(length))
                                 : std::string()};
    g_free(name);
    g_free(type);
  }
  ReadJob& job = *request->job;
  std::lock_guard lock(job.mu);
  if (!job.taken && form) job.forms[request->index] = std::move(form);
  job.finish_one();
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  std::unique_ptr<TargetsRequest> context(static_cast<TargetsRequest*>(data));
  ReadHandle job = context->job;
  const bool text = atoms && gtk_targets_include_text(atoms, count);
  const bool image = atoms && gtk_targets_include_image(atoms, count, FALSE);
  std::vector<GdkAtom> forms;
  if (atoms && context->what == Read::Everything) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      const bool skip = !name || names_no_content(name) || gtk_targets_include_image(&atoms[i], 1, FALSE);
      g_free(name);
      if (!skip) forms.push_back(atoms[i]);
    }
  }
  {
    std::lock_guard lock(job->mu);
    job->pending = (text ? 1 : 0) + (image ? 1 : 0) + static_cast<int>(forms.size());
    job->forms.resize(forms.size());
    if (job->pending == 0) {
      job->done.set_value();
      return;
    }
  }
  if (text) gtk_clipboard_request_text(clipboard, on_text, new ReadHandle(job));
  if (image) gtk_clipboard_request_image(clipboard, on_image, new ReadHandle(job));
  for (std::size_t i = 0; i < forms.size(); ++i)
    gtk_clipboard_request_contents(clipboard, forms[i], on_form, new FormRequest{job, i});
}

}  // namespace

namespace clipboard_detail {

std::optional<ClipboardImage> image_from_pixbuf(GdkPixbuf* pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return std::nullopt;
  Ref<GdkPixbuf> rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                            ? Ref<GdkPixbuf>::ref(pixbuf)
                            : Ref<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4) return std::nullopt;
  ClipboardImage image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.rgba.resize(row * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + row * static_cast<std::size_t>(y),
                pixels + static_cast<std::ptrdiff_t>(stride) * y, row);
  return image;
}

GdkPixbuf* pixbuf_from_image(const ClipboardImage& image) {
  const std::size_t size =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != size) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace clipboard_detail

ClipboardContents read_clipboard(std::chrono::milliseconds limit, Selection which, Read what) {
  if (on_main_thread()) return {};  // the answer needs the GTK loop this thread would block
  auto job = std::make_shared<ReadJob>();
  auto answer = job->done.get_future();
  run_on_main([job, which, what] {
    GtkClipboard* clipboard = clipboard_or_null(which);
    if (!clipboard) {
      job->done.set_value();
      return;
    }
    gtk_clipboard_request_targets(clipboard, on_targets, new TargetsRequest{job, what});
  });
  (void)answer.wait_for(limit);
  std::lock_guard lock(job->mu);
  job->taken = true;
  ClipboardContents got = std::move(job->got);
  std::size_t bytes = 0;
  for (auto& form : job->forms) {
    if (!form) continue;
    bytes += form->data.size();
    got.targets.push_back(std::move(*form));
  }
  if (bytes > kEveryFormLimit) got.targets.clear();
  return got;
}

}  // namespace tolvi::shell
