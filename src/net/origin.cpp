#include "net/origin.h"

#include <gio/gio.h>

#include "net/service.h"
#include "util/gobj.h"
#include "util/once.h"

namespace tolvi::lib {

namespace {

util::OnceCell<std::string> g_api_origin;  // API_ORIGIN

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
    if (auto addr = util::Ref<GInetAddress>::adopt(g_inet_address_new_from_string(text.c_str()))) {
      out = util::GCharPtr(g_inet_address_to_string(addr.get())).get();
    } else {
      out = text;
    }
    return "[" + ascii_lower(out) + "]";
  }
  return ascii_lower(host);
}

}  // namespace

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
    auto url = util::Ref<GUri>::adopt(parse_url(api_base()));
    return url ? ascii_origin(url.get()) : std::string("null");
  });
}

}  // namespace tolvi::lib
