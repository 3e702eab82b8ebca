#pragma once
// The session after release: turns a hold with speech into typed words (or kept, or copied words)
// and reports how it ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "dictation/hold.h"
#include "dictation/notices.h"
#include "dictation/outcome.h"
#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

// Runs the session for `hold` detached on the async runtime; returns at once. The hold's capture
// keeps running until the session lets go of its stop handle.
void spawn_session(HoldSession hold, shell::App* app, std::uint64_t held_ms, bool typing_shown);

// Whether words of a hold are still on their way: a session after release is running, or its
// clip waits for the keyring's key to be kept.
bool words_on_their_way();
// Whether a session after release is running. The orderly quit waits for them.
bool sessions_running();

// The live words once they are final (or good enough), else the reason to upload the clip.
rt::Task<std::expected<std::string, std::string>> wait_final_words(
    std::shared_ptr<dictation_live::LiveSession> live, rt::MonoClock::time_point released);

// The words to type after waiting up to `limit` for the service's polish, and why.
rt::Task<std::pair<std::string, std::string>> wait_polish(
    std::shared_ptr<dictation_live::LiveSession> live, std::string words,
    std::chrono::milliseconds limit);

// The session's carried words and text, joined and tidied.
std::string live_text(dictation_live::LiveSession& live);
// Whether the polish began at the last pause rather than at release.
bool polish_began_early(dictation_live::LiveSession& live);

// The number of maximal runs of characters that are not white space.
std::uint64_t word_count(std::string_view words);

#ifdef TOLVI_TEST_HOOKS
namespace testing {
using Typer = std::function<std::expected<std::size_t, DictationOutcome>(
    std::optional<FrontWindow>, const std::string&)>;
// Replaces the typing the session and paste last run (none: back to type_words).
void set_typer(Typer typer);
}  // namespace testing
#endif

// The typing the session and paste last run: type_words, or the test's stand-in.
std::expected<std::size_t, DictationOutcome> run_typing(std::optional<FrontWindow> window,
                                                        const std::string& words);

}  // namespace tolvi::dictation
