#pragma once
// The clip upload: one HTTPS request that sends a WAV clip to the speech service and gets its
// words back, with one retry after a failed send and one token refresh after a 401.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dictation/outcome.h"
#include "net/http.h"
#include "rt/runtime.h"

namespace tolvi::dictation {

inline constexpr std::string_view kTranscribePath = "/api/v1/speech/transcribe";
inline constexpr std::chrono::seconds kUploadTimeout{90};
inline constexpr std::chrono::milliseconds kUploadRetryDelay{400};

// The stored access token, read ahead of an upload on the blocking pool (the session after
// release reads it during the clip's tail, so that the keyring is not asked on the way to the
// service). Only the stored token is read: a refresh, when one is needed, is the upload's own.
class StoredToken {
 public:
  // Starts the read at once, or joins one still under way (a keyring that does not answer keeps
  // one read waiting, not one for each clip).
  static std::shared_ptr<StoredToken> read_ahead();
  // Waits for the read: the token while it is usable, else none.
  rt::Task<std::optional<std::string>> take();

 private:
  std::mutex mutex_;
  bool read_ = false;
  std::optional<std::string> token_;
  rt::Notify done_;
};

// The input of one upload; `wav` is borrowed for the whole call.
struct ClipUpload {
  std::span<const std::uint8_t> wav;  // the whole WAV file
  std::string api_base;
  std::string feature;  // "desktop_dictation" for dictations
  std::uint64_t speech_ms = 0;
  // Turned by a caller that gives up: the request on the wire is dropped and none follows.
  std::shared_ptr<net::CancelSwitch> cancel = nullptr;
  // The stored token read ahead; without one, or when it was not usable, the upload asks for a
  // usable token itself.
  std::shared_ptr<StoredToken> token_ahead = nullptr;
  // Set once the upload has its token and the request goes out.
  std::shared_ptr<std::atomic<bool>> sent = nullptr;
};

// A 2xx answer: the words and the model's name (empty when missing or not texts).
struct TranscribeAnswer {
  std::string text;
  std::string model;
  bool operator==(const TranscribeAnswer&) const = default;
};

// The answer, or Offline, SignedOut or Server.
using UploadResult = std::expected<TranscribeAnswer, DictationOutcome>;

// Sends the clip (see the top of this file). Never throws for a service fault: no answer is
// Offline, an ended session SignedOut, a refusal Server. Abandoning the task leaves a send
// already on the wire to end on its own (at most the 90 s limit) unless the clip's cancel switch
// is turned; a cancelled upload gives Offline.
// g++ 12: name the ClipUpload before the co_await rather than writing a braced one inside it.
rt::Task<UploadResult> upload_clip(const ClipUpload& clip);

// ---- The pieces of the request, for tests ---------------------------------------------------

// The API base without its trailing "/" characters, then the transcribe path.
std::string upload_url(std::string_view api_base);
// The first 16 bytes of the SHA-256 of the clip as 32 lower-case hex digits.
std::string idempotency_key(std::span<const std::uint8_t> wav);
// "brov-dictation-" and `random` as 16 lower-case hex digits.
std::string upload_boundary(std::uint64_t random);

// The text parts besides the audio; the optional ones are left out when none or empty.
struct UploadFields {
  std::uint64_t speech_ms = 0;
  std::string feature;
  std::optional<std::string> workspace_id;
  std::optional<std::string> language;
};
// The whole multipart/form-data body.
std::string upload_body(const UploadFields& fields, std::span<const std::uint8_t> wav,
                        std::string_view boundary);
// The fields of an upload made now: the organisation's workspace id and the effective language.
UploadFields current_upload_fields(std::uint64_t speech_ms, std::string feature);

// Reads an answer: 2xx gives the words and model, any other status Server with the `code`
// member (else `error`, else empty). A body that is not JSON reads as null.
UploadResult read_upload_answer(unsigned status, std::string_view body);

}  // namespace tolvi::dictation
