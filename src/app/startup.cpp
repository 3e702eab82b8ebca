#include "app/startup.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include "app/context.h"
#include "app/selftest.h"
#include "build_config.h"
#include "net/origin.h"
#include "net/service.h"
#include "util/log.h"
#include "util/timeline.h"

namespace tolvi::lib {

namespace {

int g_argc = 0;
char** g_argv = nullptr;

using UriPtr = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

// Runs `work` on a thread with an 8 MiB stack and waits for it.
void run_on_large_stack(std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
  const bool sized = pthread_attr_setstacksize(&attr, std::size_t{8} << 20) == 0;
  pthread_t thread;
  const auto entry = [](void* arg) -> void* {
    auto* fn = static_cast<std::function<void()>*>(arg);
    try {
      (*fn)();
    } catch (const std::exception& e) {
      fatal(e.what());
    } catch (...) {
      fatal("the application configuration could not be built");
    }
    return nullptr;
  };
  const bool created = sized && pthread_create(&thread, &attr, entry, &work) == 0;
  pthread_attr_destroy(&attr);
  if (!created) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
}

[[noreturn]] void self_test_mode(const Args& args, const std::string& clip) {
  install_crypto_provider();
  UriPtr url(parse_url(api_base()), &g_uri_unref);
  if (!url) fatal("api url");
  set_api_origin(url.get());
  selftest::run_mode(clip, args);
  // The live sessions' tasks are still running: end without tearing down what they use.
  std::fflush(stdout);
  std::_Exit(0);
}

[[noreturn]] void normal_mode(Args args) {
  const std::string base = api_base();
  UriPtr url(parse_url(base), &g_uri_unref);
  if (!url) fatal("the API address is a URL");
  set_api_origin(url.get());
  const bool at_login = launched_at_login(args);
  util::log_line(start_line(at_login, web_origin(), base));
  run_normal_app(std::move(args), at_login);
}

}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  run();
  std::fflush(stdout);
  return 0;
}

void run() {
  util::startup_step("main");
  run_on_large_stack([] { generate_context(); });
  util::startup_step("context");
  const Args args = process_args();
  const Mode mode = choose_mode(args);
  switch (mode.kind) {
    case Mode::SignInUrl:
      run_sign_in_url_mode(args);
      return;
    case Mode::SelfTest:
      self_test_mode(args, mode.clip);
      return;
    case Mode::Normal:
      normal_mode(args);
  }
}

Args process_args() {
  // Arguments are taken as the bytes they are; none is refused for not being UTF-8.
  Args args;
  args.reserve(static_cast<std::size_t>(std::max(g_argc, 0)));
  for (int i = 0; i < g_argc; ++i) args.emplace_back(g_argv[i] ? g_argv[i] : "");
  return args;
}

std::optional<std::string> arg_value(const Args& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

void write_output(const Args& args, std::string_view text) {
  if (auto path = arg_value(args, "--out")) {
    if (std::FILE* f = std::fopen(path->c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    return;
  }
  util::log_line(text);
}

Mode choose_mode(const Args& args) {
  if (std::find(args.begin(), args.end(), "--sign-in-url") != args.end()) {
    return {Mode::SignInUrl, {}};
  }
  if (auto clip = arg_value(args, "--self-test")) return {Mode::SelfTest, std::move(*clip)};
  return {Mode::Normal, {}};
}

bool launched_at_login(const Args& args) {
  return std::find(args.begin(), args.end(), "--autostart") != args.end();
}

std::string start_line(bool at_login, std::string_view web_origin, std::string_view api_base) {
  return fmt::format("[app] {} {} starting{} (site {}, api {})", build::kProductName,
                     generate_context().version, at_login ? " at login" : "", web_origin, api_base);
}

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

void end_start(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace tolvi::lib
