// Small helpers shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vbq::bench {

// The median of repeated timings: steadier than the mean on a shared machine.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A byte count of /proc/<process>/status ("VmHWM:", "VmRSS:"); process is a
// pid or "self". 0 when missing.
inline long ProcStatusBytes(const std::string& process, const char* key) {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key)) * 1024;
  }
  return 0;
}

}  // namespace vbq::bench
