#pragma once
// Links of the program's URL schemes: registration with the desktop, the link a launch was given,
// and the event that tells the program (and listening pages) about a new link.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace tolvi::shell {

class DeepLink : public Plugin {
 public:
  // The event of a new link; its payload is a JSON array of link texts.
  static constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

  struct Options {
    std::vector<std::string> schemes;
    // The link in a launch's arguments (program path first), or none.
    std::function<std::optional<std::string>(const std::vector<std::string>& args,
                                             const std::vector<std::string>& schemes)>
        pick_link;
    // Makes the desktop hand links of `scheme` to this program.
    std::function<std::expected<void, std::string>(App& app, std::string_view scheme)>
        register_scheme;
  };

  explicit DeepLink(Options options) : options_(std::move(options)) {}
  std::string_view name() const override { return "deep-link"; }
  std::expected<void, std::string> init(App& app) override;

  const std::vector<std::string>& schemes() const { return options_.schemes; }
  std::expected<void, std::string> register_scheme(std::string_view scheme);

  // Looks at a launch's arguments: a link found there becomes the current link and is announced
  // with kNewUrlEvent.
  void handle_cli_arguments(const std::vector<std::string>& args);
  std::optional<std::string> current() const;

 private:
  Options options_;
  App* app_ = nullptr;
  mutable std::mutex mu_;
  std::optional<std::string> current_;
};

}  // namespace tolvi::shell
