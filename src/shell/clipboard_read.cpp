// Reading another application's clipboard over an X connection of the caller's own, on the
// caller's thread: the GTK thread never carries a large copy (while it does, it serves nothing
// else and notices no fetch), an answer that comes in increments is followed for as long as it
// keeps coming, and a read given up half way costs nothing once its connection closes (which
// waits for an answer the owner still owes it, lest the owner write to a window gone). The text
// comes first, then the image, then every other form, one at a time as owners answer them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "shell/clipboard_impl.h"
#include "util/gobj.h"

namespace tolvi::shell {
namespace {

using namespace clipboard_detail;
using util::Ref;
using Clock = std::chrono::steady_clock;

// A copy whose other forms come to more than this keeps only its text and image.
constexpr std::size_t kEveryFormLimit = std::size_t{16} << 20;
// The text alone may be this large.
constexpr std::size_t kTextLimit = std::size_t{256} << 20;
// An answer in increments goes on while each increment comes within this of the one before, up to
// this long after the start of the read; the other forms, after the text and the image, must
// begin to come within it too (an application that answers one form late, as a file manager may
// its file addresses, keeps it).
constexpr std::chrono::milliseconds kIncrementGap{1000};
constexpr std::chrono::milliseconds kReadCap{6000};
// A read given up keeps its window this long for the owner's answer still owed to it: written to
// a window gone, the answer is an error, which ends an owner on Xlib's default error handler.
constexpr std::chrono::seconds kOwedAnswerWait{30};
// Bytes asked for in one property read (in 32-bit units).
constexpr std::uint32_t kPropertyChunk = (std::uint32_t{4} << 20) / 4;

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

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

// The image types gdk-pixbuf reads, by MIME type.
const std::unordered_set<std::string>& image_types() {
  static const std::unordered_set<std::string> types = [] {
    std::unordered_set<std::string> out;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f; f = f->next) {
      gchar** mimes = gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(f->data));
      for (gchar** m = mimes; m && *m; ++m) out.insert(*m);
      g_strfreev(mimes);
    }
    g_slist_free(formats);
    return out;
  }();
  return types;
}

// Text targets, best first.
constexpr std::string_view kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING",
                                             "TEXT", "text/plain"};

// An owner's answer: its type's name, format and bytes as the server holds them.
struct Answer {
  std::string type;
  int format = 8;
  std::string bytes;
};
enum class Missing { Refused, Late, TooLarge };

// The text of an answer as UTF-8, when it is text this program reads.
std::optional<std::string> text_of(const Answer& a) {
  if (a.format != 8) return std::nullopt;
  if (a.type == "STRING") {
    // Latin-1.
    gchar* utf8 = g_convert(a.bytes.data(), static_cast<gssize>(a.bytes.size()), "UTF-8",
                            "ISO-8859-1", nullptr, nullptr, nullptr);
    if (!utf8) return std::nullopt;
    std::string out(utf8);
    g_free(utf8);
    return out;
  }
  if (a.type == "COMPOUND_TEXT") return std::nullopt;
  if (!g_utf8_validate(a.bytes.data(), static_cast<gssize>(a.bytes.size()), nullptr))
    return std::nullopt;
  return a.bytes;
}

std::optional<ClipboardImage> image_of(const Answer& a, const std::string& mime) {
  GError* error = nullptr;
  Ref<GdkPixbufLoader> loader =
      Ref<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_mime_type(mime.c_str(), &error));
  if (error) g_error_free(error);
  if (!loader) return std::nullopt;
  const bool read = gdk_pixbuf_loader_write(loader.get(),
                                            reinterpret_cast<const guchar*>(a.bytes.data()),
                                            a.bytes.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!read || !closed) return std::nullopt;
  return image_from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// The next event on `c` by `deadline`, or none.
Reply<xcb_generic_event_t> next_event(xcb_connection_t* c, Clock::time_point deadline) {
  for (;;) {
    if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return Reply<xcb_generic_event_t>(e);
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)) + 1);
  }
}

// What an owner still has to write to a reader's window: nothing, its notice (with the property
// before it), or the next piece of an answer in increments.
enum class Owed { Nothing, Notice, Piece };

// Whether `event` is the owner's write that was owed to `window`.
bool pays(const xcb_generic_event_t& event, Owed owed, xcb_window_t window, xcb_atom_t property) {
  const auto type = event.response_type & 0x7f;
  if (owed == Owed::Notice && type == XCB_SELECTION_NOTIFY)
    return reinterpret_cast<const xcb_selection_notify_event_t&>(event).requestor == window;
  if (owed == Owed::Piece && type == XCB_PROPERTY_NOTIFY) {
    const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(event);
    return p.window == window && p.atom == property && p.state == XCB_PROPERTY_NEW_VALUE;
  }
  return false;
}

// Closes `c` once the owner wrote what it owed to `window`, or the bound passed, on a thread of
// its own.
void close_when_answered(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                         Owed owed) {
  std::thread([c, window, property, owed] {
    pthread_setname_np(pthread_self(), "clipboard-owed");
    const auto until = Clock::now() + kOwedAnswerWait;
    while (auto event = next_event(c, until))
      if (pays(*event, owed, window, property)) break;
    xcb_disconnect(c);
  }).detach();
}

