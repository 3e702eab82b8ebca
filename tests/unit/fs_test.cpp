#include "util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvi-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AtomicWrite, CreatesFoldersAndReplacesTheFile) {
  const fs::path file = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(tolvi::util::write_file_atomically(file, "first").has_value());
  EXPECT_EQ(tolvi::util::read_file(file).value(), "first");

  ASSERT_TRUE(tolvi::util::write_file_atomically(file, std::string("x\0y", 3)).has_value());
  EXPECT_EQ(tolvi::util::read_file(file).value(), std::string("x\0y", 3));
  EXPECT_FALSE(fs::exists(file.string() + ".new"));

  ASSERT_TRUE(tolvi::util::write_file_atomically(file, "").has_value());
  EXPECT_EQ(tolvi::util::read_file(file).value(), "");
}

TEST_F(AtomicWrite, FailureLeavesTheOldContent) {
  const fs::path file = dir_ / "stats.json";
  ASSERT_TRUE(tolvi::util::write_file_atomically(file, "old").has_value());
  // A folder where the temporary file should go makes the write fail before the rename.
  fs::create_directory(file.string() + ".new");
  auto r = tolvi::util::write_file_atomically(file, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(tolvi::util::read_file(file).value(), "old");
}

TEST_F(AtomicWrite, FolderThatIsAFileIsAnError) {
  std::ofstream(dir_ / "plain") << "x";
  auto r = tolvi::util::write_file_atomically(dir_ / "plain" / "f", "bytes");
  EXPECT_FALSE(r.has_value());
}

TEST_F(AtomicWrite, ReadFileReportsMissingFilesAndFolders) {
  EXPECT_FALSE(tolvi::util::read_file(dir_ / "missing").has_value());
  EXPECT_FALSE(tolvi::util::read_file(dir_).has_value());
}

}  // namespace
