// A small SQL driver over SQLite, so that the framework's tests run against
// a real database. Every handle opens connections to one database file
// named by the driver, removed when the driver goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/driver.h"

namespace vbq::sql::testing {

class SQLiteDriver : public Driver {
 public:
  // name: unique among the drivers alive in this process.
  explicit SQLiteDriver(std::string name);
  ~SQLiteDriver() override;

  const std::string& path() const { return path_; }
  // Runs statements on the keeper connection (set-up of test data).
  void Exec(const std::string& sql);

  Result<DBPtr> Connect(const Context& ctx, const model::DataSourceInstanceSettings& settings,
                        std::optional<std::string_view> args) override;
  DriverSettings Settings(const Context&, const model::DataSourceInstanceSettings&) override { return settings; }
  std::vector<frame::Converter> Converters() override { return converters; }
  sql::Macros Macros() override { return macros; }

  // ---- Test knobs (set before use). ----
  DriverSettings settings;
  std::vector<frame::Converter> converters;
  sql::Macros macros;
  // The next this many Connect calls fail with "unable to open database".
  std::atomic<int> fail_connects{0};
  // Called before each statement; an error fails it as the database would.
  std::function<Error(std::string_view sql)> before_query;
  // The next this many pings fail with ping_error.
  std::atomic<int> fail_pings{0};
  std::string ping_error = "database is locked";

  // Counters.
  std::atomic<int> connects{0};
  std::atomic<int> queries{0};
  std::atomic<int> pings{0};
  // Connection arguments of every Connect ("<absent>" for none).
  std::vector<std::string> connect_args() const;

 private:
  std::string path_;
  std::string uri_;
  void* keeper_ = nullptr;  // keeps the shared in-memory database alive
  mutable std::mutex mu_;
  std::vector<std::string> connect_args_;
};

}  // namespace vbq::sql::testing
