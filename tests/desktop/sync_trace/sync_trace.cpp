// Loaded into the program with LD_PRELOAD: writes down, in the order the program makes them, the
// calls that make or rename names and those that put them on the disk, for every path under
// $TOLVI_SYNC_TRACE_UNDER, one line each (fields separated by tabs) to $TOLVI_SYNC_TRACE_FILE:
//   create <file>   mkdir <folder>   symlink <link> <target>   rename <from> <to>
//   remove <path>   sync <file or folder>   syncfs   exec <program>
// A test reads the lines back to see what a power cut at any point would leave. Calls glibc makes
// inside itself (mkdtemp's mkdir) are not seen.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

const char* under() {
  static const char* prefix = getenv("TOLVI_SYNC_TRACE_UNDER");
  return prefix;
}

// The absolute path `path` names relative to the folder open at `dir`.
std::string absolute(int dir, const char* path) {
  if (!path) return {};
  if (path[0] == '/') return path;
  char base[PATH_MAX];
  if (dir == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return path;
  } else {
    const std::string link = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t n = readlink(link.c_str(), base, sizeof base - 1);
    if (n <= 0) return path;
    base[n] = '\0';
  }
  return std::string(base) + "/" + path;
}

std::string path_of(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool watched(const std::string& path) {
  const char* prefix = under();
  return prefix && *prefix && path.compare(0, strlen(prefix), prefix) == 0;
}

void note(const char* op, const std::string& a, const std::string& b = {}) {
  if (!watched(a) && !watched(b)) return;
  const char* file = getenv("TOLVI_SYNC_TRACE_FILE");
  if (!file) return;
  static auto real_open = next<int (*)(const char*, int, ...)>("open");
  const int fd = real_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::string(op) + "\t" + a;
  if (!b.empty()) line += "\t" + b;
  line += "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

mode_t mode_arg(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  const int r = real(fd);
  if (r == 0) note("sync", path_of(fd));
  return r;
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  const int r = real(fd);
  if (r == 0) note("sync", path_of(fd));
  return r;
}

int syncfs(int fd) {
  static auto real = next<int (*)(int)>("syncfs");
  const int r = real(fd);
  const std::string path = path_of(fd);
  if (r == 0) note("syncfs", path);
  return r;
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  const int r = real(from, to);
  if (r == 0) note("rename", absolute(AT_FDCWD, from), absolute(AT_FDCWD, to));
  return r;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  const std::string a = absolute(from_dir, from), b = absolute(to_dir, to);
  const int r = real(from_dir, from, to_dir, to);
  if (r == 0) note("rename", a, b);
  return r;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  const std::string a = absolute(from_dir, from), b = absolute(to_dir, to);
  const int r = real(from_dir, from, to_dir, to, flags);
  if (r == 0) note("rename", a, b);
  return r;
}

int symlink(const char* target, const char* link) {
  static auto real = next<int (*)(const char*, const char*)>("symlink");
  const int r = real(target, link);
  if (r == 0) note("symlink", absolute(AT_FDCWD, link), target);
  return r;
}

int symlinkat(const char* target, int dir, const char* link) {
  static auto real = next<int (*)(const char*, int, const char*)>("symlinkat");
  const int r = real(target, dir, link);
  if (r == 0) note("symlink", absolute(dir, link), target);
  return r;
}

int mkdir(const char* path, mode_t mode) {
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  const int r = real(path, mode);
  if (r == 0) note("mkdir", absolute(AT_FDCWD, path));
  return r;
}

int mkdirat(int dir, const char* path, mode_t mode) {
  static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  const int r = real(dir, path, mode);
  if (r == 0) note("mkdir", absolute(dir, path));
  return r;
}

#define TOLVI_TRACE_OPEN(name)                                                  \
  int name(const char* path, int flags, ...) {                                  \
    static auto real = next<int (*)(const char*, int, ...)>(#name);             \
    va_list args;                                                               \
    va_start(args, flags);                                                      \
    const mode_t mode = mode_arg(flags, args);                                  \
    va_end(args);                                                               \
    const int fd = real(path, flags, mode);                                     \
    if (fd >= 0 && (flags & O_CREAT)) note("create", absolute(AT_FDCWD, path)); \
    return fd;                                                                  \
  }
#define TOLVI_TRACE_OPENAT(name)                                           \
  int name(int dir, const char* path, int flags, ...) {                    \
    static auto real = next<int (*)(int, const char*, int, ...)>(#name);   \
    va_list args;                                                          \
    va_start(args, flags);                                                 \
    const mode_t mode = mode_arg(flags, args);                             \
    va_end(args);                                                          \
    const int fd = real(dir, path, flags, mode);                           \
    if (fd >= 0 && (flags & O_CREAT)) note("create", absolute(dir, path)); \
    return fd;                                                             \
  }
TOLVI_TRACE_OPEN(open)
TOLVI_TRACE_OPEN(open64)
TOLVI_TRACE_OPENAT(openat)
TOLVI_TRACE_OPENAT(openat64)

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  const std::string a = absolute(AT_FDCWD, path);
  const int r = real(path);
  if (r == 0) note("remove", a);
  return r;
}

int unlinkat(int dir, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  const std::string a = absolute(dir, path);
  const int r = real(dir, path, flags);
  if (r == 0) note("remove", a);
  return r;
}

int rmdir(const char* path) {
  static auto real = next<int (*)(const char*)>("rmdir");
  const std::string a = absolute(AT_FDCWD, path);
  const int r = real(path);
  if (r == 0) note("remove", a);
  return r;
}

int remove(const char* path) {
  static auto real = next<int (*)(const char*)>("remove");
  const std::string a = absolute(AT_FDCWD, path);
  const int r = real(path);
  if (r == 0) note("remove", a);
  return r;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  static auto real = next<int (*)(const char*, char* const[], char* const[])>("execve");
  note("exec", absolute(AT_FDCWD, path));
  return real(path, argv, envp);
}

}  // extern "C"
