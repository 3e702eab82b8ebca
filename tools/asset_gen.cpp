// Build-time generator of the embedded page table: compresses every file under the web folder
// (one brotli stream each, quality 11, 22-bit window), computes the SHA-256 sources of the page
// scripts for the content-security policy and turns the 32x32 icon into raw RGBA bytes.
//
// usage: tolvi_asset_gen <web folder> <32x32 icon png> <output .cpp>

#include <brotli/encode.h>
#include <png.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The scripts the pages load, in the order their digests are listed.
constexpr const char* kScripts[] = {"settings.js", "dictation.js", "chime.js", "fx.js",
                                    "fx-ghost.js"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  if (out.empty()) out.resize(16);
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string digest_source(const std::string& raw) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::vector<unsigned char> icon_rgba(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    throw std::runtime_error("cannot read " + path.string() + ": " + image.message);
  }
  if (image.width != 32 || image.height != 32) {
    png_image_free(&image);
    throw std::runtime_error(path.string() + " is not 32x32");
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    throw std::runtime_error("cannot decode " + path.string() + ": " + image.message);
  }
  return pixels;
}

// Skips dot files and folders and installed node packages; everything else is embedded.
bool skipped(const fs::path& relative) {
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.starts_with(".") || name == "node_modules") return true;
  }
  return false;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) out << '\n';
  }
}

struct Entry {
  std::string key;
  std::string compressed;
  size_t raw_size;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <web folder> <32x32 icon png> <output .cpp>\n", argv[0]);
    return 2;
  }
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    const fs::path web = argv[1];
    std::vector<Entry> entries;
    if (fs::is_directory(web)) {
      for (const auto& item : fs::recursive_directory_iterator(web)) {
        if (!item.is_regular_file()) continue;
        const fs::path relative = fs::relative(item.path(), web);
        if (skipped(relative)) continue;
        const std::string raw = read_file(item.path());
        entries.push_back({"/" + relative.generic_string(), compress(raw), raw.size()});
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::vector<std::string> digests;
    for (const char* script : kScripts) {
      const fs::path path = web / script;
      if (fs::is_regular_file(path)) digests.push_back(digest_source(read_file(path)));
    }
    const std::vector<unsigned char> icon = icon_rgba(argv[2]);

    std::ostringstream out;
    out << "// Generated by tolvi_asset_gen from web/ and icons/32x32.png; do not edit.\n"
           "#include \"app/context.h\"\n\n"
           "namespace tolvi::lib::detail {\n"
           "namespace {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      out << "const unsigned char asset_" << i << "[] = {\n";
      write_bytes(out, entries[i].compressed);
      out << "};\n";
    }
    out << "}  // namespace\n\n";
    out << "extern const EmbeddedAsset kEmbeddedAssets[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      out << "  {" << cpp_string(entries[i].key) << ", asset_" << i << ", sizeof asset_" << i
          << ", " << entries[i].raw_size << "u},\n";
    }
    if (entries.empty()) out << "  {{}, nullptr, 0, 0},\n";
    out << "};\n";
    out << "extern const std::size_t kEmbeddedAssetCount = " << entries.size() << ";\n\n";
    out << "extern const std::string_view kScriptDigests[] = {\n";
    for (const auto& digest : digests) out << "  " << cpp_string(digest) << ",\n";
    if (digests.empty()) out << "  {},\n";
    out << "};\n";
    out << "extern const std::size_t kScriptDigestCount = " << digests.size() << ";\n\n";
    out << "extern const unsigned char kWindowIconRgba[" << icon.size() << "] = {\n";
    write_bytes(out, std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()));
    out << "};\n\n}  // namespace tolvi::lib::detail\n";

    // Write through a temporary file so an interrupted run leaves no half table behind.
    const fs::path target = argv[3];
    const fs::path temporary = target.string() + ".tmp";
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << out.str();
      if (!file.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, target);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvi_asset_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
