// The service-account private key of a data source: a secure setting, or a
// file named by the "privateKeyPath" setting. The key is never logged.
#pragma once

#include <string>

#include "base/result.h"
#include "model/model.h"

namespace vbq::googleauth {

// The PEM key: from the file when "privateKeyPath" is set, otherwise the
// secure "privateKey" with escaped line breaks (backslash, n) turned into
// real ones.
Result<std::string> GetPrivateKey(const model::DataSourceInstanceSettings& settings);

// The whole file as text. Files larger than kMaxKeyFileBytes are refused.
Result<std::string> ReadPrivateKeyFromFile(const std::string& path);

inline constexpr size_t kMaxKeyFileBytes = 1 << 20;

namespace internal {
// Reads at most kMaxKeyFileBytes; errors read "open <path>: <reason>" and
// "read <path>: <reason>".
Result<std::string> ReadSmallFile(const std::string& path);
}  // namespace internal

}  // namespace vbq::googleauth
