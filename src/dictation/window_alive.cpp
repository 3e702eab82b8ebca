#include "dictation/window_alive.h"

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dictation/xcb_display.h"

namespace tolvi::dictation {
namespace {

using xcb::Reply;

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// A stamp of our own, which the answer carries back; a window manager ignores the answers to
// pings it did not send.
std::uint32_t next_stamp() {
  static std::atomic<std::uint32_t> next{0x51000000};
  return next.fetch_add(1);
}

}  // namespace

struct WindowPing::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t protocols = XCB_ATOM_NONE;
  xcb_atom_t ping = XCB_ATOM_NONE;
  std::uint32_t stamp = 0;
  bool got = false;
  ~Impl() {
    if (c) xcb_disconnect(c);
  }
};

WindowPing::WindowPing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowPing::~WindowPing() = default;

std::unique_ptr<WindowPing> WindowPing::send(std::uint64_t window) {
  if (window == 0 || window > 0xffffffffu) return nullptr;
  auto k = std::make_unique<Impl>();
  const xcb_window_t root = xcb::connect_default_screen(k->c);
  if (root == 0) return nullptr;
  k->window = static_cast<xcb_window_t>(window);
  k->protocols = intern(k->c, "WM_PROTOCOLS");
  k->ping = intern(k->c, "_NET_WM_PING");
  if (k->protocols == XCB_ATOM_NONE || k->ping == XCB_ATOM_NONE) return nullptr;

  // Only a window that lists the ping among its protocols answers it.
  Reply<xcb_get_property_reply_t> listed(xcb_get_property_reply(
      k->c, xcb_get_property(k->c, 0, k->window, k->protocols, XCB_ATOM_ATOM, 0, 64), nullptr));
  if (!listed || listed->format != 32) return nullptr;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(listed.get()));
  const int count = xcb_get_property_value_length(listed.get()) / 4;
  bool takes_pings = false;
  for (int i = 0; i < count; ++i) takes_pings = takes_pings || atoms[i] == k->ping;
  if (!takes_pings) return nullptr;

  // The answer goes to the root window for whoever listens to its children.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(k->c, root, XCB_CW_EVENT_MASK, &mask);
  k->stamp = next_stamp();
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = k->window;
  ev.type = k->protocols;
  ev.data.data32[0] = k->ping;
  ev.data.data32[1] = k->stamp;
  ev.data.data32[2] = k->window;
  xcb_send_event(k->c, 0, k->window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(k->c);
  if (xcb_connection_has_error(k->c)) return nullptr;
  return std::unique_ptr<WindowPing>(new WindowPing(std::move(k)));
}

bool WindowPing::answered() {
  Impl& k = *impl_;
  while (!k.got) {
    Reply<xcb_generic_event_t> event(xcb_poll_for_event(k.c));
    if (!event) break;
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
    const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
    k.got = m->type == k.protocols && m->format == 32 && m->data.data32[0] == k.ping &&
            m->data.data32[1] == k.stamp && m->data.data32[2] == k.window;
  }
  return k.got;
}

}  // namespace tolvi::dictation
