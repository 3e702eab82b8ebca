#include "dictation/upload.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>

#include "account/org_config.h"
#include "account/secure_store.h"
#include "account/refresh.h"
#include "dictation/live_socket.h"
#include "account/token_override.h"
#include "net/http.h"
#include "net/service.h"
#include "util/encoding.h"
#include "util/log.h"

namespace tolvi::dictation {
namespace {

using Kind = DictationOutcome::Kind;

constexpr std::string_view kCrlf = "\r\n";

std::uint64_t thread_random() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  return rng();
}

void text_part(std::string& b, std::string_view boundary, std::string_view name,
               std::string_view value) {
  b += "--";
  b += boundary;
  b += kCrlf;
  b += "Content-Disposition: form-data; name=\"";
  b += name;
  b += '"';
  b += kCrlf;
  b += kCrlf;
  b += value;
  b += kCrlf;
}

std::string member_text(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool usable(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// One attempt's request, with a new boundary. It owns its bytes: a send still running after its
// task was abandoned must not read the caller's clip.
net::Request make_request(const ClipUpload& clip, const UploadFields& fields,
                          const std::string& token, const std::string& key) {
  const std::string boundary = upload_boundary(thread_random());
  net::Request request;
  request.method = "POST";
  request.url = upload_url(clip.api_base);
  request.headers = {{"Authorization", "Bearer " + token}, {"Idempotency-Key", key}};
  request.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
  request.body = upload_body(fields, clip.wav, boundary);
  request.timeout = kUploadTimeout;
  // The Idempotency-Key makes a second copy of the same clip harmless to the service: the
  // request may go over a kept connection rather than a new one, and be sent again when that
  // connection turns out closed before any answer.
  request.idempotent = true;
  request.cancel = clip.cancel;
  return request;
}

std::expected<net::Response, std::string> send_request(const net::Request& request) {
  return lib::shared_http_client().send(request);
}

}  // namespace

std::string upload_url(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  std::string url(api_base);
  url += kTranscribePath;
  return url;
}

std::string idempotency_key(std::span<const std::uint8_t> wav) {
  const util::Sha256 digest = util::sha256(wav);
  return util::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string upload_boundary(std::uint64_t random) {
  return fmt::format("brov-dictation-{:016x}", random);
}

std::string upload_body(const UploadFields& fields, std::span<const std::uint8_t> wav,
                        std::string_view boundary) {
  std::string b;
  b.reserve(wav.size() + 512);
  text_part(b, boundary, "durationMs", std::to_string(fields.speech_ms));
  text_part(b, boundary, "feature", fields.feature);
  if (usable(fields.workspace_id)) text_part(b, boundary, "workspaceId", *fields.workspace_id);
  if (usable(fields.language)) text_part(b, boundary, "language", *fields.language);
  b += "--";
  b += boundary;
  b += kCrlf;
  b += R"(Content-Disposition: form-data; name="audio"; filename="dictation.wav")";
  b += kCrlf;
  b += "Content-Type: audio/wav";
  b += kCrlf;
  b += kCrlf;
  b.append(reinterpret_cast<const char*>(wav.data()), wav.size());
  b += kCrlf;
  b += "--";
  b += boundary;
  b += "--";
  b += kCrlf;
  return b;
}

UploadFields current_upload_fields(std::uint64_t speech_ms, std::string feature) {
  UploadFields fields;
  fields.speech_ms = speech_ms;
  fields.feature = std::move(feature);
  if (auto config = assist::org_config()) fields.workspace_id = config->workspaceId;
  fields.language = dictation_live::effective_language();
  return fields;
}

UploadResult read_upload_answer(unsigned status, std::string_view body) {
  // Not JSON reads as null, whose members are all missing.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (status >= 200 && status <= 299) {
    return TranscribeAnswer{member_text(doc, "text"), member_text(doc, "model")};
  }
  std::string code;
  if (doc.is_object() && doc.contains("code")) {
    code = member_text(doc, "code");
  } else {
    code = member_text(doc, "error");
  }
  return std::unexpected(DictationOutcome::server(static_cast<std::uint16_t>(status), code));
}

std::shared_ptr<StoredToken> StoredToken::read_ahead() {
  static std::mutex reading_mutex;
  static std::weak_ptr<StoredToken> reading;
  std::lock_guard reading_lock(reading_mutex);
  if (auto running = reading.lock()) {
    std::lock_guard lock(running->mutex_);
    if (!running->read_) return running;
  }
  auto ahead = std::make_shared<StoredToken>();
  reading = ahead;
  rt::spawn([ahead]() -> rt::Task<void> {
    std::optional<std::string> token;
    try {
      auto read = rt::blocking(&auth::current_access_token, auth::MayPrompt::No);
      token = co_await std::move(read);
    } catch (...) {
      token.reset();  // the upload asks for itself
    }
    {
      std::lock_guard lock(ahead->mutex_);
      ahead->token_ = std::move(token);
      ahead->read_ = true;
    }
    ahead->done_.notify();
  });
  return ahead;
}

rt::Task<std::optional<std::string>> StoredToken::take() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (read_) co_return token_;
    }
    co_await done_.wait();
  }
}

