#include "windows/update/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "settings/paths.h"
#include "util/log.h"
#include "util/semver.h"
#include "util/start_in_place.h"
#include "windows/update/package.h"

namespace tolvi::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrent = "current";
// Names of the updater's own passing folders and links in the root.
constexpr std::string_view kIncoming = ".incoming-";
constexpr std::string_view kReplaced = ".replaced-";
constexpr std::string_view kSwitching = ".current-";
// Held by the copy that installs or prunes, so that two copies under one HOME take turns.
constexpr std::string_view kLockFile = ".lock";
// How long a copy waits for another copy's install before it gives up for this run.
constexpr std::chrono::minutes kLockPatience{5};
constexpr std::chrono::milliseconds kLockLook{200};

// A package may hold at most this much, unpacked.
constexpr UnpackLimits kUnpackLimits{.max_bytes = 1024ull * 1024 * 1024, .max_entries = 20000};

#ifdef TOLVI_TEST_HOOKS
std::mutex g_hooks_mutex;
fs::path g_running_executable;
std::function<void(const fs::path&, const std::vector<std::string>&)> g_restart;

// TOLVI_TEST_UPDATE_SYNC_DELAY_MS: a pause before the new version's files are synced, so that a
// test can have one copy's install overlap another's.
void test_sync_delay() {
  const char* ms = std::getenv("TOLVI_TEST_UPDATE_SYNC_DELAY_MS");
  if (ms && *ms) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
}
#endif

std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

bool is_version_name(std::string_view name) {
  return util::parse_semantic_version(name).has_value();
}

// Whether version `a` comes before version `b` (both version names).
bool is_older(std::string_view a, std::string_view b) {
  const auto va = util::parse_semantic_version(a);
  const auto vb = util::parse_semantic_version(b);
  return va && vb && util::precedence(*va, *vb) < 0;
}

fs::path running_executable() {
#ifdef TOLVI_TEST_HOOKS
  {
    std::lock_guard lock(g_hooks_mutex);
    if (!g_running_executable.empty()) return g_running_executable;
  }
#endif
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

// A fresh folder named `prefix` + random letters in `root`.
std::expected<fs::path, std::string> fresh_folder(const fs::path& root, std::string_view prefix) {
  std::string pattern = (root / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return std::unexpected(os_error("cannot make a folder for it"));
  return fs::path(pattern);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Makes what the folder `dir` names durable: the names in it (a rename into it, a link made in
// it) survive a power cut once this returns.
std::expected<void, std::string> sync_folder(const fs::path& dir) {
  util::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || fsync(fd.get()) != 0) return std::unexpected(os_error("cannot write to disk"));
  return {};
}

// Syncs every file and folder below the folder open at `dir`, then the folder itself: its files'
// bytes and its names are on the disk before anything names the folder. Links are names in
// their folder and go with it.
std::expected<void, std::string> sync_tree(int dir, int depth = 0) {
  if (depth > 64) return std::unexpected("the new version's folders lie too deep");
  util::UniqueFd listing_fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return std::unexpected(os_error("cannot read the new version's folder"));
  DIR* listing = fdopendir(listing_fd.get());
  if (!listing) return std::unexpected(os_error("cannot read the new version's folder"));
  listing_fd.release();
  std::expected<void, std::string> result;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = std::unexpected(os_error("cannot read the new version's folder"));
      break;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    util::UniqueFd item(openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!item) {
      result = std::unexpected(os_error("cannot write the new version to disk"));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      result = sync_tree(item.get(), depth + 1);
      if (!result) break;
    } else if (fsync(item.get()) != 0) {
      result = std::unexpected(os_error("cannot write the new version to disk"));
      break;
    }
  }
  closedir(listing);
  if (result && fsync(dir) != 0)
    result = std::unexpected(os_error("cannot write the new version to disk"));
  return result;
}

// The name of user `uid`, or "user <uid>".
std::string user_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name)
    return pw.pw_name;
  return fmt::format("user {}", uid);
}

// Opens the install lock of the root, made when missing.
std::expected<util::UniqueFd, std::string> open_install_lock(const fs::path& root) {
  const fs::path path = root / kLockFile;
  util::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) return fd;
  if (errno != EACCES && errno != EPERM && errno != EROFS)
    return std::unexpected(os_error("cannot open the install lock"));
  // A lock file left read-only or made by another user (a root install) locks as well: flock
  // needs no write access.
  const int refused = errno;
  fd.reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  // One that only its owner, another user, may read stops every install until it is removed.
  struct stat st {};
  if (errno == EACCES && lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
    return std::unexpected(fmt::format(
        "the install lock {} belongs to {} and this user may not open it; no update installs "
        "until that file is removed",
        path.string(), user_name(st.st_uid)));
  }
  errno = refused;
  return std::unexpected(os_error("cannot open the install lock"));
}

