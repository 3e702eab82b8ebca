#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "util/unique_fd.h"

namespace tolvi::util {

namespace {

std::string os_error(int err) {
  return std::strerror(err);
}

// `mode`: none keeps the usual 0666 less the umask; else the exact mode of the new file.
std::expected<void, std::string> write_atomically(const std::filesystem::path& named,
                                                  std::string_view bytes,
                                                  std::optional<mode_t> mode) {
  // The rename would put a plain file in place of a link the user made.
  const std::filesystem::path path = link_target(named);
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
  }

  std::filesystem::path temp = path;
  temp += ".new";
  // Closed when the write is abandoned half way.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666)));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // A ".new" left behind keeps its old mode through O_CREAT: set it before any byte is written.
  if (mode && ::fchmod(fd.get(), *mode) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }

  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(os_error(err));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

std::expected<std::string, std::string> read_all(UniqueFd fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  return write_atomically(path, bytes, std::nullopt);
}

std::expected<void, std::string> write_private_file_atomically(const std::filesystem::path& path,
                                                               std::string_view bytes) {
  return write_atomically(path, bytes, 0600);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  return read_all(std::move(fd));
}

std::expected<std::string, ReadError> read_small_file(const std::filesystem::path& path,
                                                      std::size_t cap) {
  // Opening a FIFO for reading waits for a writer unless it is opened without blocking.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(ReadError{ReadFault::Unreadable, os_error(errno)});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(ReadError{ReadFault::NotRegular, "not a regular file"});
  }
  const ReadError too_large{ReadFault::TooLarge, fmt::format("larger than {} bytes", cap)};
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > cap) {
    return std::unexpected(too_large);
  }
  // The size can change after the look: one byte past the cap is enough to tell.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  while (out.size() <= cap) {
    const std::size_t want = std::min(sizeof buf, cap + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadFault::Unreadable, os_error(errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > cap) return std::unexpected(too_large);
  return out;
}

std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& file) {
  std::filesystem::path bad = file;
  bad += ".bad";
  // A rename, never a copy: the file may be huge, and it stays exactly as the user left it.
  if (::rename(file.c_str(), bad.c_str()) != 0) return std::unexpected(os_error(errno));
  return bad;
}

void remove_unfinished_write(const std::filesystem::path& path) {
  std::filesystem::path temp = link_target(path);
  temp += ".new";
  std::error_code ec;
  std::filesystem::remove(temp, ec);
}

std::filesystem::path link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec)) || ec) return at;
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

}  // namespace tolvi::util
