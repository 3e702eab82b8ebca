#pragma once
// A process's line in /proc/<pid>/stat, for the benchmarks that watch the program's processes.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolvi::bench {

struct ProcStat {
  pid_t ppid = 0;
  std::string comm;  // cut at 15 characters by the kernel
  double ticks = 0;  // utime + stime
};

inline std::optional<ProcStat> read_stat(const std::filesystem::path& file) {
  std::ifstream f(file);
  std::string s;
  if (!std::getline(f, s)) return std::nullopt;
  // The name may hold spaces and parentheses: it ends at the last ')'.
  const auto open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = s.substr(open + 1, close - open - 1);
  std::istringstream rest(s.substr(close + 2));
  std::vector<std::string> fields;  // from field 3 (state) on
  for (std::string x; rest >> x;) fields.push_back(x);
  if (fields.size() < 13) return std::nullopt;
  st.ppid = std::atoi(fields[1].c_str());
  st.ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
  return st;
}

}  // namespace tolvi::bench
