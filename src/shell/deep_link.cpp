#include "shell/deep_link.h"

namespace tolvi::shell {

std::expected<void, std::string> DeepLink::init(App& app) {
  app_ = &app;
  handle_cli_arguments(app.args());
  return {};
}

std::expected<void, std::string> DeepLink::register_scheme(std::string_view scheme) {
  if (!app_) return std::unexpected("the deep-link plugin is not set up");
  if (!options_.register_scheme) return std::unexpected("no way to register a scheme here");
  return options_.register_scheme(*app_, scheme);
}

void DeepLink::handle_cli_arguments(const std::vector<std::string>& args) {
  if (!options_.pick_link) return;
  std::optional<std::string> link = options_.pick_link(args, options_.schemes);
  if (!link) return;
  {
    std::lock_guard lock(mu_);
    current_ = *link;
  }
  if (app_) app_->emit(std::string(kNewUrlEvent), Json::array({*link}));
}

std::optional<std::string> DeepLink::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace tolvi::shell
