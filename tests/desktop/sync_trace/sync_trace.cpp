// Loaded into the program with LD_PRELOAD: writes down, in the order the program makes them, the
// calls that make or rename names and those that put them on the disk, for every path under
// $TOLVI_SYNC_TRACE_UNDER, one line each (fields separated by tabs) to $TOLVI_SYNC_TRACE_FILE:
//   create <file>   mkdir <folder>   symlink <link> <target>   rename <from> <to>
//   remove <path>   sync <file or folder>   syncfs   exec <program>
// A test reads the lines back to see what a power cut at any point would leave. Calls glibc makes
// inside itself (mkdtemp's mkdir) are not seen, nor calls made before this library has started
// (a sanitizer's runtime making its log folder while it starts, other libraries' constructors).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// Set by this library's constructor. AddressSanitizer starts before every constructor and calls
// mkdir then (its log folder) with its own interceptors not yet set up: until the start, no lookup
// (dlsym may allocate), no thread-local variable (its __tls_get_addr is intercepted) and no note.
constinit std::atomic<bool> g_started{false};
__attribute__((constructor)) void started() {
  g_started.store(true, std::memory_order_release);
}

// A lookup under way on this thread: a call it makes back into this library takes the system call
// instead of looking up again.
constinit thread_local bool t_looking = false;

// The function `name` stands for after this library (libc's), looked up at its first call once the
// library has started. None while it is not known: the caller then makes the system call itself.
template <typename Fn>
class Next {
 public:
  explicit constexpr Next(const char* name) : name_(name) {}

  Fn get() {
    Fn fn = fn_.load(std::memory_order_acquire);
    if (fn || !g_started.load(std::memory_order_acquire) || t_looking) return fn;
    t_looking = true;
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name_));
    t_looking = false;
    // Another thread may have found it too: the same pointer.
    if (fn) fn_.store(fn, std::memory_order_release);
    return fn;
  }

 private:
  const char* name_;
  std::atomic<Fn> fn_{nullptr};
};

