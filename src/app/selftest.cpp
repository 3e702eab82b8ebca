#include "app/selftest.h"

#include <cerrno>
#include <cstring>

#include "account/token_override.h"
#include "util/fs.h"
#include "util/unicode.h"

namespace tolvi::selftest {

namespace {

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) |
         (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

nlohmann::json unusable(std::string_view why) {
  return nlohmann::json{{"ok", false}, {"error", why}};
}

}  // namespace

std::optional<WavClip> read_wav(std::string_view b) {
  if (b.size() < 20 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    const std::uint32_t size = le32(b, at + 4);
    const std::size_t data_at = at + 8;
    const std::size_t data_len = std::min<std::size_t>(size, b.size() - data_at);
    if (id == "fmt " && data_len >= 16) {
      if (le16(b, data_at) != 1) return std::nullopt;  // not integer PCM
      channels = le16(b, data_at + 2);
      rate = le32(b, data_at + 4);
      bits = le16(b, data_at + 14);
    } else if (id == "data") {
      if (bits != 16 || channels == 0) return std::nullopt;
      WavClip clip{channels, rate, {}};
      const std::size_t count = data_len / 2;
      clip.samples.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        clip.samples[i] = static_cast<std::int16_t>(le16(b, data_at + 2 * i));
      }
      return clip;
    }
    // The next chunk starts after the data and its padding byte; sizes are 32-bit, so this
    // cannot wrap on a 64-bit size_t.
    at = data_at + static_cast<std::size_t>(size) + (size & 1u);
  }
  return std::nullopt;
}

nlohmann::json run_self_test(const std::string& clip_path) {
  auto bytes = util::read_file(clip_path);
  if (!bytes) return unusable("the clip is not a PCM16 WAV");
  auto clip = read_wav(*bytes);
  if (!clip) return unusable("the clip is not a PCM16 WAV");
  // The live session and the upload belong to the dictation engine, which this build lacks.
  return unusable("the dictation engine is not built into this program");
}

std::string written_form(const nlohmann::json& result) {
  return result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string token_file_failure(std::string_view why) {
  std::string line = R"({"ok":false,"error":"token file: )";
  line += why;
  line += "\"}";
  return line;
}

void run_mode(const std::string& clip_path, const lib::Args& args) {
  if (auto token_path = lib::arg_value(args, "--token-file")) {
    auto text = util::read_file(*token_path);
    if (!text) {
      lib::write_output(args, token_file_failure(text.error()));
      return;
    }
    if (!util::is_valid_utf8(*text)) {
      lib::write_output(args, token_file_failure("stream did not contain valid UTF-8"));
      return;
    }
    lib::set_token_override(std::string(util::trim_white_space(*text)));
  }
  lib::write_output(args, written_form(run_self_test(clip_path)));
}

}  // namespace tolvi::selftest
