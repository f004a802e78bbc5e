// The database layer: connection reuse, broken connections, closing.
#include "sql/db.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/result.h"

namespace vbq::sql {
namespace {

// Shared by reference between the test, the factory and every FakeConn. This lets the test watch
// opens and closes and inject failures while the DB holds the connections.
struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> bad_left{0};  // statements failing with kErrBadConn
};

class EmptyRows final : public frame::Rows {
 public:
  Result<std::vector<std::string>> Columns() override { return std::vector<std::string>{}; }
  Result<std::vector<frame::ColumnType>> ColumnTypes() override { return std::vector<frame::ColumnType>{}; }
  bool Next() override { return false; }
  Error Scan(std::span<frame::ScanValue>) override { return {}; }
  bool NextResultSet() override { return false; }
  Error Err() override { return {}; }
  Error Close() override { return {}; }
};

class FakeConn final : public DriverConn {
 public:
  // Each construction counts as one open, so opened equals the number of Connect calls.
  explicit FakeConn(Counters& c) : c_(c) { ++c_.opened; }
  Result<std::unique_ptr<frame::Rows>> Query(const Context& ctx, std::string_view, std::span<const Arg>) override {
    if (Error e = ctx.Err(); !e.ok()) return Fail(e);
    // fetch_sub returns the previous value, so bad_left = 2 fails exactly the next two queries.
    // After that the counter goes negative and no further query fails.
    if (c_.bad_left.fetch_sub(1) > 0) return Fail(Errorf("{}: reset", kErrBadConn));
    return std::make_unique<EmptyRows>();
  }
  Error Ping(const Context&) override { return {}; }
  Error Close() override {
    ++c_.closed;
    return {};
  }

 private:
  Counters& c_;
};

class FakeFactory final : public ConnFactory {
 public:
  explicit FakeFactory(Counters& c) : c_(c) {}
  Result<std::unique_ptr<DriverConn>> Connect(const Context&) override { return std::make_unique<FakeConn>(c_); }

 private:
  Counters& c_;
};

TEST(DB, ReusesConnectionsAndDropsBrokenOnes) {
  Counters c;
  auto db = NewDB(std::make_unique<FakeFactory>(c), DBOptions{.max_idle = 1});
  auto ctx = Context::Background();
  // Each result is a temporary released at once, so its connection returns idle and is reused,
  // which keeps opens at 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->QueryContext(ctx, "q"));
  EXPECT_EQ(c.opened, 1);

  {  // Two open cursors need two connections; one stays idle afterwards.
    auto a = db->QueryContext(ctx, "q");
    auto b = db->QueryContext(ctx, "q");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(c.opened, 2);
  }
  // Both cursors are released, but max_idle = 1 keeps only one connection, so the other is closed.
  EXPECT_EQ(c.closed, 1);

  // A broken connection is closed and the statement tried again.
  c.bad_left = 2;
  ASSERT_TRUE(db->QueryContext(ctx, "q"));
  // Both failing attempts close their connection, which takes closes from 1 to 3 before a fresh
  // connection succeeds.
  EXPECT_EQ(c.closed, 3);
  c.bad_left = 5;
  auto failed = db->QueryContext(ctx, "q");
  ASSERT_FALSE(failed);
  // Failures outlast the retries, so the broken-connection error reaches the caller.
  EXPECT_TRUE(Is(failed.error(), kErrBadConn));
  // Reset so that leftover injected failures cannot affect the later queries.
  c.bad_left = 0;

  auto [cctx, cancel] = WithCancel(ctx);
  cancel();
  auto cancelled = db->QueryContext(cctx, "q");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kCanceled));

  auto open = db->QueryContext(ctx, "q");  // held across Close
  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(Is(db->Close(), kErrDBClosed));
  EXPECT_TRUE(Is(db->QueryContext(ctx, "q").error(), kErrDBClosed));
  int closed = c.closed;
  // Releasing the cursor after Close must close its connection.
  open->reset();  // its connection closes instead of going idle
  EXPECT_EQ(c.closed, closed + 1);
  // No connection is leaked.
  EXPECT_EQ(c.opened, c.closed);
}

}  // namespace
}  // namespace vbq::sql