rt::Task<UploadResult> upload_clip(const ClipUpload& clip) {
  lib::ensure_http_client();
  auth::RefreshOutcome fresh;
  std::optional<std::string> ahead;
  if (clip.token_ahead) {
    auto take = clip.token_ahead->take();
    ahead = co_await std::move(take);
  }
  if (ahead) {
    fresh = auth::RefreshOutcome::renewed(std::move(*ahead));
  } else {
    // Given up while the token was read: the keyring is not asked again for it.
    if (clip.cancel && clip.cancel->cancelled()) {
      co_return std::unexpected(DictationOutcome::of(Kind::Offline));
    }
    auto first = auth_flow::fresh_access_token(clip.api_base, auth::MayPrompt::No);
    fresh = co_await std::move(first);
  }
  if (fresh.kind == auth::RefreshOutcome::Kind::Ended) {
    co_return std::unexpected(DictationOutcome::of(Kind::SignedOut));
  }
  if (fresh.kind == auth::RefreshOutcome::Kind::Failed) {
    co_return std::unexpected(DictationOutcome::of(Kind::Offline));
  }
  std::string token = std::move(fresh.text);
  if (clip.sent) clip.sent->store(true);
  // The same clip always carries the same key, on the retry and when it is sent again later.
  const std::string key = idempotency_key(clip.wav);
  const UploadFields fields = current_upload_fields(clip.speech_ms, clip.feature);

  for (int attempt = 1;; ++attempt) {
    auto send = rt::blocking(&send_request, make_request(clip, fields, token, key));
    std::expected<net::Response, std::string> answer = co_await std::move(send);
    if (clip.cancel && clip.cancel->cancelled()) {
      co_return std::unexpected(DictationOutcome::of(Kind::Offline));
    }
    if (!answer) {
      if (attempt == 2) co_return std::unexpected(DictationOutcome::of(Kind::Offline));
      util::log("[dictation] upload did not get through ({}); once more", answer.error());
      co_await rt::sleep(kUploadRetryDelay);
      continue;
    }
    // The self-test's token is the process's only token: a refused one stays refused.
    if (answer->status != 401 || attempt == 2 || lib::token_override()) {
      co_return read_upload_answer(answer->status, answer->body);
    }

    // One refresh under the gate; it keeps the gate until its request ends, even when this
    // upload is abandoned meanwhile.
    auto refresh = auth_flow::refresh_after_refusal(clip.api_base, token, auth::MayPrompt::No);
    auth::RefreshOutcome renewed = co_await std::move(refresh);
    switch (renewed.kind) {
      case auth::RefreshOutcome::Kind::Renewed:
        token = std::move(renewed.text);
        break;
      case auth::RefreshOutcome::Kind::Ended:
        co_return std::unexpected(DictationOutcome::of(Kind::SignedOut));
      case auth::RefreshOutcome::Kind::Failed:
        co_return std::unexpected(DictationOutcome::of(Kind::Offline));
    }
  }
}

}  // namespace tolvi::dictation