// A system call's answer as the function's own (-1 with errno set on failure).
int raw(long r) {
  return static_cast<int>(r);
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
  static constinit Next<int (*)(const char*, int, ...)> real_open("open");
  const auto open_fn = real_open.get();
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  const int fd =
      open_fn ? open_fn(file, flags, 0600) : raw(syscall(SYS_openat, AT_FDCWD, file, flags, 0600));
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

// Each function below calls the real one and notes what it did; before that one is known it makes
// the system call and notes nothing.
#define TOLVI_REAL(type, name)                    \
  static constinit Next<type> next_##name(#name); \
  const auto real = next_##name.get()

int fsync(int fd) {
  TOLVI_REAL(int (*)(int), fsync);
  if (!real) return raw(syscall(SYS_fsync, fd));
  const int r = real(fd);
  if (r == 0) note("sync", path_of(fd));
  return r;
}

int fdatasync(int fd) {
  TOLVI_REAL(int (*)(int), fdatasync);
  if (!real) return raw(syscall(SYS_fdatasync, fd));
  const int r = real(fd);
  if (r == 0) note("sync", path_of(fd));
  return r;
}

int syncfs(int fd) {
  TOLVI_REAL(int (*)(int), syncfs);
  if (!real) return raw(syscall(SYS_syncfs, fd));
  const int r = real(fd);
  const std::string path = path_of(fd);
  if (r == 0) note("syncfs", path);
  return r;
}

int rename(const char* from, const char* to) {
  TOLVI_REAL(int (*)(const char*, const char*), rename);
  if (!real) return raw(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
  const int r = real(from, to);
  if (r == 0) note("rename", absolute(AT_FDCWD, from), absolute(AT_FDCWD, to));
  return r;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  TOLVI_REAL(int (*)(int, const char*, int, const char*), renameat);
  if (!real) return raw(syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
  const std::string a = absolute(from_dir, from), b = absolute(to_dir, to);
  const int r = real(from_dir, from, to_dir, to);
  if (r == 0) note("rename", a, b);
  return r;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  TOLVI_REAL(int (*)(int, const char*, int, const char*, unsigned), renameat2);
  if (!real) return raw(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
  const std::string a = absolute(from_dir, from), b = absolute(to_dir, to);
  const int r = real(from_dir, from, to_dir, to, flags);
  if (r == 0) note("rename", a, b);
  return r;
}

int symlink(const char* target, const char* link) {
  TOLVI_REAL(int (*)(const char*, const char*), symlink);
  if (!real) return raw(syscall(SYS_symlinkat, target, AT_FDCWD, link));
  const int r = real(target, link);
  if (r == 0) note("symlink", absolute(AT_FDCWD, link), target);
  return r;
}

int symlinkat(const char* target, int dir, const char* link) {
  TOLVI_REAL(int (*)(const char*, int, const char*), symlinkat);
  if (!real) return raw(syscall(SYS_symlinkat, target, dir, link));
  const int r = real(target, dir, link);
  if (r == 0) note("symlink", absolute(dir, link), target);
  return r;
}

int mkdir(const char* path, mode_t mode) {
  TOLVI_REAL(int (*)(const char*, mode_t), mkdir);
  if (!real) return raw(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  const int r = real(path, mode);
  if (r == 0) note("mkdir", absolute(AT_FDCWD, path));
  return r;
}

int mkdirat(int dir, const char* path, mode_t mode) {
  TOLVI_REAL(int (*)(int, const char*, mode_t), mkdirat);
  if (!real) return raw(syscall(SYS_mkdirat, dir, path, mode));
  const int r = real(dir, path, mode);
  if (r == 0) note("mkdir", absolute(dir, path));
  return r;
}

#define TOLVI_TRACE_OPEN(name)                                                  \
  int name(const char* path, int flags, ...) {                                  \
    TOLVI_REAL(int (*)(const char*, int, ...), name);                           \
    va_list args;                                                               \
    va_start(args, flags);                                                      \
    const mode_t mode = mode_arg(flags, args);                                  \
    va_end(args);                                                               \
    if (!real) return raw(syscall(SYS_openat, AT_FDCWD, path, flags, mode));    \
    const int fd = real(path, flags, mode);                                     \
    if (fd >= 0 && (flags & O_CREAT)) note("create", absolute(AT_FDCWD, path)); \
    return fd;                                                                  \
  }
#define TOLVI_TRACE_OPENAT(name)                                           \
  int name(int dir, const char* path, int flags, ...) {                    \
    TOLVI_REAL(int (*)(int, const char*, int, ...), name);                 \
    va_list args;                                                          \
    va_start(args, flags);                                                 \
    const mode_t mode = mode_arg(flags, args);                             \
    va_end(args);                                                          \
    if (!real) return raw(syscall(SYS_openat, dir, path, flags, mode));    \
    const int fd = real(dir, path, flags, mode);                           \
    if (fd >= 0 && (flags & O_CREAT)) note("create", absolute(dir, path)); \
    return fd;                                                             \
  }
TOLVI_TRACE_OPEN(open)
TOLVI_TRACE_OPEN(open64)
TOLVI_TRACE_OPENAT(openat)
TOLVI_TRACE_OPENAT(openat64)

int unlink(const char* path) {
  TOLVI_REAL(int (*)(const char*), unlink);
  if (!real) return raw(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
  const std::string a = absolute(AT_FDCWD, path);
  const int r = real(path);
  if (r == 0) note("remove", a);
  return r;
}

int unlinkat(int dir, const char* path, int flags) {
  TOLVI_REAL(int (*)(int, const char*, int), unlinkat);
  if (!real) return raw(syscall(SYS_unlinkat, dir, path, flags));
  const std::string a = absolute(dir, path);
  const int r = real(dir, path, flags);
  if (r == 0) note("remove", a);
  return r;
}

int rmdir(const char* path) {
  TOLVI_REAL(int (*)(const char*), rmdir);
  if (!real) return raw(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
  const std::string a = absolute(AT_FDCWD, path);
  const int r = real(path);
  if (r == 0) note("remove", a);
  return r;
}

int remove(const char* path) {
  TOLVI_REAL(int (*)(const char*), remove);
  if (!real) {
    // As libc's: a file, else a folder.
    const int r = raw(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
    if (r == 0 || errno != EISDIR) return r;
    return raw(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
  }
  const std::string a = absolute(AT_FDCWD, path);
  const int r = real(path);
  if (r == 0) note("remove", a);
  return r;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  TOLVI_REAL(int (*)(const char*, char* const[], char* const[]), execve);
  if (!real) return raw(syscall(SYS_execve, path, argv, envp));
  note("exec", absolute(AT_FDCWD, path));
  return real(path, argv, envp);
}

}  // extern "C"
