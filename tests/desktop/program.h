#pragma once
// The built program as a long-running child (its standard output read line by line), and what
// the X server shows.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tolvi::testing {

class RunningProgram {
 public:
  explicit RunningProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    stop();
    if (fd_ >= 0) close(fd_);
  }

  pid_t pid() const { return pid_; }

  // Waits for a line of standard output that contains `text`; true when it came in time.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds limit) {
    return wait_until([&] { return has_line(text); }, limit);
  }

  // Reads standard output until `done()` holds (true) or `limit` passed (false).
  template <typename Done>
  bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      take();
    }
  }

  // The output's pipe (-1 once it closed), for callers that wait on several programs at once.
  int fd() const { return fd_; }

  // Reads what the pipe holds now (it may block when nothing does); each whole line is stamped
  // with the time it was read.
  void take() {
    char buf[8192];
    const ssize_t n = read(fd_, buf, sizeof buf);
    const auto now = std::chrono::steady_clock::now();
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      lines_.push_back(pending_.substr(0, nl));
      read_at_.push_back(now);
      pending_.erase(0, nl + 1);
    }
  }

  // The first line from index `from` on that contains `text`.
  std::optional<std::size_t> find(const std::string& text, std::size_t from = 0) const {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return i;
    return std::nullopt;
  }
  // When line `i` was read.
  std::chrono::steady_clock::time_point read_at(std::size_t i) const { return read_at_[i]; }

  bool has_line(const std::string& text) const {
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  const std::vector<std::string>& lines() const { return lines_; }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // A program a test stopped (SIGSTOP) ends only once it runs again.
    kill(pid_, SIGCONT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  void signal(int signo) {
    if (pid_ > 0) kill(pid_, signo);
  }
  // Reads the output until the program has ended, for at most `limit`: its wait status, or none
  // while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> status;
    const auto ended = [&] {
      if (status) return true;
      int s = 0;
      if (pid_ > 0 && waitpid(pid_, &s, WNOHANG) == pid_) {
        status = s;
        pid_ = -1;
        // What it wrote last (a child it left behind may hold the pipe open: no waiting for the
        // end of it).
        for (pollfd p{fd_, POLLIN, 0}; fd_ >= 0 && poll(&p, 1, 200) > 0; p.fd = fd_) take();
      }
      return status.has_value();
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      if (fd_ >= 0) {
        wait_until([] { return false; }, std::chrono::milliseconds(50));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> read_at_;
};

// Reads every program's output as it comes until `done()` holds (true) or `limit` passed (false):
// a program whose output pipe fills up stops at its next line, so tests that wait on one program
// keep reading the others.
template <typename Done>
bool wait_reading(std::initializer_list<RunningProgram*> programs, Done done,
                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    std::vector<pollfd> fds;
    std::vector<RunningProgram*> owners;
    for (RunningProgram* p : programs)
      if (p->fd() >= 0) {
        fds.push_back({p->fd(), POLLIN, 0});
        owners.push_back(p);
      }
    if (fds.empty()) return done();
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) owners[i]->take();
  }
}

// A browser stand-in first on PATH: it only writes down each address it is asked to open, one
// per line, in the file whose path it answers.
inline std::filesystem::path install_browser_stand_in() {
  const std::filesystem::path home = std::getenv("HOME");
  std::filesystem::create_directories(home / "bin");
  const std::filesystem::path opener = home / "bin" / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/opened-links\"\n";
  chmod(opener.c_str(), 0755);
  setenv("PATH", ((home / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  return home / "opened-links";
}

// The lines of a file (the stand-in browser's list), none when it is missing.
inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Titles of the top-level windows the X server shows (there is no window manager: top-levels are
// the root window's children).
inline std::vector<std::string> shown_window_titles() {
  // Windows come and go between the calls: an error about one that went is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::vector<std::string> titles;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return titles;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name) {
        titles.emplace_back(name);
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return titles;
}

// The top-level window titled `title`; 0 when there is none.
inline Window window_titled(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, found = 0;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// Where the settings window's top-left corner is on the screen, once it is shown. The window
// exists, at the screen's corner, before the program's requests to place and map it reach the
// server: only a viewable window is where the user sees it.
inline std::optional<std::pair<int, int>> settings_corner() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<std::pair<int, int>> at;
  XWindowAttributes attributes;
  if (Window w = window_titled(d, "Tolvi");
      w && XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable) {
    int x = 0, y = 0;
    Window child;
    if (XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) at = std::make_pair(x, y);
  }
  XCloseDisplay(d);
  return at;
}

// Where `window` takes the pointer: its input shape's rectangles (window px).
inline std::vector<std::array<int, 4>> input_shape(Display* d, Window window) {
  int count = 0, ordering = 0;
  XRectangle* r = XShapeGetRectangles(d, window, ShapeInput, &count, &ordering);
  std::vector<std::array<int, 4>> out;
  for (int i = 0; i < count; ++i) out.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
  if (r) XFree(r);
  return out;
}

inline bool tolvi_window_shown() {
  for (auto& t : shown_window_titles())
    if (t == "Tolvi") return true;
  return false;
}

}  // namespace tolvi::testing
