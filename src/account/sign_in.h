#pragma once
// Browser sign-in: the PKCE pair, the sign-in address, the callback link of the program's URL
// scheme, and the code exchange that completes a sign-in.

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::auth_flow {

inline constexpr std::string_view kClientId = "brov-dictation";
inline constexpr std::string_view kRedirectUri = "brov-dictation://auth/callback";
inline constexpr std::string_view kDeviceIdPrefix = "btolv_";
inline constexpr std::string_view kFallbackDeviceName = "Tolvi";

// The sign-in in progress; all three are base64url without padding.
struct PendingSignIn {
  std::string verifier;   // 32 random bytes (43 characters)
  std::string challenge;  // SHA-256 of the verifier's text (43 characters)
  std::string state;      // 16 random bytes (22 characters)
};

// The one sign-in slot, kept in the application's managed state.
struct SignInSlot {
  std::mutex mutex;
  std::optional<PendingSignIn> pending;
};

// Set while a sign-in asked for offline waits for the service to answer again.
extern std::atomic<bool> SIGN_IN_WHEN_ONLINE;

PendingSignIn new_pkce();

// Each UTF-8 byte kept when it is an ASCII letter, digit or one of "-._~"; else "%XX".
std::string percent_encode(std::string_view text);

// COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8, even empty), else "Tolvi".
std::string device_name();
// "btolv_" and the first 8 bytes of SHA-256 of `name`, in lower-case hex.
std::string device_id(std::string_view name);

// The sign-in page's address on the web origin for this challenge and state.
std::string authorize_url(std::string_view challenge, std::string_view state);

// Starts the browser sign-in; while the service cannot be reached, arranges for it to open
// when the service answers again.
void open_sign_in(shell::App* app);

// The first query pair named "state" of `link`, decoded; none when the link has none or is not
// a URL.
std::optional<std::string> callback_state(std::string_view link);

// What one link of a link event asks for.
struct CallbackLink {
  enum class Kind { Settings, SignIn, Other };
  Kind kind = Kind::Other;
  std::string code;                  // SignIn: the authorization code, not empty
  std::optional<std::string> state;  // SignIn: the link's state, if any
};
// Reads a link event's payload: none when it is not an array of link texts that all parse as
// URLs.
std::optional<std::vector<CallbackLink>> read_callback_links(const nlohmann::json& payload);

// The sign-in slot of the application, or none when its managed state holds none.
std::shared_ptr<SignInSlot> lock_sign_in_slot(shell::App* app);

// Handles one link event of the URL scheme (payload: a JSON array of link texts).
void handle_auth_callback(shell::App* app, const nlohmann::json& payload);

// Constant-time equality of a link's state with the pending one.
bool state_matches(std::string_view pending, const std::optional<std::string>& link_state);

// Shows a desktop notification; a failure to show it is ignored.
void notify(shell::App* app, std::string title, std::string body);

// Spawns complete_sign_in on the async runtime.
void start_completion(shell::App* app, std::string api_base, std::string code,
                      std::string verifier);

// The answer of the code exchange.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
};
// Reads a 2xx answer's body: an object with a text `access_token` and an optional (or null)
// text `refresh_token`; other members are ignored.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

// Exchanges the code and verifier for the session tokens; the error is the sentence that the
// completion logs ("the sign-in server could not be reached: ...", ...).
rt::Task<std::expected<TokenResponse, std::string>> exchange_code(std::string api_base,
                                                                  std::string code,
                                                                  std::string verifier);

// Completes a matched sign-in: the exchange, storing the tokens, and the sign-in cascade.
rt::Task<void> complete_sign_in(shell::App* app, std::string api_base, std::string code,
                                std::string verifier);

#ifdef TOLVI_TEST_HOOKS
namespace testing {
// The slot that lock_sign_in_slot gives when it is asked without an application.
void use_sign_in_slot(std::shared_ptr<SignInSlot> slot);
}  // namespace testing
#endif

}  // namespace tolvi::auth_flow
