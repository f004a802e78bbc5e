// A log sink that keeps every line, for tests that check what was logged.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace vbq::test_support {

class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Lines holding every fragment.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> fragments) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      bool all = true;
      for (auto f : fragments) all = all && l.find(f) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vbq::test_support
