#pragma once
// Runs the shell in the test process under the test's own X server: the tests' pages served under
// the program's own policy and grants, a "report" command the pages use to hand results to the
// test, and a time limit.

#include <fmt/format.h>
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/dispatcher.h"
#include "shell/app.h"

namespace tolvi::testing {

using Json = nlohmann::json;

// Shared by every test page: `report(name, value)` and `attempt(name, cmd, args)`.
inline const char* kLibJs = R"JS(
window.T = window.__TOLVI__;
window.report = (name, value) => T.invoke('report', { name, value });
window.attempt = async (name, cmd, args) => {
  try { await report(name, { ok: await T.invoke(cmd, args) }); }
  catch (e) { await report(name, { err: e }); }
};
)JS";

inline std::string page(const std::string& script, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"lib.js\"></script>"
         "<script src=\"" + script + "\"></script></head><body>" + body + "</body></html>";
}

inline shell::WindowOptions window(std::string label, std::string page_key) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page_key);
  o.title = "Tolvi test";
  o.width = 480;
  o.height = 360;
  return o;
}

class Harness {
 public:
  std::map<std::string, std::string> assets{{"/lib.js", kLibJs}};
  std::map<std::string, Json> reports;
  // Every asset key the pages asked the page scheme for, in order.
  std::vector<std::string> served;

  // Serves the program's own pages: every file of the source tree's web folder.
  void load_web_folder() {
    const std::filesystem::path web = std::filesystem::path(TOLVI_SOURCE_DIR) / "web";
    for (const auto& item : std::filesystem::recursive_directory_iterator(web)) {
      if (!item.is_regular_file()) continue;
      std::ifstream in(item.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      assets["/" + std::filesystem::relative(item.path(), web).generic_string()] = s.str();
    }
  }
  // Called after each report; return true when the test has what it needs.
  std::function<bool(Harness&)> done = [](Harness&) { return false; };
  // Called once the application is built (create windows here).
  std::function<void(shell::App&)> start;
  // Commands of the test's own, tried before the program's table.
  std::function<bool(shell::Call&, shell::App&)> extra;
  // Adds plugins before the application is built.
  std::function<void(shell::Builder&)> configure;
  // Which framework commands a window's page may call: the program's grants unless a test
  // stands in a window the program never makes.
  std::function<std::expected<void, std::string>(std::string_view, std::string_view, bool)> grants =
      lib::check_grant;
  std::chrono::seconds limit{40};
  shell::App* app = nullptr;

  shell::Config config() {
    shell::Config c;
    c.app_id = "dev.brov.dictation.tests";
    c.product_name = "Tolvi";
    c.find_asset = [this](std::string_view key) -> std::optional<std::string> {
      served.emplace_back(key);
      auto it = assets.find(std::string(key));
      if (it == assets.end()) return std::nullopt;
      return it->second;
    };
    // The program's own content types, policy and grants.
    c.mime_type_for = [](std::string_view key) { return std::string(lib::mime_type_for(key)); };
    c.csp_for = lib::csp_for_asset;
    c.check_grant = grants;
    return c;
  }

  // Builds and runs the application; returns the exit status (0 when `done` said so in time).
  int run() {
    shell::prepare_environment();  // as the program does before its first window
    auto dispatcher = lib::make_dispatcher();
    if (!dispatcher) return 90;
    auto table = std::make_shared<lib::Dispatcher>(std::move(*dispatcher));
    shell::Builder builder(config());
    if (configure) configure(builder);
    builder.invoke_handler([this, table](shell::Call& call, shell::App& a) {
      if (extra && extra(call, a)) return true;
      if (call.command == "report") {
        reports[call.args.value("name", "")] = call.args.value("value", Json());
        call.reply.ok(nullptr);
        if (done(*this)) a.exit(0);
        return true;
      }
      return table->dispatch(call, a);
    });
    auto built = builder.build({"desktop_tests"});
    if (!built) {
      fmt::print("build failed: {}\n", built.error());
      return 91;
    }
    std::unique_ptr<shell::App> owned = std::move(*built);
    app = owned.get();
    // Both sources end with this run: a later run in the same process must not meet them.
    const guint limit_source = g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
          static_cast<shell::App*>(data)->exit(92);
          return G_SOURCE_CONTINUE;  // removed below, with the run
        },
        app);
    // `done` is also asked now and then, for conditions no page reports.
    const guint poll_source = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Harness*>(data);
          if (self->app && self->done(*self)) self->app->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
    if (start) start(*app);
    int status = app->run();
    g_source_remove(limit_source);
    g_source_remove(poll_source);
    keep_to_the_end(std::move(owned));
    return status;
  }

  // The program never destroys its application: the threads it starts hold it until the process
  // ends (with _Exit). A test's application lives as long, or a thread still at work when the run
  // ends (a preview, a watchdog, the last step of a hold) calls into a freed one. Its windows
  // close with the run, as they did when it was destroyed.
  static void keep_to_the_end(std::unique_ptr<shell::App> app) {
    for (const std::string& label : app->window_labels()) app->close_window(label);
    while (!app->window_labels().empty()) g_main_context_iteration(nullptr, TRUE);
    static auto* kept = new std::vector<std::unique_ptr<shell::App>>;
    kept->push_back(std::move(app));
  }
};

}  // namespace tolvi::testing
