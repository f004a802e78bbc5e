// Writing profiles in the pprof format: gzip-compressed
// perftools.profiles.Profile messages whose addresses are symbolised in
// this process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vbq::plugin::profiling {

struct ValueType {
  std::string type;
  std::string unit;
};

struct StackSample {
  // Innermost first. Every frame but the first is a return address; the
  // first is one too unless the profile says its leaves are exact.
  std::vector<uintptr_t> pcs;
  std::vector<int64_t> values;  // one per sample type
  std::vector<std::pair<std::string, std::string>> labels;
};

struct ProfileHeader {
  std::vector<ValueType> sample_types;
  ValueType period_type;
  int64_t period = 0;
  int64_t time_nanos = 0;
  int64_t duration_nanos = 0;
  std::string default_sample_type;
  // The first frame of each stack is the interrupted instruction itself.
  bool exact_leaves = false;
};

// The gzip-compressed profile. Samples with equal stacks and labels stay
// separate; readers add them up.
std::string EncodeProfile(const ProfileHeader& header, const std::vector<StackSample>& samples);

// The function containing addr, demangled; empty when unknown.
std::string SymbolName(uintptr_t addr);

std::string Gzip(std::string_view data);

}  // namespace vbq::plugin::profiling
