#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "account/saved_dictations.h"

namespace {

namespace fs = std::filesystem;
using tolvi::offline::Pending;
using tolvi::offline::Target;

class PendingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvi-pending-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ / "pending-dictations";
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& p : tolvi::offline::list_pending(folder_)) out.push_back(p.id);
    return out;
  }

  fs::path root_;
  fs::path folder_;
};

TEST(PendingId, PadsTimeAndRandomPart) {
  EXPECT_EQ(tolvi::offline::pending_id(1000, 0x1f), "0000000001000-0000001f");
  EXPECT_EQ(tolvi::offline::pending_id(1765630000123, 0xdeadbeef), "1765630000123-deadbeef");
  EXPECT_EQ(tolvi::offline::pending_id(17656300001234, 0), "17656300001234-00000000");
  for (auto id : {"0000000001000-0000001f", "17656300001234-00000000"}) {
    EXPECT_TRUE(tolvi::offline::is_pending_id(id)) << id;
  }
  for (auto id : {"", "000000001000-0000001f", "0000000001000-0000001F", "0000000001000-000001f",
                  "0000000001000_0000001f", "../../../../etc/passwd", "0000000001000-0000001f/..",
                  "/tmp/0000000001000-0000001f"}) {
    EXPECT_FALSE(tolvi::offline::is_pending_id(id)) << id;
  }
}

TEST(PendingRecord, WritesCompactJsonInFieldOrder) {
  Pending p{"0000000001000-0000001f", 1000,        2500, "desktop_dictation",
            Target{4194305, 4242},    std::nullopt};
  EXPECT_EQ(tolvi::offline::pending_json(p),
            R"({"id":"0000000001000-0000001f","at_ms":1000,"duration_ms":2500,)"
            R"("feature":"desktop_dictation","target":[4194305,4242]})");
  p.target.reset();
  p.held = "quota_exceeded";
  EXPECT_EQ(tolvi::offline::pending_json(p),
            R"({"id":"0000000001000-0000001f","at_ms":1000,"duration_ms":2500,)"
            R"("feature":"desktop_dictation","target":null,"held":"quota_exceeded"})");
  EXPECT_EQ(tolvi::offline::parse_pending(tolvi::offline::pending_json(p)), p);
}

TEST(PendingRecord, ReadsForgivinglyButTyped) {
  const Pending bare{"0000000001000-0000001f", 1000,         2500,
                     "desktop_dictation",      std::nullopt, std::nullopt};
  struct Case {
    const char* json;
    std::optional<Pending> want;
  } cases[] = {
      {R"({"id":"0000000001000-0000001f","at_ms":1000,"duration_ms":2500,"feature":"desktop_dictation"})",
       bare},
      {R"({"feature":"desktop_dictation","extra":{"a":[1,2]},"duration_ms":2500,"target":null,"held":null,"at_ms":1000,"id":"0000000001000-0000001f"})",
       bare},
      {R"(["0000000001000-0000001f",1000,2500,"desktop_dictation",[7,8],"no_words"])",
       Pending{"0000000001000-0000001f", 1000, 2500, "desktop_dictation", Target{7, 8},
               "no_words"}},
      {R"({"id":"0000000001000-0000001f","at_ms":"1000","duration_ms":2500,"feature":"x"})",
       std::nullopt},
      {R"({"id":"0000000001000-0000001f","at_ms":1000.0,"duration_ms":2500,"feature":"x"})",
       std::nullopt},
      {R"({"id":"0000000001000-0000001f","at_ms":-1,"duration_ms":2500,"feature":"x"})",
       std::nullopt},
      {R"({"id":"0000000001000-0000001f","at_ms":1000,"feature":"x"})", std::nullopt},
      {R"({"id":"0000000001000-0000001f","at_ms":1000,"duration_ms":1,"feature":"x","target":[1]})",
       std::nullopt},
      {R"({"id":"0000000001000-0000001f","at_ms":1000,"duration_ms":1,"feature":"x","target":[1,4294967296]})",
       std::nullopt},
      {R"({"id":"0000000001000-0000001f","at_ms":1000,"duration_ms":1,"feature":"x","held":3})",
       std::nullopt},
      {R"({"id":"a","id":"0000000001000-0000001f","at_ms":1000,"duration_ms":1,"feature":"x"})",
       std::nullopt},
      {R"({"id":"0000000001000-0000001f","at_ms":1000,"duration_ms":1,"feature":"x"} x)",
       std::nullopt},
      {R"({"id":"0000000001000-0000001f","at_ms":1000,"duration_ms":1,"feature":"x")",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolvi::offline::parse_pending(c.json), c.want) << c.json;
  }
}

