#pragma once
// Desktop notifications through the session's notification service. Showing one never blocks the
// caller; a failure to show it is ignored (or reported to the optional callback).

#include <functional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace tolvi::shell {

class Notification : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  std::expected<void, std::string> init(App& app) override;

  // Shows a notification with a title and a body, from any thread. `shown`, when given, is called
  // on the GTK thread with whether the notification service took it.
  void show(std::string title, std::string body, std::function<void(bool shown)> shown = {});

 private:
  std::string app_name_;
};

}  // namespace tolvi::shell
