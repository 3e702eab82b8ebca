#pragma once
// Login autostart through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop).

#include <expected>
#include <string>
#include <vector>

namespace tolvi::shell::plugins {

class LoginAutostart {
 public:
  // `name` names the entry file, `app_name` is shown by the desktop's session settings;
  // the entry runs `executable` (absolute path) with `args`.
  LoginAutostart(std::string name, std::string app_name, std::string description,
                 std::string executable, std::vector<std::string> args);

  // The same for the running executable.
  static std::expected<LoginAutostart, std::string> for_this_program(std::string name,
                                                                     std::string app_name,
                                                                     std::string description,
                                                                     std::vector<std::string> args);

  std::string entry_path() const;
  std::expected<void, std::string> enable() const;
  // Removes the entry; an entry that is not there is not an error.
  std::expected<void, std::string> disable() const;
  // True when the entry exists and is not marked hidden (the desktop's way of deleting it).
  std::expected<bool, std::string> is_enabled() const;

 private:
  std::string name_;
  std::string app_name_;
  std::string description_;
  std::string executable_;
  std::vector<std::string> args_;
};

}  // namespace tolvi::shell::plugins
