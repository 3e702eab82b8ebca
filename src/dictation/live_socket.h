#pragma once
// One run of the live speech socket: connect with the session's token, resend what a broken
// socket lost, stream the hold's audio (or keep a parked socket warm), read the service's
// words into the session, and end with a SocketEnd.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/live_session.h"
#include "rt/runtime.h"

namespace tolvi::dictation_live {

// The run itself; `audio` is read and extended in place, and the stream starts at its
// `resend_from`.
rt::Task<SocketEnd> run_live_socket(std::string api_origin, std::shared_ptr<LiveSession> session,
                                    SentAudio& audio);

// The voice test over a chunk just appended to `audio.samples`, in 40 ms frames: updates the
// loudest level, the quiet run and the first voice; true when a 600 ms pause after voice ended
// in this chunk.
bool voice_and_pauses(SentAudio& audio, const std::vector<std::int16_t>& chunk);

// The language asked for: the user's setting when set and not empty, else the organisation's.
std::optional<std::string> effective_language();

// The socket address for `api_origin`, the feature (empty: "desktop_dictation") and the
// language, which is left out unless it is made of ASCII letters, digits and "-".
std::string socket_address(std::string_view api_origin, std::string_view feature,
                           const std::optional<std::string>& language);

// "{} ms open, {} ms of audio".
std::string socket_age_text(rt::MonoClock::time_point opened_at, const SentAudio& audio);

// `text` with its control characters written as escapes, so that it stays on one log line.
std::string log_safe(std::string_view text);

// The session's words as one text; the caller holds the words lock.
std::string assemble_words(const LiveWords& words);

// Runs of white space inside each line become one space; blank lines at either end go.
std::string tidy_lines(std::string_view text);

// Applies one "brov.words" or "brov.polished" message to `words`.
void apply_words_message(LiveWords& words, const nlohmann::json& message);
void apply_polished_message(LiveWords& words, const nlohmann::json& message);

}  // namespace tolvi::dictation_live