// The install lock of the root, held while this object lives.
class InstallLock {
 public:
  // Waits while another copy holds it (at most kLockPatience; that wait is logged once).
  static std::expected<InstallLock, std::string> take(const fs::path& root) {
    auto opened = open_install_lock(root);
    if (!opened) return std::unexpected(opened.error());
    util::UniqueFd fd = std::move(*opened);
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    bool told = false;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return std::unexpected(os_error("cannot take the install lock"));
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(fmt::format(
            "another copy of the program has been installing for {} minutes; not waiting longer",
            kLockPatience.count()));
      }
      if (!told) {
        util::log("[update] another copy of the program is installing; waiting for it to finish");
        told = true;
      }
      std::this_thread::sleep_for(kLockLook);
    }
    return InstallLock(std::move(fd));
  }

 private:
  explicit InstallLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;  // closing it lets go
};

// The folder open for a running copy of the program, which holds a shared lock on it so that
// no other copy's prune removes it.
util::UniqueFd g_held_version;
std::mutex g_held_mutex;

// Whether `path` is a folder some running copy holds (or that cannot be told). A folder that
// nobody holds is given back locked, so that no copy starts holding it while it is removed.
bool held_by_a_copy(const fs::path& path, util::UniqueFd& locked) {
  util::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;  // not a folder: a link or a file of ours
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
  locked = std::move(fd);
  return false;
}

// A complete version folder: a real folder (not a link) holding the program to start. Folders
// get a version's name only once everything in them is on the disk.
bool is_complete_version(const fs::path& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (lstat((folder / kExecutable).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// The version folder "current" names, if it names one.
std::optional<std::string> current_version(const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / kCurrent, ec);
  if (ec || target.has_parent_path() || !is_version_name(target.string())) return std::nullopt;
  return target.string();
}

// Points "current" at `version` in one rename: a reader sees the old link or the new.
std::expected<void, std::string> switch_current(const fs::path& root, std::string_view version) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path link = root / fmt::format("{}{}-{}", kSwitching, getpid(), attempt);
    if (symlink(std::string(version).c_str(), link.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error("cannot make the link to the new version"));
    }
    if (rename(link.c_str(), (root / kCurrent).c_str()) != 0) {
      const std::string why = os_error("cannot switch to the new version");
      unlink(link.c_str());
      return std::unexpected(why);
    }
    // The switch on the disk before anything of the version before goes, and before the restart.
    return sync_folder(root);
  }
  return std::unexpected("cannot make the link to the new version");
}

// Removes what the updater left in the root and no longer needs: version folders other than
// `keep`, and passing folders and links of earlier runs. A folder a running copy holds stays, and
// so does the one "current" names. Anything else is not ours to touch. Only under the install
// lock: a passing folder is then never one that another copy is filling.
void prune(const fs::path& root, std::set<std::string> keep, const InstallLock&) {
  if (auto now = current_version(root)) keep.insert(*now);
  keep.insert(std::string(kCurrent));
  std::vector<fs::path> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(root, ec)) {
    const std::string name = item.path().filename().string();
    const bool ours = is_version_name(name) || name.starts_with(kIncoming) ||
                      name.starts_with(kReplaced) || name.starts_with(kSwitching);
    if (ours && !keep.contains(name)) names.push_back(item.path());
  }
  for (const fs::path& path : names) {
    util::UniqueFd locked;
    if (!held_by_a_copy(path, locked)) remove_tree(path);
  }
}

// Clears the name `target` for a new version folder. A folder there (an incomplete version) is
// set aside for the next prune; a link or a file is no version and goes at once (the link itself,
// never what it names). Under the install lock.
std::expected<void, std::string> make_way(const fs::path& root, const fs::path& target) {
  const std::string name = target.filename().string();
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(fmt::format("cannot look at the earlier {}", name)));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(target.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(os_error(fmt::format("cannot remove the earlier {}", name)));
    return {};
  }
  auto aside = fresh_folder(root, kReplaced);
  if (!aside) return std::unexpected(aside.error());
  if (rename(target.c_str(), aside->c_str()) != 0) {
    const std::string why = os_error(fmt::format("cannot move the earlier {} aside", name));
    rmdir(aside->c_str());
    return std::unexpected(why);
  }
  return {};
}

