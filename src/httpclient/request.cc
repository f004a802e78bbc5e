/*
 * Implements the header helpers and the in-memory body of the request model. Header names go
 * through model::CanonicalHeaderKey so lookups match whatever case the caller used, and ReadAll
 * drains any Body, taking a BufferBody's bytes without copying them.
 */
#include "httpclient/request.h"

#include <algorithm>
#include <cstring>

#include "model/headers.h"

namespace vbq::httpclient {

// Replaces every earlier value of the name, whereas AddHeader keeps them and appends.
void SetHeader(HTTPHeader& h, std::string_view name, std::string value) {
  h[model::CanonicalHeaderKey(name)] = {std::move(value)};
}

void AddHeader(HTTPHeader& h, std::string_view name, std::string value) {
  h[model::CanonicalHeaderKey(name)].push_back(std::move(value));
}

std::string GetHeader(const HTTPHeader& h, std::string_view name) {
  auto it = h.find(model::CanonicalHeaderKey(name));
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

bool HasHeader(const HTTPHeader& h, std::string_view name) {
  auto it = h.find(model::CanonicalHeaderKey(name));
  return it != h.end() && !it->second.empty();
}

Result<size_t> BufferBody::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Afterwards the body is empty, so a later Read returns 0.
std::string BufferBody::TakeRest() {
  std::string out = pos_ == 0 ? std::move(data_) : data_.substr(pos_);
  data_ = std::string();
  pos_ = 0;
  return out;
}

Result<std::string> ReadAll(Body& body) {
  // Bodies already in memory are handed over, not copied.
  if (auto* held = dynamic_cast<BufferBody*>(&body)) {
    std::string out = held->TakeRest();
    body.Close();
    return out;
  }
  std::string out;
  char buf[16384];
  // Reads 16 KiB at a time; the body is closed on every exit, including a read error.
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      body.Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  body.Close();
  return out;
}

}  // namespace vbq::httpclient
