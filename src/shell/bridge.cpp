// The bridge: a page's commands to the native side and their answers, events and scripts from the
// native side to the pages, and the queue that holds them until a page is ready.
#include <exception>

#include "shell/app_impl.h"
#include "util/log.h"

namespace tolvi::shell {

using detail::is_page_uri;

namespace {

std::string to_js(const PageJson& value) {
  return value.dump(-1, ' ', false, PageJson::error_handler_t::replace);
}

}  // namespace

Reply App::Impl::make_reply(WebKitScriptMessageReply* reply, JSCContext* context,
                            const std::string& label) {
  std::uint64_t id = next_reply++;
  replies.emplace(id, Pending{Ref<WebKitScriptMessageReply>::ref(reply),
                              Ref<JSCContext>::ref(context), label});
  auto state = std::make_shared<Reply::State>();
  state->app = weak_from_this();
  state->id = id;
  return Reply(std::move(state));
}

void App::Impl::finish(std::uint64_t id, const std::expected<PageJson, std::string>& result) {
  auto it = replies.find(id);
  if (it == replies.end()) return;  // the page is gone
  Pending p = std::move(it->second);
  replies.erase(it);
  if (result) {
    std::string text = to_js(*result);
    JSCValue* value = jsc_value_new_string(p.context.get(), text.c_str());
    webkit_script_message_reply_return_value(p.reply.get(), value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(p.reply.get(), result.error().c_str());
  }
}

void App::Impl::evaluate(Window& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void App::Impl::send_script(Window& w, std::optional<std::string> event, std::string script) {
  if (!w.ready) {
    w.waiting.emplace_back(std::move(event), std::move(script));
    return;
  }
  if (event && !w.events.contains(*event)) return;
  evaluate(w, script);
}

void App::Impl::page_ready(Window& w) {
  w.ready = true;
  auto waiting = std::move(w.waiting);
  w.waiting.clear();
  for (auto& [event, script] : waiting) {
    if (event && !w.events.contains(*event)) continue;
    evaluate(w, script);
  }
}

std::string App::Impl::emit_script(const std::string& event, const PageJson& payload) {
  return fmt::format("window.__TOLVI__&&window.__TOLVI__.__emit({},{})", to_js(PageJson(event)),
                     to_js(payload));
}

void App::Impl::deliver(const std::string& event, const PageJson& payload,
                        const std::string* only) {
  std::vector<std::function<void(const Json&)>> native;
  if (!only) {
    std::lock_guard lock(listeners->mu);
    for (auto& [id, entry] : listeners->map)
      if (entry.first == event) native.push_back(entry.second);
  }
  // Native listeners read members by name: they get the sorted form.
  const Json sorted = native.empty() ? Json() : Json(payload);
  for (auto& fn : native) {
    try {
      fn(sorted);
    } catch (const std::exception& e) {
      util::log("[shell] a listener of {} failed: {}", event, e.what());
    } catch (...) {
      util::log("[shell] a listener of {} failed", event);
    }
  }
  std::string script = emit_script(event, payload);
  for (auto& [label, w] : windows)
    if (!only || label == *only) send_script(*w, event, script);
}

void App::Impl::on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  Reply reply = make_reply(raw_reply, jsc_value_get_context(value), w.label);
  // Only the program's own pages may talk to the native side.
  if (!is_page_uri(webkit_web_view_get_uri(w.view))) {
    reply.fail("the calling page is not one of the program's pages");
    return;
  }
  GCharPtr text(jsc_value_to_json(value, 0));
  Json message = text ? Json::parse(text.get(), nullptr, false) : Json();
  if (!message.is_object()) {
    reply.fail("the message is not a command");
    return;
  }
  if (message.contains("ready")) {
    reply.ok(nullptr);
    page_ready(w);
    return;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    reply.fail("the message is not a command");
    return;
  }
  Call call;
  call.command = cmd->get<std::string>();
  call.window = w.label;
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    gsize len = 0;
    std::string b64 = bytes->get<std::string>();
    guchar* data = g_base64_decode(b64.c_str(), &len);
    call.bytes = std::string(reinterpret_cast<const char*>(data), len);
    g_free(data);
  } else if (auto args = message.find("args"); args != message.end()) {
    call.args = std::move(*args);
  } else {
    call.args = Json::object();
  }
  if (call.command.starts_with("plugin:")) {
    framework_command(w, call.command, call.args, std::move(reply));
    return;
  }
  call.reply = std::move(reply);
  bool handled = false;
  try {
    handled = handler && handler(call, *owner);
  } catch (const std::exception& e) {
    call.reply.fail(e.what());
    return;
  } catch (...) {
    call.reply.fail("the command failed");
    return;
  }
  if (!handled) call.reply.fail(fmt::format("Command {} not found", call.command));
}

void App::Impl::framework_command(Window& w, const std::string& command, const Json& args,
                                  Reply reply) {
  bool allowed = config.check_grant && config.check_grant(command, w.label, true).has_value();
  if (!allowed) {
    reply.fail(fmt::format("Command {} not allowed by ACL", command));
    return;
  }
  auto event_arg = [&]() -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
    auto event = event_arg();
    if (!event) {
      reply.fail(fmt::format("command {} missing required key event", command));
      return;
    }
    if (command == "plugin:event|listen")
      w.events.insert(*event);
    else if (auto it = w.events.find(*event); it != w.events.end())
      w.events.erase(it);
    reply.ok(nullptr);
    return;
  }
  GtkWindow* gw = GTK_WINDOW(w.widget);
  if (command == "plugin:window|is_maximized") {
    reply.ok(static_cast<bool>(gtk_window_is_maximized(gw)));
    return;
  }
  if (command == "plugin:window|close") {
    reply.ok(nullptr);
    // Posted: the window must not end inside the signal of its own page's call.
    run_on_main([weak = weak_from_this(), label = w.label] {
      if (auto self = weak.lock())
        if (Window* win = self->find(label)) gtk_window_close(GTK_WINDOW(win->widget));
    });
    return;
  }
  if (command == "plugin:window|minimize") {
    gtk_window_iconify(gw);
  } else if (command == "plugin:window|toggle_maximize" ||
             command == "plugin:window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(gw))
      gtk_window_unmaximize(gw);
    else
      gtk_window_maximize(gw);
  } else if (command == "plugin:window|start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.widget));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
      reply.fail("there is no pointer to drag the window with");
      return;
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
  } else {
    reply.fail(fmt::format("Command {} not found", command));
    return;
  }
  reply.ok(nullptr);
}

