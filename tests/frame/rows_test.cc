/*
 * Tests how database cursors become typed frames: which converter each column gets, the row-by-row
 * and column-by-column reads with their limits and notices, where errors are routed, and a dynamic
 * mode that infers field types from values. MemRows is an in-memory cursor over one or more result
 * sets. Fill writes its cells into scan targets the way a driver would, and MemRows has hooks for
 * a late cursor error and a second-row scan error. ColumnarMemRows serves the same data through
 * the columnar interface, so tests can require it to give exactly the frame, error and notices of
 * the row-wise read. Most tests call FrameFromRows or FrameFromRowsWithCapacity and then inspect
 * the result's frame and error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include "base/result.h"
#include "frame/converter.h"
#include "frame/frame_from_rows.h"

namespace vbq::frame {
namespace {

using ::testing::HasSubstr;

// ---- An in-memory cursor over tables of cells ----

struct Bytes {
  // Raw byte payload. A kAny target receives it as bytes, and a string target receives it as text.
  std::string b;
};
// A value with no scan kind of its own, carried as its printed form; string targets and kAny
// receive that text.
struct Other {
  std::string printed;
};
using Cell = std::variant<std::monostate, int64_t, int32_t, uint8_t, double, std::string, bool, Time, Bytes, Other>;
// The monostate alternative stands for SQL NULL in test tables.
const Cell kNull{};
using Table = std::vector<std::vector<Cell>>;

// Writes a cell into a target the way a driver would: converted to the
// target's kind, NULL refused by plain kinds.
Error Fill(ScanValue& d, const Cell& c) {
  // NULL is refused only by element kinds that are not nullable element kinds. Every other target,
  // including kAny, is set to null and the call succeeds.
  if (std::holds_alternative<std::monostate>(c)) {
    if (IsElementKind(d.kind()) && !IsNullableElementKind(d.kind())) {
      return Errorf("converting NULL to {} is unsupported", ScanKindName(d.kind()));
    }
    d.SetNull();
    return {};
  }
  // kAny models a driver handing over its own value type: strings go in as text, Bytes as bytes,
  // Other as printed text, and every other alternative through the typed Set overload for its C++
  // type.
  if (d.kind() == ScanKind::kAny) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            d.SetText(v);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            d.SetBytes(v.b);
          } else if constexpr (std::is_same_v<T, Other>) {
            d.SetOther(v.printed);
          } else if constexpr (!std::is_same_v<T, std::monostate>) {
            d.Set(v);
          }
        },
        c);
    return {};
  }
  // Widens whichever integer alternative the cell holds. A cell holding no integer gives 0, so a
  // mismatched table fills zeros into integer targets.
  auto as_int = [&]() -> int64_t {
    if (auto* v = std::get_if<int64_t>(&c)) return *v;
    if (auto* v = std::get_if<int32_t>(&c)) return *v;
    if (auto* v = std::get_if<uint8_t>(&c)) return *v;
    return 0;
  };
  // The case is chosen by StorageKind of the target kind. Integer cases narrow with static_cast,
  // so int64 -3 filled into a 16-bit target stores int16 -3. The float, bool and time cases use
  // std::get, which throws std::bad_variant_access if the cell holds another alternative.
  switch (StorageKind(d.kind())) {
    case ScanKind::kInt8:
      d.Set(static_cast<int8_t>(as_int()));
      break;
    case ScanKind::kInt16:
      d.Set(static_cast<int16_t>(as_int()));
      break;
    case ScanKind::kInt32:
      d.Set(static_cast<int32_t>(as_int()));
      break;
    case ScanKind::kInt64:
      d.Set(as_int());
      break;
    case ScanKind::kUint8:
      d.Set(static_cast<uint8_t>(as_int()));
      break;
    case ScanKind::kUint64:
      d.Set(static_cast<uint64_t>(as_int()));
      break;
    case ScanKind::kFloat64:
      d.Set(std::get<double>(c));
      break;
    case ScanKind::kBool:
      d.Set(std::get<bool>(c));
      break;
    case ScanKind::kTime:
      d.Set(std::get<Time>(c));
      break;
    // A string target takes Bytes and Other cells as text as well as std::string, which is how
    // BYTES and unknown-kind columns reach string fields in these tests.
    case ScanKind::kString:
      if (auto* b = std::get_if<Bytes>(&c)) {
        d.SetText(b->b);
      } else if (auto* o = std::get_if<Other>(&c)) {
        d.SetText(o->printed);
      } else {
        d.SetText(std::get<std::string>(c));
      }
      break;
    // Any kind with no case here returns an error naming the kind, so a test using such a target
    // fails with this message instead of writing nothing.
    default:
      return Errorf("test cursor cannot fill {}", ScanKindName(d.kind()));
  }
  return {};
}

// Row-wise cursor over a list of result sets. Next walks only the rows of the current set;
// NextResultSet must be called to move to the next set, and it resets the position to before the
// first row. Columns and ColumnTypes return the constructor's values for every set.
class MemRows : public Rows {
 public:
  MemRows(std::vector<std::string> names, std::vector<ColumnType> types, std::vector<Table> sets)
      : names_(std::move(names)), types_(std::move(types)), sets_(std::move(sets)) {}

  Result<std::vector<std::string>> Columns() override { return names_; }
  Result<std::vector<ColumnType>> ColumnTypes() override { return types_; }
  // Counting calls lets tests prove that a read never iterated. Past the last row, row_ is pinned
  // to the set's size and false is returned. For an empty set, row_ goes from -1 to 0 and the
  // first call already returns false.
  bool Next() override {
    ++next_calls;
    // With no result sets at all, Next returns false at once.
    if (set_ >= sets_.size()) return false;
    if (row_ + 1 >= static_cast<long>(sets_[set_].size())) {
      row_ = static_cast<long>(sets_[set_].size());
      return false;
    }
    ++row_;
    return true;
  }
  // Fills dest[i] from cell i of the current row and returns the first failing cell's error.
  // Precondition: the last Next call returned true, and dest has no more entries than the row has
  // cells.
  Error Scan(std::span<ScanValue> dest) override {
    // row_ 1 is the second row of whichever set is current, so the injected error fires there in
    // any set that has two rows.
    if (!scan_error.ok() && row_ == 1) return scan_error;
    const auto& row = sets_[set_][static_cast<size_t>(row_)];
    for (size_t i = 0; i < dest.size(); ++i) {
      VBQ_RETURN_IF_ERROR(Fill(dest[i], row[i]));
    }
    return {};
  }
  // When no further set exists, returns false and stays on the last set.
  bool NextResultSet() override {
    if (set_ + 1 >= sets_.size()) return false;
    ++set_;
    row_ = -1;
    return true;
  }
  Error Err() override { return err_after; }
  Error Close() override { return {}; }

  Error err_after;   // reported by Err
  Error scan_error;  // returned when scanning the second row
  // Counts every Next call, including those that return false.
  int next_calls = 0;

 private:
  std::vector<std::string> names_;
  std::vector<ColumnType> types_;
  std::vector<Table> sets_;
  // Index into sets_ of the set being read.
  size_t set_ = 0;
  // Position in the current set: -1 means before the first row, and the set's size means
  // exhausted.
  long row_ = -1;
};

// A BigQuery-like column: nullability unknown.
ColumnType Col(std::string type_name, ScanKind kind) { return ColumnType{std::move(type_name), std::nullopt, kind}; }

// Builds n one-column rows holding int64 0 through n-1; IntRows(3) gives 0, 1, 2.
Table IntRows(int n) {
  Table t;
  for (int i = 0; i < n; ++i) t.push_back({Cell(int64_t{i})});
  return t;
}

// True only when As finds a SourceError in e and its source is "downstream"; a null from As means
// false.
bool IsDownstream(const Error& e) {
  auto* s = As<SourceError>(e);
  return s && s->source() == "downstream";
}

// ---- Converter choice ----

TEST(DefaultConverterTest, ChoicePerScanKindAndNullability) {
  // Each case is one column type with an optional driver nullability. The test checks the
  // converter MakeScanRow picks, its frame field type and the scan kind the row will be read with.
  // The "c" in default names is the column name passed below.
  struct Case {
    ScanKind kind;
    std::optional<bool> nullable;
    FieldType field;
    ScanKind scan;
    std::string name;
  } cases[] = {
      {ScanKind::kInt64, std::nullopt, FieldType::kNullableInt64, ScanKind::kNullInt64, "NULLABLE int64 converter"},
      {ScanKind::kInt64, false, FieldType::kInt64, ScanKind::kInt64, "Default converter for c"},
      {ScanKind::kInt32, true, FieldType::kNullableInt32, ScanKind::kNullInt32, "NULLABLE int32 converter"},
      {ScanKind::kString, true, FieldType::kNullableString, ScanKind::kNullString, "nullable string converter"},
      {ScanKind::kString, false, FieldType::kString, ScanKind::kString, "Default converter for c"},
      {ScanKind::kFloat64, true, FieldType::kNullableFloat64, ScanKind::kNullFloat64, "NULLABLE decimal converter"},
      {ScanKind::kTime, true, FieldType::kNullableTime, ScanKind::kNullTime, "NULLABLE time.Time converter"},
      {ScanKind::kBool, true, FieldType::kNullableBool, ScanKind::kNullBool, "nullable bool converter"},
      // No table entry for plain 16-bit integers and bytes.
      {ScanKind::kInt16, true, FieldType::kInt16, ScanKind::kInt16, "Default converter for c"},
      {ScanKind::kUint8, true, FieldType::kUint8, ScanKind::kUint8, "Default converter for c"},
      {ScanKind::kNullableUint32, true, FieldType::kNullableUint32, ScanKind::kNullableUint32,
       "Default converter for c"},
      {ScanKind::kNullInt16, true, FieldType::kNullableInt16, ScanKind::kNullInt16, "NULLABLE int16 converter"},
      {ScanKind::kNullByte, true, FieldType::kNullableString, ScanKind::kNullByte, "nullable byte converter"},
      // A holder stays nullable even when the driver says otherwise.
      {ScanKind::kNullInt64, false, FieldType::kNullableInt64, ScanKind::kNullInt64, "NULLABLE int64 converter"},
      {ScanKind::kBytes, true, FieldType::kNullableString, ScanKind::kNullString, "[bytes] String converter"},
      {ScanKind::kOther, false, FieldType::kNullableString, ScanKind::kNullString, "[other] String converter"},
  };
  // Unknown nullability gets the nullable converter. A kInt16 column marked nullable keeps a plain
  // kInt16 field. kBytes and kOther both scan as kNullString into nullable string fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::string(ScanKindName(c.kind)));
    // One column named "c" and no custom converters, so only the default choice is exercised.
    auto rc = MakeScanRow({ColumnType{"T", c.nullable, c.kind}}, {"c"}, {});
    ASSERT_TRUE(rc) << rc.error().str();
    EXPECT_EQ(rc->converters[0].frame_converter.field_type, c.field);
    EXPECT_EQ(rc->converters[0].name, c.name);
    EXPECT_EQ(rc->row.types[0], c.scan);
  }
}

// The cases show each rule kind. A type name must equal the database type exactly (INTEGER64
// fails). A column name must equal the column. The regex matches part of the type (NUM in
// BIGNUMERIC). The matcher decides even though the type name field holds "never".
TEST(ConverterMatchTest, Rules) {
  Converter by_type;
  by_type.input_type_name = "INTEGER";
  Converter by_column;
  by_column.input_column_name = "x";
  Converter by_regex;
  by_regex.input_type_regex = std::make_shared<re2::RE2>("NUM");
  Converter by_matcher;
  by_matcher.input_type_name = "never";
  by_matcher.input_type_matcher = [](std::string_view t) { return t.starts_with("GEO"); };
  struct Case {
    const Converter* c;
    std::string type, column;
    bool want;
  } cases[] = {
      {&by_type, "INTEGER", "a", true},
      {&by_type, "INTEGER64", "a", false},
      {&by_column, "", "x", true},
      {&by_column, "STRING", "y", false},
      {&by_regex, "BIGNUMERIC", "a", true},
      {&by_regex, "STRING", "a", false},
      {&by_matcher, "GEOGRAPHY", "a", true},
      {&by_matcher, "STRING", "a", false},
      // An empty type name rule matches an empty database type name.
      {&by_column, "", "y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConverterMatches(*c.c, c.type, c.column), c.want) << c.type << "/" << c.column;
  }
}

TEST(ConverterMatchTest, FirstMatchInListOrderWins) {
  // Each rule reads kNullInt64 with the default conversion; only the name and field type differ,
  // so the winner shows by name.
  auto make = [](std::string name, FieldType t) {
    Converter c;
    c.name = std::move(name);
    c.input_scan_type = ScanKind::kNullInt64;
    c.frame_converter.field_type = t;
    c.frame_converter.converter_func = DefaultConverterFunc(ScanKind::kNullInt64);
    return c;
  };
  Converter type_rule = make("type", FieldType::kNullableInt64);
  type_rule.input_type_name = "INTEGER";
  Converter column_rule = make("column", FieldType::kNullableFloat64);
  column_rule.input_column_name = "x";
  // Column x is INTEGER, so both rules match it. Column y matches neither and falls back to the
  // default nullable string converter, because Col leaves nullability unknown.
  std::vector<ColumnType> types = {Col("INTEGER", ScanKind::kInt64), Col("STRING", ScanKind::kString)};

  auto rc = MakeScanRow(types, {"x", "y"}, {type_rule, column_rule});
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->converters[0].name, "type");
  EXPECT_EQ(rc->converters[0].column_type.database_type_name, "INTEGER");
  EXPECT_EQ(rc->converters[1].name, "nullable string converter");

  // Swapping the list order makes the column rule win for x, so precedence comes from list
  // position, not from the kind of rule.
  rc = MakeScanRow(types, {"x", "y"}, {column_rule, type_rule});
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->converters[0].name, "column");
}

TEST(MakeScanRowTest, Failures) {
  // Both columns are named "x". The duplicate check happens before any row is read, so next_calls
  // stays 0, and the error is marked downstream.
  MemRows rows({"x", "x"}, {Col("INTEGER", ScanKind::kInt64), Col("INTEGER", ScanKind::kInt64)}, {IntRows(3)});
  auto r = FrameFromRows(rows, -1);
  EXPECT_FALSE(r.frame);
  EXPECT_EQ(r.err.str(),
            "duplicate column names are not allowed, found identical name \"x\" at column indices 0 and 1");
  EXPECT_TRUE(IsDownstream(r.err));
  EXPECT_EQ(rows.next_calls, 0);

  // A column type with no scan kind is unsupported. The error names the database type and the
  // column, escapes the quote inside the column name, and is not marked downstream.
  auto rc =
      MakeScanRow({Col("INTEGER", ScanKind::kInt64), ColumnType{"GEOGRAPHY", true, std::nullopt}}, {"a", "g\"x"}, {});
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().str(), R"(type "GEOGRAPHY" is not supported (column "g\"x"))");
  auto* node = As<ColumnTypeNotSupportedError>(rc.error());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type(), "GEOGRAPHY");
  EXPECT_EQ(node->column(), "g\"x");
  EXPECT_FALSE(IsDownstream(rc.error()));
}

// ---- Frames from rows ----

TEST(FrameFromRowsTest, DefaultConvertersProduceTypedFields) {
  const Time t0{1'700'000'000'123'000'000};
  // Eight columns, one per default converter path. Unknown nullability yields nullable fields,
  // except for the SMALLINT column declared not nullable, whose kInt16 stays plain. Row 1 holds
  // NULL everywhere except the byte and small columns.
  MemRows rows({"n", "s", "f", "t", "b", "byte", "small", "raw"},
               {Col("INTEGER", ScanKind::kInt64), Col("STRING", ScanKind::kString), Col("FLOAT", ScanKind::kFloat64),
                Col("TIMESTAMP", ScanKind::kTime), Col("BOOL", ScanKind::kBool), Col("BYTE", ScanKind::kNullByte),
                ColumnType{"SMALLINT", false, ScanKind::kInt16}, Col("BYTES", ScanKind::kBytes)},
               {{
                   {int64_t{7}, std::string("a"), 1.5, t0, true, uint8_t{97}, int64_t{-3}, Bytes{"\x01z"}},
                   {kNull, kNull, kNull, kNull, kNull, uint8_t{200}, int64_t{4}, kNull},
                   {int64_t{-1}, std::string(""), -0.25, Time{0}, false, kNull, int64_t{0}, Other{"obj"}},
               }});
  auto r = FrameFromRows(rows, -1);
  ASSERT_TRUE(r.err.ok()) << r.err.str();
  const Frame& f = *r.frame;
  // When no row limit is reached, the frame has an empty name and no meta.
  EXPECT_EQ(f.name, "");
  EXPECT_FALSE(f.meta.has_value());
  ASSERT_EQ(f.fields.size(), 8u);
  const FieldType want_types[] = {FieldType::kNullableInt64, FieldType::kNullableString, FieldType::kNullableFloat64,
                                  FieldType::kNullableTime,  FieldType::kNullableBool,   FieldType::kNullableString,
                                  FieldType::kInt16,         FieldType::kNullableString};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(f.fields[i]->Type(), want_types[i]) << f.fields[i]->name;
  EXPECT_EQ(f.fields[0]->name, "n");
  // In the byte column, uint8 97 becomes the text "a" and 200 becomes a two-byte string. SMALLINT
  // cells given as int64 arrive narrowed to int16. The BYTES column carries the Bytes payload and
  // Other's printed text as strings.
  std::vector<std::vector<Value>> want = {
      {int64_t{7}, "a", 1.5, t0, true, "a", int16_t{-3}, std::string("\x01z")},
      {Value(), Value(), Value(), Value(), Value(), "\xC3\x88", int16_t{4}, Value()},
      {int64_t{-1}, "", -0.25, Time{0}, false, Value(), int16_t{0}, "obj"},
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(f.RowCopy(i), want[i]) << "row " << i;
}

TEST(FrameFromRowsTest, RowLimits) {
  // Each case gives the limit, the number of table rows, the expected frame rows and whether a
  // limit notice is expected.
  struct Case {
    int64_t limit;
    int rows;
    size_t want_rows;
    bool notice;
  } cases[] = {{2, 5, 2, true}, {2, 2, 2, true}, {0, 5, 0, false}, {-1, 5, 5, false}, {10, 5, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} rows {}", c.limit, c.rows));
    MemRows rows({"n"}, {Col("INTEGER", ScanKind::kInt64)}, {IntRows(c.rows)});
    // With capacity 16, every field must allocate at least 16 entries, even when fewer rows are
    // read, such as 0 for limit 0.
    auto r = FrameFromRowsWithCapacity(rows, c.limit, 16);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.frame->Rows(), c.want_rows);
    EXPECT_GE(r.frame->fields[0]->Capacity(), 16u);
    if (!c.notice) {
      EXPECT_FALSE(r.frame->meta.has_value());
      continue;
    }
    ASSERT_TRUE(r.frame->meta.has_value());
    ASSERT_EQ(r.frame->meta->notices.size(), 1u);
    EXPECT_EQ(r.frame->meta->notices[0].severity, NoticeSeverity::kWarning);
    EXPECT_EQ(r.frame->meta->notices[0].text,
              fmt::format("Results have been limited to {} because the SQL row limit was reached", c.limit));
  }
}

// Rows from successive result sets are appended into one frame: 2 rows from IntRows(2) plus 3 from
// second gives 5, and row 4 is 12.
TEST(FrameFromRowsTest, ResultSetsCountTogether) {
  Table second = {{int64_t{10}}, {int64_t{11}}, {int64_t{12}}};
  {
    MemRows rows({"n"}, {Col("INTEGER", ScanKind::kInt64)}, {IntRows(2), second});
    auto r = FrameFromRows(rows, -1);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.frame->fields[0]->vector().Fixed<int64_t>().size(), 5u);
    EXPECT_EQ(r.frame->At(0, 4), Value(int64_t{12}));
  }
  {
    MemRows rows({"n"}, {Col("INTEGER", ScanKind::kInt64)}, {IntRows(2), second});
    // With limit 3, the read takes 0 and 1 from the first set and 10 from the second, then stops
    // with a notice.
    auto r = FrameFromRows(rows, 3);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.frame->Rows(), 3u);
    EXPECT_EQ(r.frame->At(0, 2), Value(int64_t{10}));
    ASSERT_TRUE(r.frame->meta.has_value());
    EXPECT_EQ(r.frame->meta->notices.size(), 1u);
  }
}

TEST(FrameFromRowsTest, CursorAndConversionErrors) {
  // An error after iteration keeps the frame and is marked downstream.
  MemRows late({"n"}, {Col("INTEGER", ScanKind::kInt64)}, {IntRows(2)});
  // Err is asked only after iteration. The frame keeps both rows, the message is unchanged, and Is
  // still finds the original error beneath the downstream marking.
  late.err_after = Error::New("connection reset");
  auto r = FrameFromRows(late, -1);
  ASSERT_TRUE(r.frame);
  EXPECT_EQ(r.frame->Rows(), 2u);
  EXPECT_EQ(r.err.str(), "connection reset");
  EXPECT_TRUE(IsDownstream(r.err));
  EXPECT_TRUE(Is(r.err, late.err_after));

  // Scan errors come back unchanged, without frame.
  MemRows bad_scan({"n"}, {Col("INTEGER", ScanKind::kInt64)}, {IntRows(3)});
  // IntRows(3) has a second row, so Scan fails there. The == check requires the very same error
  // object back.
  bad_scan.scan_error = Error::New("bad row");
  r = FrameFromRows(bad_scan, -1);
  EXPECT_FALSE(r.frame);
  EXPECT_TRUE(r.err == bad_scan.scan_error);

  // A plain target refuses NULL (the driver's own scan error).
  MemRows null_plain({"n"}, {ColumnType{"INTEGER", false, ScanKind::kInt64}}, {{{int64_t{1}}, {kNull}}});
  // Row 1 holds NULL in a column declared not nullable, so the plain kInt64 target is used and
  // Fill refuses the NULL with its driver-style message.
  r = FrameFromRows(null_plain, -1);
  EXPECT_FALSE(r.frame);
  EXPECT_EQ(r.err.str(), "converting NULL to int64 is unsupported");

  // A converter error, and a converter producing an element its field
  // cannot store, stop the conversion without frame.
  Converter failing;
  // Reads the column through a nullable int64 scan and fails on the value 1, which is the second
  // row of IntRows(3).
  failing.input_column_name = "n";
  failing.input_scan_type = ScanKind::kNullInt64;
  failing.frame_converter.field_type = FieldType::kNullableInt64;
  failing.frame_converter.converter_func = [](const ScanValue& v) -> Result<Value> {
    if (v.valid() && v.Get<int64_t>() == 1) return Fail(Error::New("one is odd"));
    return v.ToValue();
  };
  // Copies failing's rule but returns a string for an int64 field. The reader rejects storing it
  // and names the field's element type.
  Converter wrong_kind = failing;
  wrong_kind.frame_converter.converter_func = [](const ScanValue&) -> Result<Value> { return Value("text"); };
  for (const auto& [conv, want] : {std::pair{failing, "one is odd"}, {wrong_kind, "string value for a []*int64"}}) {
    MemRows rows({"n"}, {Col("INTEGER", ScanKind::kInt64)}, {IntRows(3)});
    r = FrameFromRows(rows, -1, {conv});
    EXPECT_FALSE(r.frame);
    EXPECT_THAT(r.err.str(), HasSubstr(want));
  }
}

// The same cursor seen column by column, as drivers holding their whole
// result offer it; reading a released column is recorded.
class ColumnarMemRows final : public MemRows, public ColumnarRows {
 public:
  // Initialization runs base MemRows, then released, then rows_, so rows is copied into the base
  // and used to size released before the last initializer moves it. released gets one flag per
  // cell of the first row.
  ColumnarMemRows(std::vector<std::string> names, std::vector<ColumnType> types, Table rows)
      : MemRows(std::move(names), std::move(types), {rows}), released(types_size(rows)), rows_(std::move(rows)) {}

  // Returning this is how the reader finds the columnar interface on this cursor.
  ColumnarRows* Columnar() override { return this; }
  // Reports every row as unread only until Next is first called; after any row-wise step it
  // reports 0.
  uint64_t UnreadRows() override { return next_calls == 0 ? rows_.size() : 0; }
  // Reads any cell by index with the same Fill as the row-wise Scan, so conversions and NULL
  // refusals match. Reading a column already released sets read_after_release instead of failing.
  Error ScanCell(uint64_t row, size_t col, ScanValue& dest) override {
    if (released[col]) read_after_release = true;
    return Fill(dest, rows_[row][col]);
  }
  void ReleaseColumn(size_t col) override { released[col] = true; }
  // Tests set stop to model the caller's context ending during the read.
  Error Stopped() override { return stop; }

  Error stop;
  // One flag per column, set by ReleaseColumn; tests expect every flag set after a read with a
  // nonzero limit.
  std::vector<bool> released;
  bool read_after_release = false;

 private:
  // Column count taken from the first row; an empty table gives 0.
  static size_t types_size(const Table& t) { return t.empty() ? 0 : t[0].size(); }
  Table rows_;
};

// Compares error text, frame presence, field types, every row's values and notice texts. Notice
// severities and frame names are not compared.
void ExpectSameFrames(const FrameFromRowsResult& got, const FrameFromRowsResult& want) {
  EXPECT_EQ(got.err.str(), want.err.str());
  ASSERT_EQ(static_cast<bool>(got.frame), static_cast<bool>(want.frame));
  if (!want.frame) return;
  ASSERT_EQ(got.frame->fields.size(), want.frame->fields.size());
  for (size_t i = 0; i < want.frame->fields.size(); ++i) {
    EXPECT_EQ(got.frame->fields[i]->Type(), want.frame->fields[i]->Type());
  }
  ASSERT_EQ(got.frame->Rows(), want.frame->Rows());
  for (size_t r = 0; r < want.frame->Rows(); ++r) EXPECT_EQ(got.frame->RowCopy(r), want.frame->RowCopy(r));
  ASSERT_EQ(got.frame->meta.has_value(), want.frame->meta.has_value());
  if (want.frame->meta) {
    ASSERT_EQ(got.frame->meta->notices.size(), want.frame->meta->notices.size());
    for (size_t i = 0; i < want.frame->meta->notices.size(); ++i) {
      EXPECT_EQ(got.frame->meta->notices[i].text, want.frame->meta->notices[i].text);
    }
  }
}

TEST(FrameFromRowsTest, ColumnarCursorsGiveTheRowWiseFrame) {
  const std::vector<std::string> names = {"n", "s", "f", "t", "b", "byte", "small"};
  const std::vector<ColumnType> types = {Col("INTEGER", ScanKind::kInt64),
                                         Col("STRING", ScanKind::kString),
                                         Col("FLOAT", ScanKind::kFloat64),
                                         Col("TIMESTAMP", ScanKind::kTime),
                                         Col("BOOL", ScanKind::kBool),
                                         Col("BYTE", ScanKind::kNullByte),
                                         ColumnType{"SMALLINT", false, ScanKind::kInt16}};
  const Table table = {
      {int64_t{7}, std::string("a"), 1.5, Time{1'700'000'000'123'000'000}, true, uint8_t{97}, int64_t{-3}},
      {kNull, kNull, kNull, kNull, kNull, uint8_t{200}, int64_t{4}},
      {int64_t{-1}, std::string(""), -0.25, Time{0}, false, kNull, int64_t{0}},
  };
  // The limits cover unlimited, zero, fewer than, equal to and more than the 3 rows, so frames
  // with and without notices are both compared.
  for (int64_t limit : {-1, 0, 2, 3, 10}) {
    SCOPED_TRACE(fmt::format("limit {}", limit));
    MemRows plain(names, types, {table});
    ColumnarMemRows cols(names, types, table);
    ExpectSameFrames(FrameFromRows(cols, limit), FrameFromRows(plain, limit));
    // The columnar read must never call Next, which also keeps UnreadRows at the full row count
    // throughout.
    EXPECT_EQ(cols.next_calls, 0);
    EXPECT_FALSE(cols.read_after_release);
    // Release is checked only when some rows are read.
    if (limit != 0) {
      EXPECT_EQ(cols.released, std::vector<bool>(names.size(), true));
    }
  }
}

TEST(FrameFromRowsTest, ColumnarCursorsFailAsTheRowWiseRead) {
  // Plain columns refuse NULL in the scan; the row-wise read reports the
  // first failing row, and in it the first failing column.
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<ColumnType> types = {ColumnType{"INTEGER", false, ScanKind::kInt64},
                                         ColumnType{"INT32", false, ScanKind::kInt32},
                                         ColumnType{"FLOAT", false, ScanKind::kFloat64}};
  // Builds 4 identical rows of 1, 2 and 3.0, then puts NULL at each (row, column) pair given.
  auto make = [](std::vector<std::pair<int, int>> nulls) {
    Table t(4, std::vector<Cell>{int64_t{1}, int32_t{2}, 3.0});
    for (auto [row, col] : nulls) t[static_cast<size_t>(row)][static_cast<size_t>(col)] = kNull;
    return t;
  };
  // In the first case, the row-wise read scans row 1 and fails on column b's int32 NULL before it
  // reaches column a's NULL in row 2. A columnar reader going column by column must still report
  // b's error.
  const std::vector<std::vector<std::pair<int, int>>> cases = {
      {{2, 0}, {1, 1}},  // a later column fails in an earlier row
      {{1, 0}, {1, 2}},  // two columns of one row
      {{3, 2}},          // only the last column
      {{0, 1}, {2, 0}, {1, 2}},
  };
  for (const auto& nulls : cases) {
    const Table t = make(nulls);
    MemRows plain(names, types, {t});
    ColumnarMemRows cols(names, types, t);
    // want is the row-wise result, and every case must make it an error.
    auto want = FrameFromRows(plain, -1);
    ASSERT_FALSE(want.err.ok());
    ExpectSameFrames(FrameFromRows(cols, -1), want);
    EXPECT_FALSE(cols.read_after_release);
  }

  // The caller's context ending stops the read, as an error after iteration.
  ColumnarMemRows stopped(names, types, make({}));
  // An error from Stopped keeps the frame and is marked downstream, like a cursor error after
  // iteration.
  stopped.stop = Error::New("context canceled");
  auto r = FrameFromRows(stopped, -1);
  ASSERT_TRUE(r.frame);
  EXPECT_EQ(r.err.str(), "context canceled");
  EXPECT_TRUE(IsDownstream(r.err));
}

TEST(FrameFromRowsTest, CustomConverterSeesItsColumn) {
  Converter c;
  // The anchors make the regex match only a type name that is exactly NUMERIC.
  c.input_type_regex = std::make_shared<re2::RE2>("^NUMERIC$");
  c.input_scan_type = ScanKind::kNullString;
  c.frame_converter.field_type = FieldType::kNullableFloat64;
  // convert_with_column receives the column's type along with the scanned value, so it can check
  // database_type_name; NULL yields an empty Value.
  c.frame_converter.convert_with_column = [](const ScanValue& v, const ColumnType& ct) -> Result<Value> {
    if (!v.valid()) return Value();
    if (ct.database_type_name != "NUMERIC") return Fail(Error::New("wrong column"));
    return Value(std::stod(std::string(v.Text())));
  };
  // The driver kind is kOther, but the converter's kNullString scan type leads the reader to fill
  // the text "2.5", which stod turns into 2.5.
  MemRows rows({"price"}, {Col("NUMERIC", ScanKind::kOther)}, {{{std::string("2.5")}, {kNull}}});
  auto r = FrameFromRows(rows, -1, {c});
  ASSERT_TRUE(r.err.ok()) << r.err.str();
  EXPECT_EQ(r.frame->fields[0]->Type(), FieldType::kNullableFloat64);
  EXPECT_EQ(r.frame->At(0, 0), Value(2.5));
  EXPECT_TRUE(r.frame->NilAt(0, 1));
}

// ---- Dynamic mode ----

Converter DynamicMarker() {
  // A converter with only dynamic set. Putting it in the converter list switches FrameFromRows to
  // dynamic mode.
  Converter c;
  c.dynamic = true;
  return c;
}

TEST(DynamicFrameTest, InfersTypesFromValues) {
  const Time t0{1'000'000'000};
  MemRows rows({"num", "nulls", "when", "blob", "text", "mixed"}, {},  // descriptions play no part
               {{
                    {kNull, kNull, t0, Bytes{"ab"}, std::string("x"), int32_t{1}},
                    {int32_t{5}, kNull, kNull, kNull, kNull, std::string("later")},
                },
                {{2.5, kNull, kNull, kNull, bool{true}, kNull}}});
  // The read still succeeds below, so this error from Err is not consulted in this mode.
  rows.err_after = Error::New("not asked in this mode");
  auto r = FrameFromRows(rows, -1, {DynamicMarker()});
  ASSERT_TRUE(r.err.ok()) << r.err.str();
  const Frame& f = *r.frame;
  EXPECT_FALSE(f.meta.has_value());
  // num sees NULL, int32 5 and then 2.5 in the second set, and becomes float64 with 5 stored as
  // 5.0. A column that is all NULL becomes a nullable string. text sees "x" and later bool true,
  // stored as "true".
  const FieldType want_types[] = {FieldType::kNullableFloat64, FieldType::kNullableString, FieldType::kNullableTime,
                                  FieldType::kNullableString,  FieldType::kNullableString, FieldType::kNullableString};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(f.fields[i]->Type(), want_types[i]) << f.fields[i]->name;
  // "mixed" was classified by its last value before every column was known.
  EXPECT_EQ(f.RowCopy(0), (std::vector<Value>{Value(), Value(), t0, "ab", "x", "1"}));
  EXPECT_EQ(f.RowCopy(1), (std::vector<Value>{5.0, Value(), Value(), Value(), Value(), "later"}));
  EXPECT_EQ(f.RowCopy(2), (std::vector<Value>{2.5, Value(), Value(), Value(), "true", Value()}));
}

TEST(DynamicFrameTest, LimitOverrideAndConversionErrors) {
  // The limit counts across result sets and adds no notice.
  MemRows limited({"n"}, {}, {IntRows(2), IntRows(2)});
  // Limit 3 over two sets of 2 keeps both rows of the first set and row 0 of the second, and
  // unlike the typed mode it adds no notice.
  auto r = FrameFromRows(limited, 3, {DynamicMarker()});
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.frame->Rows(), 3u);
  EXPECT_FALSE(r.frame->meta.has_value());

  // A converter naming the column replaces the inferred one; duplicate
  // names are not checked in this mode.
  Converter as_int;
  // The rule applies to every column named n. Row 1 holds 1 and 8, which become 10 and 80, and the
  // field type comes from the converter.
  as_int.input_column_name = "n";
  as_int.frame_converter.field_type = FieldType::kNullableInt64;
  as_int.frame_converter.converter_func = [](const ScanValue& v) -> Result<Value> {
    if (!v.valid()) return Value();
    return Value(v.Get<int64_t>() * 10);
  };
  MemRows over({"n", "n"}, {}, {{{int64_t{0}, int64_t{7}}, {int64_t{1}, int64_t{8}}}});
  r = FrameFromRows(over, -1, {DynamicMarker(), as_int});
  ASSERT_TRUE(r.err.ok()) << r.err.str();
  EXPECT_EQ(r.frame->fields[0]->Type(), FieldType::kNullableInt64);
  EXPECT_EQ(r.frame->RowCopy(1), (std::vector<Value>{int64_t{10}, int64_t{80}}));

  // Once every column is classified, later values are converted as they
  // come and may fail.
  struct Case {
    // first classifies the column; later is the next row's value, of another type.
    Cell first, later;
    std::string message;
    bool conversion_error;
  } cases[] = {
      {int64_t{1}, std::string("x"),
       "conversion error, expected int or float input but got type string for value \"x\"", true},
      {Time{0}, bool{false}, "conversion error, expected time input but got type bool for value \"false\"", true},
      {Bytes{"a"}, int64_t{3}, "expected string input but got type int64 for value \"3\"", false},
  };
  // An int column rejects a string and a time column rejects a bool, both with kConversionError. A
  // string column classified from Bytes rejects int64 with an error that is not a conversion
  // error.
  for (const auto& c : cases) {
    MemRows rows({"v"}, {}, {{{c.first}, {c.later}}});
    r = FrameFromRows(rows, -1, {DynamicMarker()});
    // Any failure during conversion leaves no frame.
    EXPECT_FALSE(r.frame);
    EXPECT_EQ(r.err.str(), c.message);
    EXPECT_EQ(Is(r.err, kConversionError), c.conversion_error);
  }
}

}  // namespace
}  // namespace vbq::frame
