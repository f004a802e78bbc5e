/*
 * Turns a label map into display text, a 64-bit hash and JSON, and tests whether one label set
 * contains another; every method walks the map in its sorted name order, so two equal maps always
 * give the same output.
 */
#include "frame/labels.h"

#include <fmt/format.h>

#include "base/json.h"

namespace vbq::frame {

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : m_) {
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

frame::Fingerprint Labels::Fingerprint() const {
  constexpr uint64_t kOffset = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t h = kOffset;
  // Each byte multiplies and then xors, so order counts; the 0xFF after every name and value keeps
  // splits apart, so a=bc and ab=c hash different byte streams.
  auto apply = [&](unsigned char b) {
    h *= kPrime;
    h ^= b;
  };
  for (const auto& [k, v] : m_) {
    for (char c : k) apply(static_cast<unsigned char>(c));
    apply(0xFF);
    for (char c : v) apply(static_cast<unsigned char>(c));
    apply(0xFF);
  }
  return h;
}

bool Labels::Contains(const Labels& other) const {
  // If other has more pairs, one of them must be missing here; an empty other is always contained.
  if (m_.size() < other.m_.size()) return false;
  for (const auto& [k, v] : other.m_) {
    auto it = m_.find(k);
    if (it == m_.end() || it->second != v) return false;
  }
  return true;
}

std::string Labels::JSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : m_) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return out;
}

std::string FingerprintString(Fingerprint f) { return fmt::format("{:016x}", f); }

}  // namespace vbq::frame
