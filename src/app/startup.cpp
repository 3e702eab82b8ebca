#include "app/startup.h"

#include <gio/gio.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include "account/sign_in.h"
#include "build_config.h"
#include "app/context.h"
#include "net/service.h"
#include "app/selftest.h"
#include "app/settings/store.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/once.h"

namespace tolvi::lib {

namespace {

int g_argc = 0;
char** g_argv = nullptr;

util::OnceCell<std::string> g_api_origin;      // API_ORIGIN
util::OnceCell<std::string> g_token_override;  // TOKEN_OVERRIDE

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

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host as an origin writes it: lower case, IPv6 compressed and in brackets.
std::string origin_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) {
    std::string text(host);
    std::string out;
    if (GInetAddress* addr = g_inet_address_new_from_string(text.c_str())) {
      gchar* s = g_inet_address_to_string(addr);
      out = s;
      g_free(s);
      g_object_unref(addr);
    } else {
      out = text;
    }
    return "[" + ascii_lower(out) + "]";
  }
  return ascii_lower(host);
}

void self_test_mode(const Args& args, const std::string& clip) {
  install_crypto_provider();
  UriPtr url(parse_url(api_base()), &g_uri_unref);
  if (!url) fatal("api url");
  set_api_origin(url.get());
  selftest::run_mode(clip, args);
}

[[noreturn]] void normal_mode(Args args) {
  install_crypto_provider();
  const std::string base = api_base();
  UriPtr url(parse_url(base), &g_uri_unref);
  if (!url) fatal("the API address is a URL");
  set_api_origin(url.get());
  const bool at_login = launched_at_login(args);
  util::log_line(start_line(at_login, web_origin(), base));
  run_normal_app(std::move(args), at_login);
}

std::optional<std::filesystem::path> home_from_user_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(pw.pw_dir);
  }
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
  run_on_large_stack([] { generate_context(); });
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

GUri* parse_url(std::string_view text) {
  const std::string s(text);
  GUri* url = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (url == nullptr) return nullptr;
  const char* host = g_uri_get_host(url);
  if (is_special_scheme(ascii_lower(g_uri_get_scheme(url))) && (host == nullptr || !*host)) {
    g_uri_unref(url);
    return nullptr;
  }
  return url;
}

std::string ascii_origin(GUri* url) {
  const std::string scheme = ascii_lower(g_uri_get_scheme(url));
  const char* host = g_uri_get_host(url);
  if (!is_special_scheme(scheme) || host == nullptr || !*host) return "null";
  std::string out = scheme + "://" + origin_host(host);
  const int port = g_uri_get_port(url);
  if (port >= 0 && port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

void set_api_origin(GUri* url) {
  g_api_origin.set(ascii_origin(url));
}

std::string api_origin() {
  return g_api_origin.get_or_init([] {
    UriPtr url(parse_url(api_base()), &g_uri_unref);
    return url ? ascii_origin(url.get()) : std::string("null");
  });
}

void set_token_override(std::string token) {
  g_token_override.set(std::move(token));
}

const std::string* token_override() {
  return g_token_override.get();
}

void run_sign_in_url_mode(const Args& args) {
  UriPtr url(parse_url(api_base()), &g_uri_unref);
  if (!url) fatal("api url");
  set_api_origin(url.get());
  // A fresh PKCE pair each time; nothing of it is kept.
  const auth_flow::PendingSignIn pair = auth_flow::new_pkce();
  write_output(args, auth_flow::authorize_url(pair.challenge, pair.state));
}

std::optional<std::filesystem::path> config_file_path(std::string_view name) {
  std::optional<std::filesystem::path> base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = std::filesystem::path(xdg);
  } else {
    const char* home = std::getenv("HOME");
    std::optional<std::filesystem::path> home_dir;
    if (home != nullptr && home[0] != '\0') {
      home_dir = std::filesystem::path(home);
    } else {
      home_dir = home_from_user_database();
    }
    if (!home_dir) return std::nullopt;
    base = *home_dir / ".config";
  }
  return *base / build::kAppIdentifier / name;
}

std::optional<std::filesystem::path> app_data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / "Brov Dictation";
}

void load_settings() {
  const auto path = config_file_path("settings.json");
  settings_window::Prefs prefs = settings_window::default_prefs();
  if (path) {
    if (auto bytes = util::read_file(*path)) {
      if (auto read = settings_window::parse_prefs(*bytes)) prefs = std::move(*read);
    }
  }
  settings_window::set_settings_file(path);
  auto slot = settings_window::lock_settings();
  *slot = std::move(prefs);
}

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tolvi::lib
