// The upload route's reading of multipart/form-data bodies.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "fake/fake_brov.h"

namespace tolvi::fake {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// `name="value"` at the start of `text`; the value, with `text` moved past it.
std::optional<std::string> quoted_param(std::string_view& text, std::string_view name) {
  const std::string lead = fmt::format("{}=\"", name);
  if (!starts_with(text, lead)) return std::nullopt;
  text.remove_prefix(lead.size());
  auto end = text.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(0, end));
  text.remove_prefix(end + 1);
  return value;
}

std::expected<void, std::string> read_part_headers(std::string_view headers, FormPart& part) {
  bool disposition = false;
  while (!headers.empty()) {
    auto end = headers.find(kCrlf);
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    if (starts_with(line, "Content-Disposition: form-data; ")) {
      line.remove_prefix(std::string_view("Content-Disposition: form-data; ").size());
      auto name = quoted_param(line, "name");
      if (!name) return std::unexpected("a part's name is not quoted");
      part.name = *name;
      if (!line.empty()) {
        if (!starts_with(line, "; ")) return std::unexpected("text after a part's name");
        line.remove_prefix(2);
        auto file = quoted_param(line, "filename");
        if (!file || !line.empty()) return std::unexpected("a part's filename is not quoted");
        part.file_name = *file;
      }
      disposition = true;
    } else if (starts_with(line, "Content-Type: ")) {
      part.content_type = std::string(line.substr(std::string_view("Content-Type: ").size()));
    } else {
      return std::unexpected(fmt::format("unexpected part header \"{}\"", line));
    }
  }
  if (!disposition) return std::unexpected("a part without Content-Disposition");
  return {};
}

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

FormCheck parse_form(std::string_view content_type, std::string_view body) {
  constexpr std::string_view kLead = "multipart/form-data; boundary=";
  if (!starts_with(content_type, kLead)) {
    return std::unexpected(fmt::format("content type \"{}\"", content_type));
  }
  const std::string boundary(content_type.substr(kLead.size()));
  if (boundary.empty()) return std::unexpected("an empty boundary");
  const std::string first = "--" + boundary + "\r\n";
  const std::string delimiter = "\r\n--" + boundary;
  if (!starts_with(body, first)) return std::unexpected("the body does not open with the boundary");
  std::vector<FormPart> parts;
  std::size_t pos = first.size();
  while (true) {
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::unexpected("a part without a blank line");
    FormPart part;
    if (auto read = read_part_headers(body.substr(pos, head_end - pos), part); !read) {
      return std::unexpected(read.error());
    }
    const std::size_t value_start = head_end + 4;
    const std::size_t value_end = body.find(delimiter, value_start);
    if (value_end == std::string_view::npos) return std::unexpected("a part that never ends");
    part.value = std::string(body.substr(value_start, value_end - value_start));
    parts.push_back(std::move(part));
    pos = value_end + delimiter.size();
    std::string_view rest = body.substr(pos);
    if (rest == "--\r\n") return parts;
    if (!starts_with(rest, kCrlf)) return std::unexpected("bytes after a delimiter");
    pos += 2;
  }
}

FormCheck check_upload(const RecordedRequest& r) {
  auto auth = r.header("authorization");
  if (!auth || !starts_with(*auth, "Bearer ") || auth->size() == 7) {
    return std::unexpected("no bearer token");
  }
  auto key = r.header("idempotency-key");
  if (!key || key->size() != 32 || !lower_hex(*key)) {
    return std::unexpected("Idempotency-Key is not 32 lower-case hex digits");
  }
  auto parts = parse_form(r.header("content-type").value_or(""), r.body);
  if (!parts) return parts;
  // The text parts in their order; the optional ones may be missing, never empty.
  constexpr std::array<std::pair<std::string_view, bool>, 4> kText = {
      {{"durationMs", true}, {"feature", true}, {"workspaceId", false}, {"language", false}}};
  std::size_t at = 0;
  for (const auto& [name, required] : kText) {
    if (at < parts->size() && (*parts)[at].name == name) {
      const FormPart& p = (*parts)[at++];
      if (p.file_name || p.content_type) return std::unexpected(fmt::format("{} is a file", name));
      if (p.value.empty()) return std::unexpected(fmt::format("{} is empty", name));
      if (name == "durationMs" && !digits(p.value)) {
        return std::unexpected("durationMs is not a number");
      }
    } else if (required) {
      return std::unexpected(fmt::format("{} is missing or out of order", name));
    }
  }
  if (at + 1 != parts->size()) return std::unexpected("the audio part is not the one last part");
  const FormPart& audio = parts->back();
  if (audio.name != "audio" || audio.file_name != "dictation.wav" ||
      audio.content_type != "audio/wav") {
    return std::unexpected("the audio part is not named audio, dictation.wav, audio/wav");
  }
  if (!starts_with(audio.value, "RIFF")) return std::unexpected("the audio is not a RIFF file");
  return parts;
}

}  // namespace tolvi::fake
