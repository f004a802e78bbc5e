#include "googleauth/private_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.h"

namespace vbq::googleauth::testing {
namespace {

using ::testing::StartsWith;

model::DataSourceInstanceSettings Settings(std::string json_data, std::map<std::string, std::string> secure = {}) {
  model::DataSourceInstanceSettings s;
  s.json_data = std::move(json_data);
  s.decrypted_secure_json_data = std::move(secure);
  return s;
}

TEST(PrivateKeyTest, SecureValueWithEscapedLineBreaks) {
  struct Case {
    std::string stored, want;
  };
  for (const auto& c : std::vector<Case>{
           {"-----BEGIN PRIVATE KEY-----\\nMIIE\\nabc\\n-----END PRIVATE KEY-----\\n",
            "-----BEGIN PRIVATE KEY-----\nMIIE\nabc\n-----END PRIVATE KEY-----\n"},
           {"line\nalready real", "line\nalready real"},
           {"\\\\n", "\\\n"},  // backslash, backslash, n: the second pair is the escape
           {"trailing\\", "trailing\\"},
       }) {
    auto key = GetPrivateKey(Settings(R"({"privateKeyPath":""})", {{"privateKey", c.stored}}));
    ASSERT_TRUE(key.has_value()) << key.error().str();
    EXPECT_EQ(*key, c.want);
  }
  EXPECT_EQ(GetPrivateKey(Settings("{}")).value_or("x"), "") << "an absent secure value is empty";
}

TEST(PrivateKeyTest, FromFile) {
  auto dir = TempDir();
  WriteFile(dir / "key.pem", "PEM TEXT\n");
  auto key = GetPrivateKey(
      Settings(R"({"PRIVATEKEYPATH":")" + (dir / "key.pem").string() + "\"}", {{"privateKey", "ignored"}}));
  ASSERT_TRUE(key.has_value()) << key.error().str();
  EXPECT_EQ(*key, "PEM TEXT\n");
  std::filesystem::remove_all(dir);
}

TEST(PrivateKeyTest, ErrorTexts) {
  auto missing = GetPrivateKey(Settings(R"({"privateKeyPath":"/nonexistent/key.pem"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().str(),
            "could not write private key to DataSourceInfo json: could not read private key file from file system: "
            "open /nonexistent/key.pem: No such file or directory");
  // Three levels: settings, reader, file system.
  int depth = 0;
  Walk(missing.error(), [&](const Error&) { return ++depth, false; });
  EXPECT_EQ(depth, 3);

  EXPECT_EQ(ReadPrivateKeyFromFile("").error().str(), "missing file location for private key");
  // Only a regular file is read: a directory, a device that never ends or a
  // FIFO nobody writes to fail at once instead of holding the thread.
  const auto dir = std::filesystem::temp_directory_path() / ("vbq-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "key.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& special : {std::string("/"), std::string("/dev/zero"), fifo}) {
    EXPECT_EQ(ReadPrivateKeyFromFile(special).error().str(),
              "could not read private key file from file system: open " + special + ": not a regular file");
  }
  // A regular file is read up to a bound.
  const auto big = dir / "big.pem";
  WriteFile(big, std::string(1 << 20, 'k') + "!");
  EXPECT_EQ(
      ReadPrivateKeyFromFile(big.string()).error().str(),
      "could not read private key file from file system: read " + big.string() + ": file is larger than 1048576 bytes");
  std::filesystem::remove_all(dir);

  for (const char* bad : {"{", R"({"privateKeyPath": 5})", ""}) {
    SCOPED_TRACE(bad);
    auto r = GetPrivateKey(Settings(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().str(), StartsWith("could not unmarshal DataSourceInfo json: "));
  }
}

}  // namespace
}  // namespace vbq::googleauth::testing
