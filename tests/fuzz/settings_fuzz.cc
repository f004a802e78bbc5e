// Fuzz target for a data source's settings and a query's connection
// arguments. Input: json_data \0 secure privateKey \0 connection arguments
// \0 allowed datasets text; missing pieces reuse the first one.
//
// Holds: no crash; failures are values with their documented prefixes; the
// secure key and key file contents reach no error and no log line; a key
// is taken from exactly where the settings say; connection arguments read
// back the same after writing them out again; the dataset list has no empty,
// untrimmed or comma-holding entries and reads back as itself.
//
// A key file path in the input is replaced with one of three paths inside a
// private temporary directory (a key file, a missing file, a directory), so
// the target never opens anything else.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/logger.h"
#include "bigquery/settings.h"
#include "fuzz_util.h"

namespace {

using vbq::fuzz::SplitNul;
namespace bq = vbq::bigquery;
namespace json = vbq::json;

constexpr std::string_view kFileKey = "-----BEGIN PRIVATE KEY-----\nZnV6ei1maWxlLWtleQ==\n-----END PRIVATE KEY-----\n";

enum class KeyFile { kNone, kPresent, kMissing, kDirectory };

struct TempDir {
  std::string dir, present, missing, directory;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vbq-settings-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    dir = tmpl;
    present = dir + "/key.pem";
    missing = dir + "/absent.pem";
    directory = dir + "/subdir";
    std::filesystem::create_directory(directory);
    std::FILE* f = std::fopen(present.c_str(), "w");
    FUZZ_CHECK(f != nullptr);
    std::fwrite(kFileKey.data(), 1, kFileKey.size(), f);
    std::fclose(f);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const TempDir& Dir() {
  static const auto* d = [] {
    static TempDir dir;
    return &dir;
  }();
  return *d;
}

// The settings text with every key file path pointed into the temporary
// directory. Matching is as loose as the settings reader's (any case).
std::string Neutralise(std::string_view text, KeyFile* which) {
  *which = KeyFile::kNone;
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return std::string(text);
  bool changed = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    json::Json& value = it.value();
    if (!json::EqualFold(it.key(), "privateKeyPath") || !value.is_string() || value.get<std::string>().empty())
      continue;
    if (!changed) {
      switch (std::hash<std::string>{}(value.get<std::string>()) % 3) {
        case 0:
          *which = KeyFile::kPresent;
          break;
        case 1:
          *which = KeyFile::kMissing;
          break;
        default:
          *which = KeyFile::kDirectory;
      }
    }
    value = *which == KeyFile::kPresent ? Dir().present : *which == KeyFile::kMissing ? Dir().missing : Dir().directory;
    changed = true;
  }
  return changed ? doc->dump() : std::string(text);
}

std::string UnescapeNewlines(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Starts every secure key: a text no error or log line has by chance.
constexpr std::string_view kKeyCanary = "Q0FOQVJZ-5e1f";

void CheckSettings(std::string_view json_text, std::string_view key_input) {
  const std::string secure_key = std::string(kKeyCanary) + std::string(key_input);
  KeyFile which;
  vbq::model::DataSourceInstanceSettings instance;
  instance.id = 7;
  instance.json_data = Neutralise(json_text, &which);
  instance.decrypted_secure_json_data["privateKey"] = std::string(secure_key);
  auto sink = std::make_shared<vbq::fuzz::MemorySink>();
  vbq::log::Logger logger(sink, vbq::log::Level::kTrace);

  auto s = bq::LoadSettings(instance, logger);

  // Secrets: the secure key and the key file's contents (unless the plain
  // settings hold them too).
  for (std::string_view secret : {kKeyCanary, kFileKey.substr(28, 20)}) {
    if (Contains(instance.json_data, secret)) continue;
    if (!s) FUZZ_CHECK(!Contains(s.error().str(), secret));
    for (const auto& line : sink->lines) FUZZ_CHECK(!Contains(line, secret));
  }

  const bool parses = json::Parse(instance.json_data).has_value();
  if (!parses) FUZZ_CHECK(!s && s.error().str().starts_with("could not unmarshal DataSourceInfo json: "));
  if (!s) return;
  FUZZ_CHECK(s->datasource_id == 7);
  switch (which) {
    case KeyFile::kNone:
      FUZZ_CHECK(s->private_key == UnescapeNewlines(secure_key));
      break;
    case KeyFile::kPresent:
      FUZZ_CHECK(s->private_key == kFileKey);
      break;
    case KeyFile::kMissing:
    case KeyFile::kDirectory:
      FUZZ_CHECK(false && "a key file that cannot be read gave settings");
  }
  (void)bq::ValidateDataSourceSettings(*s);
}

std::string EncodeArgs(const bq::ConnectionArgs& a) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("dataset");
  w.String(a.dataset);
  w.Key("enableStorageAPI");
  w.Bool(a.enable_storage_api);
  w.Key("location");
  w.String(a.location);
  w.Key("table");
  w.String(a.table);
  w.Key("vantora-http-headers");
  w.BeginObject();
  for (const auto& [name, values] : a.headers) {
    w.Key(name);
    w.BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return out;
}

void CheckConnectionArgs(std::string_view text) {
  auto args = bq::ParseConnectionArgs(text);
  if (!args) {
    FUZZ_CHECK(args.error().str().starts_with("error reading query params: "));
    return;
  }
  // Whatever was read is written and read back unchanged (every text came
  // out of a JSON parser, so it is valid UTF-8 and survives the writer).
  const std::string again = EncodeArgs(*args);
  auto back = bq::ParseConnectionArgs(again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->dataset == args->dataset && back->table == args->table && back->location == args->location &&
             back->enable_storage_api == args->enable_storage_api && back->headers == args->headers);

  bq::BigQuerySettings settings;
  settings.processing_location = "settings-location";
  auto cs = bq::GetConnectionSettings(settings, &*args);
  FUZZ_CHECK(cs.location == args->location && cs.headers == args->headers);
}

void CheckAllowedDatasets(std::string_view text) {
  auto list = bq::ParseAllowedDatasets(text);
  std::string joined;
  for (const auto& d : list) {
    FUZZ_CHECK(!d.empty() && !Contains(d, ","));
    FUZZ_CHECK(std::string_view(" \t\n\r\v\f").find(d.front()) == std::string_view::npos);
    FUZZ_CHECK(std::string_view(" \t\n\r\v\f").find(d.back()) == std::string_view::npos);
    FUZZ_CHECK(Contains(text, d));
    if (!joined.empty()) joined += " ,";
    joined += d;
  }
  FUZZ_CHECK(bq::ParseAllowedDatasets(joined) == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = SplitNul(vbq::fuzz::AsText(data, size), 4);
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : parts[0]; };
  CheckSettings(parts[0], parts.size() > 1 ? parts[1] : std::string_view("-----BEGIN PRIVATE KEY-----\\nAAAA"));
  CheckConnectionArgs(part(2));
  CheckAllowedDatasets(part(3));
  return 0;
}
