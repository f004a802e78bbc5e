#include "resource/recorder.h"

#include "base/logger.h"
#include "resource/sniff.h"

namespace vbq::resource {

void ResponseRecorder::WriteHeader(int code) {
  if (wrote_header_) return;
  code_ = code;
  wrote_header_ = true;
}

size_t ResponseRecorder::Write(std::string_view bytes) {
  if (!wrote_header_) {
    // Only an implicit status gets a detected type: a handler that chose
    // its status also chose whether to name a type.
    auto& entries = header_.entries();
    if (!entries.contains("Content-Type") && header_.Get("Transfer-Encoding").empty()) {
      header_.Set("Content-Type", std::string(DetectContentType(bytes.substr(0, kSniffLen))));
    }
    WriteHeader(200);
  }
  body_.append(bytes);
  return bytes.size();
}

void ResponseRecorder::Flush() {
  if (!wrote_header_) WriteHeader(200);
  model::CallResourceResponse msg;
  if (!sent_first_) {
    msg.status = code_;
    msg.headers = header_.entries();
    msg.body = std::move(body_);
    sent_first_ = true;
  } else if (!body_.empty()) {
    // The host keeps status and headers from the first message.
    msg.body = std::move(body_);
  } else {
    return;
  }
  body_ = std::string();
  if (Error err = stream_.Send(msg); !err.ok()) {
    log::Default().Error("Failed to send resource response", {"error", err});
  }
}

}  // namespace vbq::resource
