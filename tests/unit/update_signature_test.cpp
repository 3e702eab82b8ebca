// Minisign signatures of release packages, made at test time with Debian's minisign and checked
// by the program with libsodium.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "build_config.h"
#include "support/releases.h"
#include "util/unique_fd.h"
#include "windows/update/signature.h"

namespace tolvi::update {
namespace {

namespace fs = std::filesystem;
using tolvi::testing::read_bytes;
using tolvi::testing::write_bytes;

class UpdateSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = tolvi::testing::make_key(dir_ / "keys", "release");
    other_ = tolvi::testing::make_key(dir_ / "keys", "other");
    std::string bytes(300000, 'x');
    bytes += "the end";
    write_bytes(file_, bytes);
  }

  // Checks the file as it is now against `sig` with the release key.
  std::expected<void, std::string> verify(const std::string& sig) {
    auto key = parse_public_key(key_.built_in_form());
    if (!key) return std::unexpected("key: " + key.error());
    auto parsed = parse_signature(sig);
    if (!parsed) return std::unexpected("parse: " + parsed.error());
    util::UniqueFd fd(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    return verify_file(*key, *parsed, fd.get());
  }

  tolvi::testing::TempDir dir_;
  fs::path file_ = dir_ / "package.tar.gz";
  tolvi::testing::MinisignKey key_;
  tolvi::testing::MinisignKey other_;
};

TEST_F(UpdateSignature, OnlyTheReleaseKeysSignatureOverTheseBytesAndThisCommentPasses) {
  const std::string comment = "timestamp:1\tversion:1.0.6\tplatform:linux-x86_64";
  const auto sign = [&](const tolvi::testing::MinisignKey& key, bool legacy) {
    return tolvi::testing::sign_with_comment(file_, key, comment, legacy).value();
  };
  const std::string prehashed = sign(key_, false);
  const std::string legacy = sign(key_, true);
  const std::string by_other = sign(other_, false);
  // The trusted comment changed after signing (the global signature no longer covers it).
  std::string edited = prehashed;
  edited.replace(edited.find("version:1.0.6"), 13, "version:1.0.7");
  // The other key's signature carrying the release key's id.
  std::string forged = by_other;
  {
    const auto other_lines = forged.find('\n');
    const auto blob = util::base64_decode(forged.substr(other_lines + 1, 100)).value();
    const auto real_id =
        util::base64_decode(
            read_bytes(key_.public_file).substr(read_bytes(key_.public_file).find('\n') + 1, 56))
            .value();
    std::vector<std::uint8_t> spliced = blob;
    std::copy_n(real_id.begin() + 2, 8, spliced.begin() + 2);
    forged.replace(other_lines + 1, 100, util::base64_encode(spliced));
  }
  EXPECT_TRUE(prehashed.find("\nRU") != std::string::npos);  // "ED": prehashed
  EXPECT_TRUE(legacy.find("\nRW") != std::string::npos);     // "Ed": the file itself

  struct Case {
    const char* name;
    std::string signature;
    std::string error;  // empty: verified
  };
  const auto other_id = parse_signature(by_other).value().key_id;
  const Case cases[] = {
      {"prehashed", prehashed, ""},
      {"legacy", legacy, ""},
      {"another key", by_other,
       "it was made with key " + key_id_text(other_id) + ", not with the built-in key " +
           key_id_text(parse_public_key(key_.built_in_form()).value().key_id)},
      {"another key under the release key's id", forged, "the signature does not match the file"},
      {"edited trusted comment", edited, "the trusted comment was not signed with the file"},
      {"three lines", prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2)),
       "parse: the signature is not a minisign signature file"},
      {"unknown algorithm",
       "untrusted comment: x\n" + util::base64_encode(std::string("Ex") + std::string(72, 'a')) +
           "\ntrusted comment: x\n" + util::base64_encode(std::string(64, 'b')),
       "parse: the signature's algorithm is not known"},
      {"short signature line", "untrusted comment: x\nRUQ=\ntrusted comment: x\nAAAA\n",
       "parse: the signature line is not a minisign signature"},
  };
  for (const Case& c : cases) {
    const auto result = verify(c.signature);
    if (c.error.empty())
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    else
      EXPECT_EQ(result ? std::string("<verified>") : result.error(), c.error) << c.name;
  }

  // One byte more at the end of the file: neither form matches.
  write_bytes(file_, read_bytes(file_) + "!");
  EXPECT_EQ(verify(prehashed).error(), "the signature does not match the file");
  EXPECT_EQ(verify(legacy).error(), "the signature does not match the file");
}

TEST(UpdateKey, TheBuiltInKeyIsReadAndMalformedKeysAreNot) {
  auto key = parse_public_key(build::kUpdatePublicKey);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "36D2DA4F7520F101");
  for (const std::string& bad :
       {std::string("not base64"), util::base64_encode("untrusted comment: k\n"),
        util::base64_encode("untrusted comment: k\nRWQ=\n"),
        util::base64_encode(
            "comment: k\nRWQB8SB1T9rSNpeq87BLnJWgm9lSvonVSEWdgXR8PSFoNKO6sYLRQAIG\n")}) {
    EXPECT_FALSE(parse_public_key(bad).has_value()) << bad;
  }
}

TEST(UpdateComment, MustNameTheOfferedVersionAndPlatformOnce) {
  struct Case {
    const char* comment;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"timestamp:1\tfile:p.tar.gz\tversion:1.0.6\tplatform:linux-x86_64", ""},
      {"platform:linux-x86_64\tversion:1.0.6", ""},
      {"timestamp:1\tversion:1.0.4\tplatform:linux-x86_64",
       "it was signed for version 1.0.4, not 1.0.6"},
      {"version:1.0.6\tplatform:linux-aarch64",
       "it was signed for platform linux-aarch64, not linux-x86_64"},
      {"version:1.0.6", "its trusted comment does not name the version and platform"},
      {"timestamp:1\tfile:p.tar.gz", "its trusted comment does not name the version and platform"},
      {"version:1.0.6 platform:linux-x86_64",
       "its trusted comment does not name the version and platform"},
      {"version:1.0.6\tversion:1.0.4\tplatform:linux-x86_64",
       "its trusted comment names version twice"},
      {"version:1.0.6-rc.1\tplatform:linux-x86_64",
       "it was signed for version 1.0.6-rc.1, not 1.0.6"},
  };
  for (const Case& c : cases) {
    const auto r = check_release_comment(c.comment, "1.0.6", "linux-x86_64");
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.comment;
  }
}

}  // namespace
}  // namespace tolvi::update
