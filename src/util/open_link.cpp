#include "util/open_link.h"

#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/own_env.h"

namespace tolvi::lib {
namespace {

constexpr const char* kOpener = "xdg-open";

std::string error_text(int code) {
  char buf[256];
  // GNU strerror_r gives the text (in buf or a static string).
  return std::string(strerror_r(code, buf, sizeof buf));
}

bool web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

}  // namespace

std::expected<std::string, std::string> normalize_link(std::string_view link) {
  const std::string text(link);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(),
                          GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), &error);
  if (uri == nullptr) {
    std::string why = error ? error->message : "unreadable";
    g_clear_error(&error);
    return std::unexpected(fmt::format("not a URL: {}", why));
  }
  std::string scheme = g_uri_get_scheme(uri);
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  if (web_scheme(scheme)) {
    const bool bad_host = host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
                            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
                          });
    if (bad_host) {
      g_uri_unref(uri);
      return std::unexpected(std::string("not a URL: empty or invalid host"));
    }
    for (char& c : host) c = g_ascii_tolower(c);
    GUri* lowered = g_uri_build(g_uri_get_flags(uri), scheme.c_str(), g_uri_get_userinfo(uri),
                                host.c_str(), g_uri_get_port(uri), g_uri_get_path(uri),
                                g_uri_get_query(uri), g_uri_get_fragment(uri));
    g_uri_unref(uri);
    uri = lowered;
  }
  char* written = g_uri_to_string(uri);
  std::string out = written ? written : "";
  g_free(written);
  g_uri_unref(uri);
  return out;
}

std::expected<void, std::string> open_link(std::string_view link) {
  auto normal = normalize_link(link);
  if (!normal) return std::unexpected(normal.error());
  const std::string_view scheme = std::string_view(*normal).substr(0, normal->find(':'));
  if (!web_scheme(scheme)) {
    return std::unexpected(fmt::format("refusing to open a `{}:` link", scheme));
  }
  // An argument vector, never a shell: the address reaches the opener as one argument.
  return start_program({kOpener, *normal});
}

std::expected<void, std::string> start_program(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(std::string("no program to start"));
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program (and whatever it starts) gets none of this process's files beyond the
  // standard three, and none of the switches the program set for its own libraries.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  util::ChildEnvironment env;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(fmt::format("{} could not be started: {}", args[0], error_text(rc)));
  }
  // Not waited for; a thread of its own collects its exit so no zombie stays behind.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the finished program stays a zombie until the process ends.
  }
  return {};
}

}  // namespace tolvi::lib
