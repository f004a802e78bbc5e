#include "googleauth/private_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"

namespace vbq::googleauth {

namespace internal {

Result<std::string> ReadSmallFile(const std::string& path) {
  // Opened without blocking and read only when it is a regular file: a FIFO
  // or a device as the key path would otherwise hold the thread forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open {}: not a regular file", path);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    // A bound keeps a path to a device or a huge file from exhausting memory.
    if (out.size() + static_cast<size_t>(n) > kMaxKeyFileBytes) {
      ::close(fd);
      return Failf("read {}: file is larger than {} bytes", path, kMaxKeyFileBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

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
  Error err = doc ? Error() : doc.error();
  if (err.ok()) {
    json::ObjectReader r(*doc);
    r.Read("privateKeyPath", &path);
    err = r.error();
  }
  if (!err.ok()) return Fail(Errorf("could not unmarshal DataSourceInfo json: {}", err));

  if (path.empty()) {
    std::string key;
    if (auto it = settings.decrypted_secure_json_data.find("privateKey");
        it != settings.decrypted_secure_json_data.end()) {
      key.reserve(it->second.size());
      const std::string& s = it->second;
      for (size_t i = 0; i < s.size(); ++i) {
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