// ---- Reply -----------------------------------------------------------------------------------

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->answered.load()) fail("the command ended without an answer");
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (state_ && !state_->answered.load()) fail("the command ended without an answer");
}

void Reply::answer(std::expected<PageJson, std::string> result) {
  if (!state_ || state_->answered.exchange(true)) return;
  run_on_main([app = state_->app, id = state_->id, result = std::move(result)] {
    if (auto self = app.lock()) self->finish(id, result);
  });
}

namespace detail {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->on_message(*w, value, reply);
  return TRUE;
}

}  // namespace detail

// ---- App: scripts and events -------------------------------------------------------------------

void App::eval(std::string label, std::string script) {
  run_on_main([weak = std::weak_ptr<Impl>(impl_), label = std::move(label),
               script = std::move(script)]() mutable {
    if (auto self = weak.lock())
      if (Window* w = self->find(label)) self->send_script(*w, std::nullopt, std::move(script));
  });
}

void App::emit(std::string event, PageJson payload) {
  run_on_main([weak = std::weak_ptr<Impl>(impl_), event = std::move(event),
               payload = std::move(payload)] {
    if (auto self = weak.lock()) self->deliver(event, payload, nullptr);
  });
}

void App::emit_to(std::string label, std::string event, PageJson payload) {
  run_on_main([weak = std::weak_ptr<Impl>(impl_), label = std::move(label),
               event = std::move(event), payload = std::move(payload)] {
    if (auto self = weak.lock()) self->deliver(event, payload, &label);
  });
}

util::Registration App::listen(std::string event, std::function<void(const Json&)> handler) {
  auto& table = *impl_->listeners;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(table.mu);
    id = table.next++;
    table.map.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  }
  return util::Registration(
      [weak = std::weak_ptr<Impl::Listeners>(impl_->listeners), id] {
        if (auto table = weak.lock()) {
          std::lock_guard lock(table->mu);
          table->map.erase(id);
        }
      });
}

}  // namespace tolvi::shell
