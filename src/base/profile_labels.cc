#include "base/profile_labels.h"

#include <algorithm>
#include <cstring>

namespace vbq {
namespace {

// Trivially constructed so that a signal handler's first access allocates
// nothing.
thread_local ProfileLabels t_labels;

void Store(std::string_view name, std::string_view id) {
  ProfileLabels& l = t_labels;
  unsigned v = l.version.load(std::memory_order_relaxed);
  l.version.store(v + 1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  l.span_name_len = std::min(name.size(), ProfileLabels::kNameCap);
  std::memcpy(l.span_name, name.data(), l.span_name_len);
  l.span_id_len = std::min(id.size(), ProfileLabels::kIdCap);
  std::memcpy(l.span_id, id.data(), l.span_id_len);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  l.version.store(v + 2, std::memory_order_relaxed);
}

}  // namespace

ProfileLabelScope::ProfileLabelScope(std::string_view span_name, std::string_view span_id) {
  const ProfileLabels& l = t_labels;
  prev_name_len_ = l.span_name_len;
  prev_id_len_ = l.span_id_len;
  std::memcpy(prev_name_, l.span_name, prev_name_len_);
  std::memcpy(prev_id_, l.span_id, prev_id_len_);
  Store(span_name, span_id);
}

ProfileLabelScope::~ProfileLabelScope() {
  Store(std::string_view(prev_name_, prev_name_len_), std::string_view(prev_id_, prev_id_len_));
}

bool ReadProfileLabels(char (&name)[ProfileLabels::kNameCap], size_t& name_len, char (&id)[ProfileLabels::kIdCap],
                       size_t& id_len) {
  const ProfileLabels& l = t_labels;
  // Only this thread writes, and a handler runs on top of the writer, so one
  // check of the version is enough: an odd value means it was interrupted.
  unsigned v = l.version.load(std::memory_order_relaxed);
  if ((v & 1U) != 0) return false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  name_len = l.span_name_len;
  id_len = l.span_id_len;
  if (name_len == 0 && id_len == 0) return false;
  std::memcpy(name, l.span_name, name_len);
  std::memcpy(id, l.span_id, id_len);
  return true;
}

}  // namespace vbq
