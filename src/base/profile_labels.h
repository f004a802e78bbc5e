// Labels of the profiling samples taken on this thread: the span that is
// running. The CPU sampler reads them from its signal handler, so they live
// in fixed-size thread-local buffers and are written in a way a handler
// interrupting the writer can detect.
//
//   { ProfileLabelScope scope(span.name(), span.id_hex()); handler(...); }
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace vbq {

struct ProfileLabels {
  static constexpr size_t kNameCap = 96;
  static constexpr size_t kIdCap = 32;
  char span_name[kNameCap] = {};
  char span_id[kIdCap] = {};
  size_t span_name_len = 0;
  size_t span_id_len = 0;
  // Odd while the labels are being rewritten.
  std::atomic<unsigned> version{0};
};

// Sets this thread's labels for its lifetime and restores the previous ones
// afterwards. Longer texts are cut at the buffer sizes.
class ProfileLabelScope {
 public:
  ProfileLabelScope(std::string_view span_name, std::string_view span_id);
  ~ProfileLabelScope();
  ProfileLabelScope(const ProfileLabelScope&) = delete;
  ProfileLabelScope& operator=(const ProfileLabelScope&) = delete;

 private:
  char prev_name_[ProfileLabels::kNameCap];
  char prev_id_[ProfileLabels::kIdCap];
  size_t prev_name_len_;
  size_t prev_id_len_;
};

// Copies this thread's labels into out; false when there are none or they
// are being rewritten at this instant. Async-signal-safe.
bool ReadProfileLabels(char (&name)[ProfileLabels::kNameCap], size_t& name_len, char (&id)[ProfileLabels::kIdCap],
                       size_t& id_len);

}  // namespace vbq
