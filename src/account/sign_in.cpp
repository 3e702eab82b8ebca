#include "account/sign_in.h"

#include <glib.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

#include "account/hooks.h"
#include "util/call_trace.h"
#include "net/service.h"
#include "account/online.h"
#include "util/open_link.h"
#include "util/encoding.h"
#include "util/log.h"

namespace tolvi::auth_flow {

std::atomic<bool> SIGN_IN_WHEN_ONLINE{false};

namespace {

#ifdef TOLVI_TEST_HOOKS
std::mutex g_test_slot_mutex;
std::shared_ptr<SignInSlot> g_test_slot;
#endif

std::string random_base64url(std::size_t n) {
  util::ensure_sodium();
  std::vector<std::uint8_t> bytes(n);
  randombytes_buf(bytes.data(), bytes.size());
  std::string text = util::base64url_encode(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  if (!g_utf8_validate(v, -1, nullptr)) return std::nullopt;
  return std::string(v);
}

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parse_link(const std::string& text) {
  return UriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

// Form-urlencoded decoding: "+" is a space, "%XX" a byte; a lone "%" stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) &&
               g_ascii_isxdigit(s[i + 2])) {
      out +=
          static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 + g_ascii_xdigit_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The value of the first query pair named `name`, decoded.
std::optional<std::string> first_query_value(GUri* uri, std::string_view name) {
  const char* query = g_uri_get_query(uri);
  if (query == nullptr) return std::nullopt;
  std::string_view rest(query);
  while (true) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      std::string key = form_decode(pair.substr(0, eq));
      if (key == name) {
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

CallbackLink classify(GUri* uri) {
  CallbackLink link;
  char* written = g_uri_to_string(uri);
  const std::string text = written ? written : "";
  g_free(written);
  if (text.size() >= 25 && starts_with(text, "brov-dictation://settings")) {
    link.kind = CallbackLink::Kind::Settings;
    return link;
  }
  const std::string_view scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const std::string_view host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const std::string_view path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  const bool auth_shape = host == "auth" || starts_with(path, "/auth") || starts_with(path, "auth");
  if (scheme != "brov-dictation" || !auth_shape) return link;
  auto code = first_query_value(uri, "code");
  if (!code || code->empty()) return link;
  link.kind = CallbackLink::Kind::SignIn;
  link.code = std::move(*code);
  link.state = first_query_value(uri, "state");
  return link;
}

}  // namespace

PendingSignIn new_pkce() {
  PendingSignIn p;
  p.verifier = random_base64url(32);
  p.challenge = util::base64url_encode(util::sha256(p.verifier));
  p.state = random_base64url(16);
  return p;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string device_name() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  return std::string(kFallbackDeviceName);
}

std::string device_id(std::string_view name) {
  const util::Sha256 digest = util::sha256(name);
  return std::string(kDeviceIdPrefix) +
         util::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string authorize_url(std::string_view challenge, std::string_view state) {
  std::string url = without_trailing_slashes(lib::web_origin());
  url += "/login?deviceLogin=true&prompt=none&client_id=";
  url += percent_encode(kClientId);
  url += "&redirect_uri=";
  url += percent_encode(kRedirectUri);
  url += "&code_challenge=";
  url += percent_encode(challenge);
  url += "&code_challenge_method=S256&state=";
  url += percent_encode(state);
  url += "&device_id=";
  url += percent_encode(device_id(device_name()));
  url += "&device_name=";
  url += percent_encode(device_name());
  return url;
}

std::optional<std::string> callback_state(std::string_view link) {
  UriPtr uri = parse_link(std::string(link));
  if (!uri) return std::nullopt;
  return first_query_value(uri.get(), "state");
}

std::optional<std::vector<CallbackLink>> read_callback_links(const nlohmann::json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<CallbackLink> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    UriPtr uri = parse_link(item.get_ref<const std::string&>());
    if (!uri) return std::nullopt;
    links.push_back(classify(uri.get()));
  }
  return links;
}

bool state_matches(std::string_view pending, const std::optional<std::string>& link_state) {
  if (pending.empty() || !link_state || link_state->size() != pending.size()) return false;
  return sodium_memcmp(pending.data(), link_state->data(), pending.size()) == 0;
}

void open_sign_in(shell::App* app) {
  if (!dictation::ONLINE.load()) {
    SIGN_IN_WHEN_ONLINE.store(true);
    call_trace::note("show_note");
    hooks::show_note(app, "You're offline. We'll open sign-in when you're back.", false);
    offline::wake_sender().notify();
    return;
  }
  PendingSignIn pending = new_pkce();
  const std::string address = authorize_url(pending.challenge, pending.state);
  if (auto slot = lock_sign_in_slot(app)) {
    std::lock_guard lock(slot->mutex);
    slot->pending = std::move(pending);
  }
  util::log("[auth] opening the sign-in page at {}", lib::web_origin());
  if (auto opened = lib::open_link(address); !opened) {
    util::log("[auth] the browser could not be opened: {}", opened.error());
  }
}

void handle_auth_callback(shell::App* app, const nlohmann::json& payload) {
  auto links = read_callback_links(payload);
  if (!links) return;
  for (CallbackLink& link : *links) {
    if (link.kind == CallbackLink::Kind::Settings) {
      call_trace::note("open_settings:general");
      hooks::open_settings(app, "general");
      continue;
    }
    if (link.kind != CallbackLink::Kind::SignIn) continue;
    auto slot = lock_sign_in_slot(app);
    if (!slot) continue;
    std::unique_lock lock(slot->mutex);
    if (!slot->pending) {
      util::log("[auth] a callback arrived with no sign-in outstanding: ignoring");
      continue;
    }
    if (state_matches(slot->pending->state, link.state)) {
      std::string verifier = std::move(slot->pending->verifier);
      slot->pending.reset();
      lock.unlock();
      start_completion(app, lib::api_base(), std::move(link.code), std::move(verifier));
      continue;
    }
    util::log("[auth] a callback arrived that is not this sign-in's: ignoring, still waiting");
    if (link.state && !link.state->empty()) {
      notify(app, "That sign-in page was an old one",
             "A newer sign-in was started after it, so this one was not used. Finish on the "
             "newest page, or choose Sign in again.");
    }
  }
}

#ifdef TOLVI_TEST_HOOKS
namespace testing {
void use_sign_in_slot(std::shared_ptr<SignInSlot> slot) {
  std::lock_guard lock(g_test_slot_mutex);
  g_test_slot = std::move(slot);
}
std::shared_ptr<SignInSlot> test_slot() {
  std::lock_guard lock(g_test_slot_mutex);
  return g_test_slot;
}
}  // namespace testing
#endif

}  // namespace tolvi::auth_flow