// One connection and a window of its own to receive the answers on.
class Reader {
 public:
  ~Reader() {
    if (!c_) return;
    if (owed_ != Owed::Nothing && !xcb_connection_has_error(c_)) {
      close_when_answered(c_, window_, property_, owed_);
      return;
    }
    xcb_disconnect(c_);
  }

  bool open(Selection which) {
    int screen_no = 0;
    c_ = xcb_connect(nullptr, &screen_no);
    if (xcb_connection_has_error(c_)) return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem <= 0) return false;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    selection_ = which == Selection::Primary ? xcb_atom_t{XCB_ATOM_PRIMARY} : atom("CLIPBOARD");
    property_ = atom("TOLVI_CLIPBOARD_READ");
    incr_ = atom("INCR");
    return selection_ != XCB_ATOM_NONE && property_ != XCB_ATOM_NONE && !xcb_connection_has_error(c_);
  }

  bool owned() {
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr));
    return r && r->owner != XCB_WINDOW_NONE;
  }

  xcb_atom_t atom(std::string_view name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // The names of `atoms`, asked all at once.
  std::vector<std::string> names(const std::vector<xcb_atom_t>& atoms) {
    std::vector<xcb_get_atom_name_cookie_t> asked;
    for (xcb_atom_t a : atoms) asked.push_back(xcb_get_atom_name(c_, a));
    std::vector<std::string> out;
    for (auto cookie : asked) {
      Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, cookie, nullptr));
      out.emplace_back(r ? std::string(xcb_get_atom_name_name(r.get()),
                                       static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())))
                         : std::string());
    }
    return out;
  }

  // Asks the owner for `target` and takes its answer: it must begin to come by `first`, and
  // an answer in increments goes on while each comes within kIncrementGap, up to `cap`.
  std::expected<Answer, Missing> convert(xcb_atom_t target, Clock::time_point first,
                                         Clock::time_point cap, std::size_t largest) {
    xcb_delete_property(c_, window_, property_);
    xcb_convert_selection(c_, window_, selection_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    owed_ = Owed::Notice;
    std::optional<bool> given;  // the owner's notice: whether it gave the property
    while (!given) {
      Reply<xcb_generic_event_t> event = next_event(c_, first);
      if (!event) return std::unexpected(Missing::Late);
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
      if (n->requestor != window_ || n->selection != selection_ || n->target != target) continue;
      given = n->property != XCB_ATOM_NONE;
    }
    owed_ = Owed::Nothing;
    if (!*given) return std::unexpected(Missing::Refused);
    xcb_atom_t type = XCB_ATOM_NONE;
    auto answer = take_property(largest, type);
    if (!answer) return answer;
    if (type != incr_) return answer;
    owed_ = Owed::Piece;  // its first piece, now that the property is gone

    // In increments: each new value of the property is the next piece; an empty one ends it.
    Answer whole;
    bool typed = false;
    for (;;) {
      Reply<xcb_generic_event_t> event =
          next_event(c_, std::min(Clock::now() + kIncrementGap, cap));
      if (!event) return std::unexpected(Missing::Late);
      if (!pays(*event, Owed::Piece, window_, property_)) continue;
      owed_ = Owed::Nothing;
      xcb_atom_t piece_type = XCB_ATOM_NONE;
      auto piece = take_property(largest - std::min(largest, whole.bytes.size()), piece_type);
      if (!piece) return piece;
      if (piece->bytes.empty()) return whole;
      owed_ = Owed::Piece;
      if (!typed) {
        whole.type = piece->type;
        whole.format = piece->format;
        typed = true;
      }
      whole.bytes += piece->bytes;
    }
  }

 private:
  // The property's value, deleted once read; `type` is its type atom.
  std::expected<Answer, Missing> take_property(std::size_t largest, xcb_atom_t& type) {
    Answer a;
    std::uint32_t offset = 0;
    for (;;) {
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
          c_,
          xcb_get_property(c_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset,
                           kPropertyChunk),
          nullptr));
      if (!r || r->type == XCB_ATOM_NONE) return std::unexpected(Missing::Refused);
      type = r->type;
      a.format = r->format;
      const int length = xcb_get_property_value_length(r.get());
      if (length > 0) a.bytes.append(static_cast<const char*>(xcb_get_property_value(r.get())),
                                     static_cast<std::size_t>(length));
      if (a.bytes.size() > largest) return std::unexpected(Missing::TooLarge);
      if (r->bytes_after == 0) break;
      offset += static_cast<std::uint32_t>(length) / 4;
    }
    xcb_delete_property(c_, window_, property_);
    xcb_flush(c_);
    if (type != incr_) a.type = names({type}).front();
    return a;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
  xcb_atom_t incr_ = XCB_ATOM_NONE;
  Owed owed_ = Owed::Nothing;
};

