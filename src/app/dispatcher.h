#pragma once
// The page-command dispatcher: the table of the program's own commands, the reading of their
// arguments, and where each body runs (at once on the GTK thread, or as a task of its own).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/runtime.h"
#include "shell/app.h"

namespace tolvi::lib {

using Json = nlohmann::json;

// The payload of one call, read key by key. Every reader fails with the sentence the page gets.
class CommandArgs {
 public:
  CommandArgs(std::string command, Json payload, bool bytes_payload);

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<bool, std::string> flag(std::string_view key) const;
  std::expected<std::uint64_t, std::string> whole(std::string_view key) const;
  // Any JSON number.
  std::expected<double, std::string> number(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> opt_flag(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> opt_whole(std::string_view key) const;
  // A JSON object (a record the body reads further).
  std::expected<Json, std::string> object(std::string_view key) const;
  // A JSON object read further by `reader` (const Json& -> std::expected<T, std::string>); the
  // reader's error makes the argument invalid.
  template <typename T, typename Reader>
  std::expected<T, std::string> record(std::string_view key, Reader&& reader) const {
    auto value = object(key);
    if (!value) return std::unexpected(value.error());
    std::expected<T, std::string> read = std::forward<Reader>(reader)(*value);
    if (!read) return std::unexpected(invalid(key, read.error()));
    return read;
  }
  // An array of rectangles, each an array of exactly four numbers.
  std::expected<std::vector<std::array<double, 4>>, std::string> rects(std::string_view key) const;
  // One such rectangle, or none when missing or null.
  std::expected<std::optional<std::array<double, 4>>, std::string> opt_rect(
      std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  // The value under `key`: none when missing (or null where `optional`), else the value.
  std::expected<const Json*, std::string> lookup(std::string_view key, bool optional) const;
  std::string invalid(std::string_view key, std::string_view what) const;
  std::expected<std::array<double, 4>, std::string> rect(std::string_view key, const Json& r) const;

  std::string command_;
  Json payload_;
  bool bytes_;
};

// What a body gets: its arguments, the calling window and the application.
struct Invocation {
  CommandArgs args;
  std::string window;
  shell::App* app = nullptr;
};

// What a command answers: members reach the page in the order the command built them.
using Answer = std::expected<shell::PageJson, std::string>;
using Body = std::function<Answer(const Invocation&)>;
// The body of an async command written as a task of the runtime.
using TaskBody = std::function<rt::Task<Answer>(const Invocation&)>;

enum class Runs { Sync, Async };

class Dispatcher {
 public:
  // Adds a command; a name that is already in the table is an error. An async command gets a
  // task of its own on the runtime: a plain body runs from it on the blocking pool (it may block
  // or wait for a task there), a task body is that task (blocking work inside goes to
  // rt::blocking).
  std::expected<void, std::string> add(std::string name, Runs runs, Body body);
  std::expected<void, std::string> add_task(std::string name, TaskBody body);
  bool contains(std::string_view name) const;
  // The names of the commands that run as `runs`, in name order.
  std::vector<std::string> names(Runs runs) const;
  // Handles one call; false when the name is not in the table (the call is left untouched).
  bool dispatch(shell::Call& call, shell::App& app) const;

 private:
  struct Entry {
    Runs runs;
    Body body;      // sync, or async run inside a task
    TaskBody task;  // async written as a task
  };
  std::map<std::string, Entry, std::less<>> table_;
};

// The table with every command whose body exists.
std::expected<Dispatcher, std::string> make_dispatcher();

}  // namespace tolvi::lib