TEST_F(PendingFolder, SavesSealedClipThenRecord) {
  tolvi::offline::PendingDir dir{folder_, {}};
  for (std::size_t i = 0; i < dir.key.size(); ++i) dir.key[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::uint8_t> wav(44 + 3200, 0x11);
  auto saved = tolvi::offline::save_clip(dir, wav, 100, Target{5, 6}, 1000);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(tolvi::offline::is_pending_id(saved->id));
  EXPECT_TRUE(saved->id.starts_with("0000000001000-"));
  EXPECT_EQ(saved->feature, "desktop_dictation");
  EXPECT_EQ(slurp(folder_ / (saved->id + ".json")), tolvi::offline::pending_json(*saved));
  const std::string sealed = slurp(folder_ / (saved->id + ".bin"));
  auto opened = tolvi::dictation_history::open_sealed(
      dir.key, std::vector<std::uint8_t>(sealed.begin(), sealed.end()));
  EXPECT_EQ(opened, wav);
  EXPECT_EQ(tolvi::offline::list_pending(folder_), std::vector<Pending>{*saved});

  tolvi::offline::remove_pending_pair(folder_, saved->id);
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(PendingFolder, ListsOldestFirstSkippingWhatIsNotARecord) {
  auto record = [](const std::string& id, std::uint64_t at) {
    return tolvi::offline::pending_json(
        Pending{id, at, 10, "desktop_dictation", std::nullopt, std::nullopt});
  };
  put("0000000003000-00000001.json", record("0000000003000-00000001", 3000));
  put("0000000001000-00000002.json", record("0000000001000-00000002", 1000));
  put("0000000002000-00000003.json", record("0000000002000-00000003", 2000));
  // Equal times keep the folder's order among themselves: check against that order.
  put("0000000002000-00000004.json", record("0000000002000-00000004", 2000));
  put("notes.txt", record("0000000009000-00000009", 9000));
  put("0000000009000-0000000a.JSON", record("0000000009000-0000000a", 9000));
  put("0000000009000-0000000b.bin", "not a record");
  put("0000000009000-0000000c.json", R"({"id":"0000000009000-0000000c","at_ms":"9000"})");
  put("0000000009000-0000000d.json", "{\"id\":\"0000000009000-000");  // still being written
  // A record naming another file, or a path outside the folder, is not a saved dictation.
  put("0000000009000-0000000e.json", record("0000000001000-00000002", 9000));
  put("0000000009000-0000000f.json", record("../../../../home/user/.bashrc", 9000));

  std::vector<std::string> folder_order;
  for (const auto& e : fs::directory_iterator(folder_)) {
    auto name = e.path().filename().string();
    if (name.starts_with("0000000002000-")) folder_order.push_back(e.path().stem().string());
  }
  std::vector<std::string> want = {"0000000001000-00000002"};
  want.insert(want.end(), folder_order.begin(), folder_order.end());
  want.push_back("0000000003000-00000001");
  EXPECT_EQ(ids(), want);
  // Skipped files stay where they are.
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "0000000009000-0000000f.json"));
}

TEST_F(PendingFolder, ASaveThatCannotMakeItsFolderFails) {
  std::ofstream(folder_) << "a file where the folder should be";
  tolvi::offline::PendingDir dir{folder_, {}};
  EXPECT_FALSE(
      tolvi::offline::save_clip(dir, std::vector<std::uint8_t>(44, 0), 1, std::nullopt, 1000));
  EXPECT_TRUE(fs::is_regular_file(folder_));
}

TEST_F(PendingFolder, MissingFolderListsNothingAndHostileIdRemovesNothing) {
  EXPECT_TRUE(tolvi::offline::list_pending(folder_).empty());
  put("victim.bin", "x");
  put("victim.json", "x");
  tolvi::offline::remove_pending_pair(folder_, "victim");
  tolvi::offline::remove_pending_pair(folder_, "../pending-dictations/victim");
  EXPECT_TRUE(fs::exists(folder_ / "victim.bin"));
  EXPECT_TRUE(fs::exists(folder_ / "victim.json"));
}

}  // namespace
