#include "util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A link the user made in place of a file (into their dotfiles, say) stays a link through every
// atomic write, plain or private: the file it leads to is replaced, beside itself.
TEST_F(AtomicWrite, ALinkStaysALinkAndItsTargetIsWritten) {
  using Write = std::expected<void, std::string> (*)(const fs::path&, std::string_view);
  struct Case {
    const char* name;
    Write write;
    fs::path link_text;  // what the link holds; relative ones are read from the link's folder
    fs::path target;     // the file the write must reach
  };
  const fs::path abs_target = dir_ / "dotfiles" / "abs.json";
  const std::vector<Case> cases = {
      {"relative", &tolvi::util::write_file_atomically, "../dotfiles/rel.json",
       dir_ / "dotfiles" / "rel.json"},
      {"absolute, private", &tolvi::util::write_private_file_atomically, abs_target, abs_target},
      {"dangling into a missing folder", &tolvi::util::write_file_atomically,
       "../elsewhere/new.json", dir_ / "elsewhere" / "new.json"},
      {"a link to a link", &tolvi::util::write_file_atomically, "hop", dir_ / "dotfiles" / "hop.json"},
  };
  fs::create_directories(dir_ / "config");
  fs::create_directories(dir_ / "dotfiles");
  std::ofstream(dir_ / "dotfiles" / "rel.json") << "old";
  std::ofstream(abs_target) << "old";
  std::ofstream(dir_ / "dotfiles" / "hop.json") << "old";
  fs::create_symlink("../dotfiles/hop.json", dir_ / "config" / "hop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir_ / "config" / (std::string(c.name) + ".json");
    fs::create_symlink(c.link_text, link);
    ASSERT_TRUE(c.write(link, c.name).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), c.link_text);
    EXPECT_EQ(tolvi::util::read_file(c.target).value(), c.name);
    EXPECT_FALSE(fs::exists(c.target.string() + ".new"));
    EXPECT_FALSE(fs::exists(link.string() + ".new"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(abs_target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Cut off between creating ".new" and the rename: the twin goes, beside the file or beside the
// file a link leads to; the file stays.
TEST_F(AtomicWrite, AnUnfinishedWriteIsRemoved) {
  const fs::path plain = dir_ / "settings.json";
  std::ofstream(plain) << "kept";
  std::ofstream(plain.string() + ".new") << "{\"vol";
  tolvi::util::remove_unfinished_write(plain);
  EXPECT_FALSE(fs::exists(plain.string() + ".new"));
  EXPECT_EQ(tolvi::util::read_file(plain).value(), "kept");

  fs::create_directories(dir_ / "dotfiles");
  const fs::path target = dir_ / "dotfiles" / "hotkeys.json";
  std::ofstream(target.string() + ".new") << "{";
  fs::create_symlink(target, dir_ / "hotkeys.json");
  tolvi::util::remove_unfinished_write(dir_ / "hotkeys.json");
  EXPECT_FALSE(fs::exists(target.string() + ".new"));

  tolvi::util::remove_unfinished_write(dir_ / "missing.json");  // nothing there: nothing happens
}

// A small file is read whole up to the cap and not one byte past it is taken; a larger one, a
// FIFO and a missing file each say why.
TEST_F(AtomicWrite, ASmallFileIsReadUpToItsCap) {
  using tolvi::util::ReadFault;
  constexpr std::size_t kCap = 4096;
  struct Case {
    const char* name;
    std::uintmax_t size;  // a sparse file of this many zero bytes
    std::optional<ReadFault> fault;
  };
  const std::vector<Case> cases = {
      {"empty", 0, std::nullopt},
      {"at the cap", kCap, std::nullopt},
      {"one byte over", kCap + 1, ReadFault::TooLarge},
      {"a gigabyte", std::uintmax_t{1} << 30, ReadFault::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.name;
    std::ofstream(file).close();
    fs::resize_file(file, c.size);
    auto read = tolvi::util::read_small_file(file, kCap);
    if (!c.fault) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, std::string(c.size, '\0'));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, *c.fault);
      EXPECT_EQ(read.error().text, "larger than 4096 bytes");
    }
  }
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = tolvi::util::read_small_file(dir_ / "fifo", kCap);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, ReadFault::NotRegular);
  auto folder = tolvi::util::read_small_file(dir_, kCap);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, ReadFault::NotRegular);
  auto missing = tolvi::util::read_small_file(dir_ / "missing", kCap);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ReadFault::Unreadable);
}

}  // namespace