// Unpacks the package into a fresh folder, puts it on the disk and gives it the name `target`
// (what stood there, not a complete version, makes way). Under the install lock.
std::expected<void, std::string> unpack_as(const fs::path& root, int package_fd,
                                           const fs::path& target) {
  auto staging = fresh_folder(root, kIncoming);
  if (!staging) return std::unexpected(staging.error());
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    remove_tree(*staging);
    return std::unexpected(std::move(why));
  };
  {
    util::UniqueFd folder(open(staging->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return fail(os_error("cannot open the new folder"));
    if (auto unpacked = unpack_package(package_fd, folder.get(), kUnpackLimits); !unpacked)
      return fail(unpacked.error());
    struct stat st {};
    if (fstatat(folder.get(), std::string(kExecutable).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
      return fail(fmt::format("the package holds no {} to start", kExecutable));
    }
#ifdef TOLVI_TEST_HOOKS
    test_sync_delay();
#endif
    // Every file and folder on the disk before the version's name can lead to them.
    if (auto synced = sync_tree(folder.get()); !synced) return fail(synced.error());
  }
  if (auto cleared = make_way(root, target); !cleared) return fail(cleared.error());
  if (rename(staging->c_str(), target.c_str()) != 0)
    return fail(os_error("cannot name the new version's folder"));
  // The name on the disk before "current" can point at it.
  return sync_folder(root);
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace

std::optional<fs::path> install_root() {
  auto data = lib::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "versions";
}

std::expected<InstallPlace, std::string> this_copy_place() {
  const auto root = install_root();
  const fs::path exe = running_executable();
  if (!root) return std::unexpected("there is no data folder to install into (HOME is not set)");
  const std::string refusal =
      fmt::format("this copy runs from {}, not from a per-user install in {}; it is left as it is",
                  exe.string(), root->string());
  std::error_code ec;
  const fs::path real_root = fs::canonical(*root, ec);
  if (ec) return std::unexpected(refusal);
  const fs::path real_exe = fs::canonical(exe, ec);
  if (ec) return std::unexpected(refusal);
  const fs::path folder = real_exe.parent_path().parent_path();
  if (real_exe.lexically_relative(folder) != fs::path(kExecutable) ||
      folder.parent_path() != real_root || !is_version_name(folder.filename().string())) {
    return std::unexpected(refusal);
  }
  return InstallPlace{real_root, folder.filename().string()};
}

std::expected<util::UniqueFd, std::string> new_package_file(const InstallPlace& place) {
  util::UniqueFd fd(open(place.root.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // Not every file system offers unnamed files: a named one, unlinked at once, does as well.
  std::string pattern = (place.root / (std::string(kIncoming) + "XXXXXX")).string();
  fd.reset(mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(os_error("cannot make a file for the download"));
  unlink(pattern.c_str());
  return fd;
}

std::expected<void, std::string> install_lock_opens(const InstallPlace& place) {
  // A missing lock is made by the install that needs it; looking makes none.
  struct stat st {};
  if (lstat((place.root / kLockFile).c_str(), &st) != 0 && errno == ENOENT) return {};
  auto opened = open_install_lock(place.root);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::expected<fs::path, std::string> install_version(const InstallPlace& place, int package_fd,
                                                     std::string_view version) {
  if (!is_version_name(version))
    return std::unexpected(fmt::format("{} is not a version", version));
  const fs::path root = place.root;
  const fs::path target = root / std::string(version);
  // From here to the switch of "current", no other copy installs or prunes.
  auto lock = InstallLock::take(root);
  if (!lock) return std::unexpected(lock.error());
  const std::optional<std::string> before = current_version(root);
  if (before && is_older(version, *before)) {
    // Another copy, offered a later release, switched to it meanwhile: never back from there.
    util::log("[update] {} is current already, newer than {}: not switching back; starting {}",
              *before, version, *before);
    return root / *before / kExecutable;
  }
  if (is_complete_version(target)) {
    // Another copy installed it while this one downloaded: it is taken as it is.
    util::log("[update] {} is installed already: taking it as it is", version);
  } else if (auto named = unpack_as(root, package_fd, target); !named) {
    return std::unexpected(named.error());
  }
  if (before != version) {
    if (auto switched = switch_current(root, version); !switched)
      return std::unexpected(switched.error());
  }
  std::set<std::string> keep{std::string(version), place.running};
  if (before) keep.insert(*before);
  prune(root, keep, *lock);
  return target / kExecutable;
}

void hold_running_version() {
  auto place = this_copy_place();
  if (!place) return;
  util::UniqueFd fd(open((place->root / place->running).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A prune of another copy removing it right now: there is nothing left to hold.
  if (!fd || flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return;
  std::lock_guard lock(g_held_mutex);
  g_held_version = std::move(fd);
}

std::string restart_into(const fs::path& executable) {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.emplace_back();
  args[0] = executable.string();
#ifdef TOLVI_TEST_HOOKS
  {
    std::unique_lock lock(g_hooks_mutex);
    if (auto hook = g_restart) {
      lock.unlock();
      hook(executable, args);
      return {};
    }
  }
#endif
  util::start_in_place(executable.string(), std::move(args));
  return os_error(fmt::format("{} could not be started", executable.string()));
}

#ifdef TOLVI_TEST_HOOKS
namespace testing {
void set_running_executable(fs::path path) {
  std::lock_guard lock(g_hooks_mutex);
  g_running_executable = std::move(path);
}
void set_restart(std::function<void(const fs::path&, const std::vector<std::string>&)> fn) {
  std::lock_guard lock(g_hooks_mutex);
  g_restart = std::move(fn);
}
}  // namespace testing
#endif

}  // namespace tolvi::update
