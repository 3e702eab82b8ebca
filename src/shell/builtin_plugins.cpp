#include "shell/builtin_plugins.h"

namespace tolvi::shell {

std::expected<void, std::string> Autostart::init(App& app) {
  auto entry = plugins::LoginAutostart::for_this_program(entry_name_, app.config().product_name,
                                                         description_, args_);
  if (entry)
    entry_.emplace(std::move(*entry));
  else
    error_ = entry.error();
  return {};
}

std::expected<void, std::string> Autostart::enable() const {
  if (!entry_) return std::unexpected(error_);
  return entry_->enable();
}

std::expected<void, std::string> Autostart::disable() const {
  if (!entry_) return std::unexpected(error_);
  return entry_->disable();
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  if (!entry_) return std::unexpected(error_);
  return entry_->is_enabled();
}

std::expected<void, std::string> GlobalShortcut::init(App&) {
  // Without a display for grabs the program still runs; the hotkeys find no shortcuts here.
  if (auto started = plugins::GlobalShortcuts::start())
    shortcuts_ = std::move(*started);
  else
    unavailable_ = started.error().message;
  return {};
}

}  // namespace tolvi::shell