// A form kept as Xlib hands it over, which is how it is served again: format-32 items as longs.
ClipboardTarget form_of(std::string name, Answer a) {
  if (a.format == 32) {
    std::string longs;
    for (std::size_t i = 0; i + 4 <= a.bytes.size(); i += 4) {
      std::uint32_t item = 0;
      std::memcpy(&item, a.bytes.data() + i, 4);
      const unsigned long wide = item;
      longs.append(reinterpret_cast<const char*>(&wide), sizeof wide);
    }
    a.bytes = std::move(longs);
  }
  return ClipboardTarget{std::move(name), std::move(a.type), a.format, std::move(a.bytes)};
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
  if (on_main_thread()) return {};  // answering our own reads needs the GTK loop
  // What this process serves is looked at on the GTK thread, where every change of it is made: a
  // change on its way there (an earlier clipboard being put back) comes first.
  auto served = on_main_within<std::shared_ptr<const ClipboardContents>>(
      [which] { return clipboard_served(which); }, limit);
  if (!served) {
    ClipboardContents none;
    none.unread = true;
    return none;
  }
  if (*served) {
    ClipboardContents mine = **served;
    if (which == Selection::Primary) mine.image.reset();
    if (what != Read::Everything) mine.targets.clear();
    return mine;
  }
  const auto start = Clock::now();
  const auto text_by = start + limit;
  const auto cap = start + std::max(limit, kReadCap);
  ClipboardContents got;
  Reader reader;
  if (!reader.open(which) || !reader.owned()) return got;

  // What the owner offers.
  auto listed = reader.convert(reader.atom("TARGETS"), text_by, cap, kEveryFormLimit);
  if (!listed) {
    got.unread = listed.error() == Missing::Late;
    return got;
  }
  std::vector<xcb_atom_t> atoms;
  if (listed->format == 32)
    for (std::size_t i = 0; i + 4 <= listed->bytes.size(); i += 4) {
      std::uint32_t a = 0;
      std::memcpy(&a, listed->bytes.data() + i, 4);
      atoms.push_back(a);
    }
  const std::vector<std::string> names = reader.names(atoms);
  const auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  got.secret = index_of("x-kde-passwordManagerHint").has_value();

  // The text first: it is what must come back at the least.
  std::optional<std::size_t> text_at;
  std::optional<Answer> text_answer;
  for (std::string_view name : kTextTargets) {
    text_at = index_of(name);
    if (!text_at) continue;
    auto answer = reader.convert(atoms[*text_at], text_by, cap, kTextLimit);
    if (answer) {
      got.text = text_of(*answer);
      text_answer = std::move(*answer);
    } else if (answer.error() != Missing::Refused) {
      got.unread = true;
    }
    break;
  }

  std::vector<std::size_t> image_at;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (image_types().contains(names[i])) image_at.push_back(i);
  if (which == Selection::Clipboard && !image_at.empty() && !got.unread) {
    // PNG where offered, else the first the owner lists.
    std::size_t pick = image_at.front();
    if (auto png = index_of("image/png")) pick = *png;
    auto answer = reader.convert(atoms[pick], text_by, cap, kEveryFormLimit);
    if (answer) {
      got.image = image_of(*answer, names[pick]);
    } else if (answer.error() != Missing::Refused) {
      got.unread = true;
    }
  }
  if (what != Read::Everything || got.unread) return got;

  // Every other form, in the owner's order, while it answers in time. The text counts once: its
  // other names (STRING, TEXT, text/plain, …) count only what they hold beyond it.
  const auto forms_by = cap;
  const std::size_t text_bytes = text_answer ? text_answer->bytes.size() : 0;
  if (text_bytes > kEveryFormLimit) return got;  // the text alone is past it
  std::size_t bytes = text_bytes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || names_no_content(names[i]) || image_types().contains(names[i]))
      continue;
    if (text_at && i == *text_at && text_answer) {
      got.targets.push_back(form_of(names[i], *text_answer));
      continue;
    }
    const bool text_alias = std::ranges::find(kTextTargets, names[i]) != std::end(kTextTargets);
    const std::size_t already_counted = text_alias ? text_bytes : 0;
    const std::size_t room = kEveryFormLimit - std::min(kEveryFormLimit, bytes) + already_counted;
    auto answer = reader.convert(atoms[i], forms_by, cap, room);
    if (!answer && answer.error() == Missing::Refused) continue;
    if (!answer && answer.error() == Missing::TooLarge) {
      got.targets.clear();
      break;
    }
    // The owner is behind: it answers in turn, so every later form would be late too.
    if (!answer) {
      for (std::size_t j = i; j < names.size(); ++j)
        if (!names[j].empty() && !names_no_content(names[j]) && !image_types().contains(names[j]))
          got.missing.push_back(names[j]);
      break;
    }
    bytes += answer->bytes.size() - std::min(answer->bytes.size(), already_counted);
    got.targets.push_back(form_of(names[i], std::move(*answer)));
  }
  if (bytes > kEveryFormLimit) got.targets.clear();
  return got;
}

bool clipboard_owned_elsewhere() {
  if (clipboard_served()) return false;
  Reader reader;
  return reader.open(Selection::Clipboard) && reader.owned();
}

}  // namespace tolvi::shell
