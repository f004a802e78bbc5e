/*
 * Resolves a data source's PEM private key in one of two ways. GetPrivateKey parses the plain JSON
 * settings for "privateKeyPath". If that path is empty, it takes the decrypted "privateKey" secret
 * and turns escaped line breaks into real ones. Otherwise it reads the named file through
 * ReadPrivateKeyFromFile, which is capped at kMaxKeyFileBytes.
 */
#include "googleauth/private_key.h"

#include "base/files.h"
#include "base/json.h"

namespace vbq::googleauth {

namespace internal {

Result<std::string> ReadSmallFile(const std::string& path) { return vbq::ReadSmallFile(path, kMaxKeyFileBytes); }

}  // namespace internal

Result<std::string> ReadPrivateKeyFromFile(const std::string& path) {
  if (path.empty()) return Failf("missing file location for private key");
  auto text = internal::ReadSmallFile(path);
  if (!text) return Fail(Errorf("could not read private key file from file system: {}", text.error()));
  return text;
}

Result<std::string> GetPrivateKey(const model::DataSourceInstanceSettings& settings) {
  std::string path;
  auto doc = json::Parse(settings.json_data);
  // A malformed document and a failed field read both end in the same "could not unmarshal" error,
  // so no key source is tried.
  Error err = doc ? Error() : doc.error();
  if (err.ok()) {
    json::ObjectReader r(*doc);
    r.Read("privateKeyPath", &path);
    err = r.error();
  }
  if (!err.ok()) return Fail(Errorf("could not unmarshal DataSourceInfo json: {}", err));

  // A missing "privateKey" secret is not an error here; the result is an empty string.
  if (path.empty()) {
    std::string key;
    if (auto it = settings.decrypted_secure_json_data.find("privateKey");
        it != settings.decrypted_secure_json_data.end()) {
      key.reserve(it->second.size());
      const std::string& s = it->second;
      for (size_t i = 0; i < s.size(); ++i) {
        // The bounds check keeps a trailing lone backslash as it is. For example, the characters
        // a, \, n, b become a, newline, b.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
          key += '\n';
          ++i;
        } else {
          key += s[i];
        }
      }
    }
    return key;
  }
  auto key = ReadPrivateKeyFromFile(path);
  if (!key) return Fail(Errorf("could not write private key to DataSourceInfo json: {}", key.error()));
  return key;
}

}  // namespace vbq::googleauth
