#pragma once
// What a power cut at any moment of an install could leave, read from the calls the trace library
// (sync_trace/sync_trace.cpp, loaded into the program) wrote down. The model is the one POSIX
// promises and no more: a name made, renamed or removed in a folder is on the disk once that
// folder is synced after it (or the whole file system is), and a file's bytes once the file is
// synced after it was made.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tolvi::testing {

struct TraceEvent {
  std::string op;  // create, mkdir, symlink, rename, remove, sync, syncfs, exec
  std::string a;
  std::string b;
};

inline std::vector<TraceEvent> read_trace(const std::filesystem::path& file) {
  std::vector<TraceEvent> events;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    TraceEvent e;
    const auto tab = line.find('\t');
    e.op = line.substr(0, tab);
    if (tab != std::string::npos) {
      const auto tab2 = line.find('\t', tab + 1);
      e.a = line.substr(tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1);
      if (tab2 != std::string::npos) e.b = line.substr(tab2 + 1);
    }
    events.push_back(e);
  }
  return events;
}

struct CrashCheck {
  std::vector<std::string> faults;       // each moment a power cut could leave no whole version
  std::vector<std::string> switched_to;  // the versions "current" was switched to
  std::size_t files_made = 0;            // files made under the root
};

// Walks the trace of an install into `root`. At each switch of "current" (a link renamed onto
// it), the version it names must be wholly on the disk: its name in the root, every name in its
// folders and every file's bytes. After the switch, the switch itself must be on the disk before
// anything in the root is removed and before the program starts another.
inline CrashCheck check_crash_safety(const std::vector<TraceEvent>& events,
                                     const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  CrashCheck out;
  const std::string current = (root / "current").string();
  std::set<std::string> names;  // names whose making, renaming or removal is not yet on the disk
  std::set<std::string> bytes;  // files whose bytes are not yet on the disk
  std::vector<std::pair<std::string, std::string>> links;  // link -> target
  const auto inside = [](const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
  };
  const auto move_under = [&](std::set<std::string>& set, const std::string& from,
                              const std::string& to) {
    std::set<std::string> moved;
    for (const auto& p : set) moved.insert(inside(p, from) ? to + p.substr(from.size()) : p);
    set = std::move(moved);
  };
  const auto first_under = [&](const std::set<std::string>& set, const std::string& folder) {
    for (const auto& p : set)
      if (inside(p, folder)) return p;
    return std::string();
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const TraceEvent& e = events[i];
    const std::string at = "step " + std::to_string(i + 1) + " (" + e.op + " " + e.a + ")";
    const bool switch_open = names.contains(current);
    if (switch_open && ((e.op == "remove" && inside(e.a, root.string())) || e.op == "exec")) {
      out.faults.push_back(at + ": the switch of current is not on the disk yet");
    }
    if (e.op == "create") {
      names.insert(e.a);
      bytes.insert(e.a);
      if (inside(e.a, root.string())) ++out.files_made;
    } else if (e.op == "mkdir") {
      names.insert(e.a);
    } else if (e.op == "symlink") {
      names.insert(e.a);
      links.emplace_back(e.a, e.b);
    } else if (e.op == "remove") {
      names.insert(e.a);
      bytes.erase(e.a);
    } else if (e.op == "rename") {
      if (e.b == current) {
        std::string target;
        for (const auto& [link, to] : links)
          if (link == e.a) target = to;
        out.switched_to.push_back(target);
        const std::string version = (root / target).string();
        if (names.contains(version))
          out.faults.push_back(at + ": current names " + target +
                               ", whose name is not on the disk");
        if (auto p = first_under(names, version); !p.empty())
          out.faults.push_back(at + ": current names " + target + ", but the name " + p +
                               " is not on the disk");
        if (auto p = first_under(bytes, version); !p.empty())
          out.faults.push_back(at + ": current names " + target + ", but the bytes of " + p +
                               " are not on the disk");
      }
      move_under(names, e.a, e.b);
      move_under(bytes, e.a, e.b);
      if (bytes.erase(e.a)) bytes.insert(e.b);
      for (auto& [link, to] : links)
        if (link == e.a) link = e.b;
      names.insert(e.a);
      names.insert(e.b);
    } else if (e.op == "sync") {
      bytes.erase(e.a);
      std::erase_if(
          names, [&](const std::string& p) { return fs::path(p).parent_path().string() == e.a; });
    } else if (e.op == "syncfs") {
      names.clear();
      bytes.clear();
    }
  }
  if (names.contains(current))
    out.faults.push_back("at the end: the switch of current is not on the disk");
  return out;
}

}  // namespace tolvi::testing
