// A ResponseWriter that turns what a handler writes into resource-call
// response messages.
#pragma once

#include <string>

#include "model/model.h"
#include "resource/response_writer.h"

namespace vbq::resource {

// The first flush sends status, headers and body (always, even when all
// are empty); later flushes send body-only messages when there are new
// bytes. Not safe for concurrent use: one handler task writes and flushes.
class ResponseRecorder final : public ResponseWriter {
 public:
  explicit ResponseRecorder(model::CallResourceResponseSender& stream) : stream_(stream) {}

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int code) override;
  size_t Write(std::string_view bytes) override;
  void Flush() override;

  int code() const { return code_; }
  // Bytes written since the last flush.
  const std::string& body() const { return body_; }

 private:
  model::CallResourceResponseSender& stream_;
  int code_ = 200;
  HeaderMap header_;
  std::string body_;
  bool wrote_header_ = false;
  bool sent_first_ = false;
};

}  // namespace vbq::resource
