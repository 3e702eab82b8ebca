#pragma once
// The application's other plugins: login autostart, global shortcuts and the updater's settings.
// Each wraps its worker from shell/plugins/ so the program finds it through App::plugin<T>().

#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/global_shortcut.h"

namespace tolvi::shell {

// Starts the program at login with the given arguments, through an XDG autostart entry.
class Autostart : public Plugin {
 public:
  Autostart(std::string entry_name, std::string description, std::vector<std::string> args)
      : entry_name_(std::move(entry_name)), description_(std::move(description)),
        args_(std::move(args)) {}
  std::string_view name() const override { return "autostart"; }
  std::expected<void, std::string> init(App& app) override;

  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;
  std::expected<bool, std::string> is_enabled() const;

 private:
  std::string entry_name_;
  std::string description_;
  std::vector<std::string> args_;
  std::optional<plugins::LoginAutostart> entry_;
  std::string error_;  // why there is no entry (the executable could not be found)
};

// Global shortcuts; none are registered until the program asks.
class GlobalShortcut : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  std::expected<void, std::string> init(App& app) override;
  // nullptr when no X display can take grabs (for instance under Wayland).
  plugins::GlobalShortcuts* shortcuts() const { return shortcuts_.get(); }
  // Why there are no shortcuts (empty while there are).
  const std::string& unavailable() const { return unavailable_; }

 private:
  std::unique_ptr<plugins::GlobalShortcuts> shortcuts_;
  std::string unavailable_;
};

// Where updates are looked for and the key that signs them.
class Updater : public Plugin {
 public:
  Updater(std::vector<std::string> endpoints, std::string public_key)
      : endpoints_(std::move(endpoints)), public_key_(std::move(public_key)) {}
  std::string_view name() const override { return "updater"; }
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  const std::string& public_key() const { return public_key_; }

 private:
  std::vector<std::string> endpoints_;
  std::string public_key_;
};

}  // namespace tolvi::shell
