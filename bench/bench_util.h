// Small helpers shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <vector>

namespace vbq::bench {

// The median of repeated timings: steadier than the mean on a shared machine.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace vbq::bench
