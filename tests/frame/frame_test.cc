/*
 * Tests the frame data model. It covers the field type helpers (nullable mapping, type names and
 * parsing) and Vector storage through generic value operations. It also covers Field conversions
 * to float, Frame row operations and length checks, Labels text and fingerprints, and the frame
 * type helpers. Misuse such as a bad index or a wrong value kind aborts the process instead of
 * returning an error; the death tests check those messages.
 */
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vbq::frame {
namespace {

using Opt = std::optional<int64_t>;

TEST(FieldTypeTest, Properties) {
  EXPECT_EQ(NullableType(FieldType::kInt8), FieldType::kNullableInt8);
  EXPECT_EQ(NullableType(FieldType::kNullableInt8), FieldType::kNullableInt8);
  EXPECT_EQ(NonNullableType(FieldType::kNullableEnum), FieldType::kEnum);
  EXPECT_TRUE(Numeric(FieldType::kNullableFloat64));
  EXPECT_FALSE(Numeric(FieldType::kString));
  // Item type names of nullable types carry a "*" prefix; FieldTypeString uses the "[]" slice
  // form.
  EXPECT_EQ(ItemTypeString(FieldType::kNullableTime), "*time.Time");
  EXPECT_EQ(ItemTypeString(FieldType::kUnknown), "invalid/unsupported type");
  EXPECT_EQ(FieldTypeString(FieldType::kInt64), "[]int64");
  EXPECT_EQ(FieldTypeString(FieldType::kUnknown), "invalid/unsupported");

  struct Case {
    const char* text;
    FieldType type;
    bool ok;
  } cases[] = {{"int8", FieldType::kInt8, true},
               {"*json.RawMessage", FieldType::kNullableJSON, true},
               {"int", FieldType::kInt64, true},
               {"json", FieldType::kJSON, true},
               {"time", FieldType::kTime, true},
               {"boolean", FieldType::kBool, true},
               {"float", FieldType::kFloat64, true},
               {"double", FieldType::kFloat64, true},
               {"decimal", FieldType::kNullableString, false}};
  // Aliases are accepted (int, float, double, boolean, json, time); an unknown text yields
  // kNullableString with ok false.
  for (const auto& c : cases) {
    auto [t, ok] = FieldTypeFromItemTypeString(c.text);
    EXPECT_EQ(t, c.type) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  // Types are numbered from 1 to kFieldTypeCount, and each type's item name parses back to that
  // type.
  for (int i = 1; i <= kFieldTypeCount; ++i) {
    auto t = static_cast<FieldType>(i);
    EXPECT_EQ(*ParseFieldType(ItemTypeString(t)), t);
  }
  EXPECT_EQ(ParseFieldType("decimal").error().str(), "unknown field type: decimal");
}

TEST(FieldTypeDeathTest, ProgrammingErrorsAbort) {
  EXPECT_DEATH(NullableType(FieldType::kUnknown), "unsupported vector ptype: 0");
  EXPECT_DEATH(NewFieldFromFieldType(FieldType::kUnknown, 1), "unsupported FieldType");
  Field f = NewField<int64_t>("x", std::nullopt, {1});
  // Inserting at an index equal to the length is allowed; here the length is 1, so 3 aborts.
  EXPECT_DEATH(f.Insert(3, Value(int64_t{2})), "Invalid index; vector length should be greater or equal to that index");
  // EXPECT_DEATH matches a regex, so the brackets in "[]int64" are escaped.
  EXPECT_DEATH(f.Set(0, Value(std::string("no"))), "value of kind string given to a \\[\\]int64 vector");
  // Appending a null to a non-nullable vector aborts.
  EXPECT_DEATH(f.Append(Value()), "null given");
  EXPECT_DEATH(f.At(1), "index out of range");
}

// Every kind through the generic operations: zero values, set, insert,
// delete, concrete access, nulls.
TEST(VectorTest, GenericOperationsForEveryKind) {
  // The order matches FieldType numbering: kind k is type 2k+1 and its nullable twin is 2k+2.
  const std::vector<std::pair<Value, Value>> samples = {
      {Value(int8_t{-8}), Value(int8_t{7})},
      {Value(int16_t{-16}), Value(int16_t{15})},
      {Value(int32_t{-32}), Value(int32_t{31})},
      {Value(int64_t{-64}), Value(std::numeric_limits<int64_t>::max())},
      {Value(uint8_t{8}), Value(uint8_t{255})},
      {Value(uint16_t{16}), Value(uint16_t{65535})},
      {Value(uint32_t{32}), Value(uint32_t{1})},
      {Value(uint64_t{64}), Value(std::numeric_limits<uint64_t>::max())},
      {Value(1.5f), Value(-0.25f)},
      {Value(2.5), Value(std::nan(""))},
      {Value(std::string("héllo")), Value(std::string(""))},
      {Value(true), Value(false)},
      {Value(Time{-1'000'000'000}), Value(Time{1'500'000})},
      {Value(RawJSON{R"({"a":1})"}), Value(RawJSON{"[]"})},
      {Value(EnumItemIndex{3}), Value(EnumItemIndex{0})},
  };
  ASSERT_EQ(samples.size(), 15u);
  for (size_t k = 0; k < samples.size(); ++k) {
    for (bool nullable : {false, true}) {
      // For example, k = 9 (float64) gives type 19, and 20 when nullable.
      auto type = static_cast<FieldType>(2 * k + 1 + (nullable ? 1 : 0));
      SCOPED_TRACE(ItemTypeString(type));
      const Value& a = samples[k].first;
      const Value& b = samples[k].second;
      // A new vector of length 2 holds zero values, or nulls when nullable.
      Vector v(type, 2);
      ASSERT_EQ(v.Len(), 2u);
      EXPECT_EQ(v.NilAt(0), nullable);
      // A null row still yields the kind's zero value, with present false.
      auto [zero, present] = v.ConcreteAt(1);
      EXPECT_EQ(present, !nullable);
      EXPECT_EQ(zero.Kind(), NonNullableType(type));

      v.Set(0, a);
      v.Insert(1, b);
      v.Append(a);
      // The sequence Set, Insert and Append leaves [a, b, zero-or-null, a].
      ASSERT_EQ(v.Len(), 4u);
      EXPECT_FALSE(v.NilAt(0));
      EXPECT_EQ(v.At(0), a);
      // Index 9 is the float64 pair whose second value is NaN.
      if (k != 9) {  // NaN never equals itself
        EXPECT_EQ(v.At(1), b);
      }
      EXPECT_EQ(v.At(3), a);
      // Removing b shifts the rows down to [a, zero-or-null, a].
      v.Delete(1);
      EXPECT_EQ(v.At(1), nullable ? Value() : zero);
      EXPECT_EQ(v.At(2), a);
      if (nullable) {
        v.Set(0, Value());
        EXPECT_TRUE(v.NilAt(0));
        // Row 0, just set to null, and row 1, null since construction.
        EXPECT_EQ(v.NullCount(), 2u);
        v.SetConcrete(0, b);
        EXPECT_FALSE(v.NilAt(0));
        // The length goes from 3 to 5, and the new rows are null.
        v.Extend(2);
        EXPECT_TRUE(v.NilAt(4));
      }
      v.Clear();
      EXPECT_EQ(v.Len(), 0u);
    }
  }
}

// Text rows live in one contiguous byte buffer, with a table of offsets (one more entry than rows)
// and one validity byte per row.
TEST(VectorTest, TextStorageStaysContiguous) {
  Vector v(FieldType::kNullableString);
  v.AppendBytes("ab");
  v.AppendNull();
  v.AppendBytes("cde");
  v.Insert(1, Value(std::string("XY")));
  v.Set(3, Value(std::string("")));
  v.Delete(0);
  // "XY", null, ""
  EXPECT_EQ(v.Data(), "XY");
  // Trace: ab, null, cde; inserting gives ab, XY, null, cde; Set(3, "") replaces cde; Delete(0)
  // drops ab, leaving only "XY" in the buffer and offsets 0, 2, 2, 2.
  EXPECT_EQ(std::vector<int64_t>(v.Offsets().begin(), v.Offsets().end()), (std::vector<int64_t>{0, 2, 2, 2}));
  EXPECT_EQ(std::vector<uint8_t>(v.Validity().begin(), v.Validity().end()), (std::vector<uint8_t>{1, 0, 1}));
  // Grow reserves room beyond the current length without changing it.
  v.Grow(100);
  EXPECT_GE(v.Cap(), 103u);
  EXPECT_EQ(v.Len(), 3u);
}

TEST(FieldTest, FloatAt) {
  auto nan = [](const Result<double>& r) { return r && std::isnan(*r); };
  Field nb = NewField<std::optional<bool>>("b", std::nullopt, {std::nullopt, true});
  // A null bool converts to 0 through FloatAt, while NullableFloatAt reports it as absent; a null
  // int converts to NaN instead.
  EXPECT_EQ(*nb.FloatAt(0), 0.0);
  EXPECT_EQ(*nb.FloatAt(1), 1.0);
  EXPECT_FALSE(*nb.NullableFloatAt(0));
  Field ni = NewField<Opt>("i", std::nullopt, {std::nullopt, -3});
  EXPECT_TRUE(nan(ni.FloatAt(0)));
  EXPECT_EQ(*ni.FloatAt(1), -3.0);
  Field u = NewField<uint64_t>("u", std::nullopt, {std::numeric_limits<uint64_t>::max()});
  // uint64 max rounds to 2^64 as a double.
  EXPECT_EQ(*u.FloatAt(0), 18446744073709551615.0);
  Field s = NewField<std::string>("s", std::nullopt, {"1e3", "abc", "+Inf", "-2.5"});
  EXPECT_EQ(*s.FloatAt(0), 1000.0);
  // Strings are parsed as numbers; a failure carries a strconv-style message.
  EXPECT_EQ(s.FloatAt(1).error().str(), R"(strconv.ParseFloat: parsing "abc": invalid syntax)");
  EXPECT_EQ(*s.FloatAt(2), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*s.FloatAt(3), -2.5);
  // Milliseconds truncated toward zero.
  Field t = NewField<Time>("t", std::nullopt, {Time{1'900'000}, Time{-1'900'000}});
  // Truncation toward zero: -1.9 ms gives -1, unlike the JSON encoding, which floors -1.5 ms to
  // -2.
  EXPECT_EQ(*t.FloatAt(0), 1.0);
  EXPECT_EQ(*t.FloatAt(1), -1.0);
  Field j = NewField<RawJSON>("j", std::nullopt, {RawJSON{"1"}});
  // JSON and enum fields cannot be converted.
  EXPECT_EQ(j.FloatAt(0).error().str(), "unsupported field type FieldType");
  EXPECT_EQ(NewField<EnumItemIndex>("e", std::nullopt, {EnumItemIndex{1}}).FloatAt(0).error().str(),
            "unsupported field type FieldType");
}

TEST(FieldTest, AppendAllCopies) {
  Field a = NewField<std::optional<std::string>>("a", std::nullopt, {"x"});
  Field b = NewField<std::optional<std::string>>("b", std::nullopt, {std::nullopt, "y"});
  a.AppendAll(&b);
  // A null source is ignored.
  a.AppendAll(nullptr);
  ASSERT_EQ(a.Len(), 3u);
  EXPECT_TRUE(a.NilAt(1));
  EXPECT_EQ(a.At(2), Value(std::string("y")));
}

// Field names repeat ("a" at 0 and 2), and only field 1 has labels.
FramePtr ThreeFields() {
  return NewFrame("f", NewField<int64_t>("a", std::nullopt, {1, 2, 3}),
                  NewField<std::string>("b", Labels{{"k", "v"}}, {"x", "y", "z"}),
                  NewField<Opt>("a", std::nullopt, {10, std::nullopt, 30}));
}

TEST(FrameTest, RowLenAndNames) {
  Frame empty;
  EXPECT_EQ(empty.Rows(), 0u);
  EXPECT_EQ(*empty.RowLen(), 0u);

  FramePtr f = ThreeFields();
  EXPECT_EQ(*f->RowLen(), 3u);
  // Field 2 now has 2 rows, so RowLen fails naming fields 0 and 2.
  f->fields[2]->Delete(0);
  EXPECT_EQ(f->RowLen().error().str(), "frame has different field lengths, field 0 is len 3 but field 2 is len 2");
  // A null field pointer gives its own error.
  f->fields[2].reset();
  EXPECT_EQ(f->RowLen().error().str(), "frame's field at index 2 is nil");

  FramePtr g = ThreeFields();
  // A name count that does not match fails and leaves every name unchanged.
  EXPECT_EQ(g->SetFieldNames({"x", "y"}).str(),
            "can not set field names, number of names 2 does not match frame field length 3");
  EXPECT_EQ(g->fields[0]->name, "a");
  // The lookup is case-sensitive and returns the first match (index 0, not 2), or -1 when nothing
  // matches.
  auto [field, index] = g->FieldByName("a");
  EXPECT_EQ(index, 0);
  EXPECT_EQ(field, g->fields[0].get());
  EXPECT_EQ(g->FieldByName("A").second, -1);
  // Returns the indices of fields whose type is any of the given types.
  EXPECT_EQ(g->TypeIndices({FieldType::kInt64, FieldType::kNullableInt64}), (std::vector<size_t>{0, 2}));
}

TEST(FrameTest, RowOperations) {
  FramePtr f = ThreeFields();
  f->AppendRow({Value(int64_t{4}), Value(std::string("w")), Value()});
  f->InsertRow(0, {Value(int64_t{0}), Value(std::string("v")), Value(int64_t{0})});
  // Trace: the append adds [4,w,null], the insert puts [0,v,0] first, and deleting row 1 removes
  // the old [1,x,10].
  f->DeleteRow(1);
  ASSERT_EQ(*f->RowLen(), 4u);
  EXPECT_EQ(f->RowCopy(0), (std::vector<Value>{Value(int64_t{0}), Value(std::string("v")), Value(int64_t{0})}));
  EXPECT_EQ(f->RowCopy(3), (std::vector<Value>{Value(int64_t{4}), Value(std::string("w")), Value()}));
  // With fewer values than fields, only the leading fields are set; At and NilAt take the field
  // index first.
  f->SetRow(3, {Value(int64_t{5})});
  EXPECT_EQ(f->At(0, 3), Value(int64_t{5}));
  // The new rows hold null in the nullable field and "" in the string field.
  f->Extend(2);
  EXPECT_TRUE(f->NilAt(2, 5));
  EXPECT_EQ(f->At(1, 5), Value(std::string("")));

  f->meta = FrameMeta{.type = "timeseries-wide"};
  f->fields[0]->config = FieldConfig{}.SetDecimals(2);
  // The copy keeps field types and labels but drops meta and config; field 0, built without
  // labels, comes back with an empty label set.
  Frame copy = f->EmptyCopy();
  EXPECT_FALSE(copy.meta);
  ASSERT_EQ(copy.fields.size(), 3u);
  EXPECT_EQ(copy.fields[2]->Type(), FieldType::kNullableInt64);
  EXPECT_EQ(copy.fields[2]->Len(), 0u);
  EXPECT_FALSE(copy.fields[0]->config);
  ASSERT_TRUE(copy.fields[0]->labels);
  EXPECT_TRUE(copy.fields[0]->labels->empty());
  EXPECT_EQ(copy.fields[1]->labels->String(), "k=v");

  auto filtered = f->FilterRowsByField(0, [](const Value& v) -> Result<bool> { return v.Get<int64_t>() >= 2; });
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->Rows(), 3u);  // 2, 3 and 5 of 0, 2, 3, 5, 0, 0
  // An error from the predicate is returned instead of a frame.
  auto failed = f->FilterRowsByField(0, [](const Value&) -> Result<bool> { return Fail(Error::New("nope")); });
  EXPECT_EQ(failed.error().str(), "nope");

  f->AppendNotices({Notice{.severity = NoticeSeverity::kWarning, .text = "t"}});
  EXPECT_EQ(f->TypeInfo().first, "timeseries-wide");
  Frame bare;
  // On a frame with no meta, a meta is created to hold the notices.
  bare.AppendNotices({Notice{.text = "n"}});
  ASSERT_TRUE(bare.meta);
  EXPECT_EQ(bare.meta->notices.size(), 1u);
  EXPECT_TRUE(Frame().TypeInfo().second.IsZero());
}

TEST(LabelsTest, TextFingerprintAndContainment) {
  Labels l{{"b", "2"}, {"a", "1"}};
  // Pairs are sorted by key and joined with ", ".
  EXPECT_EQ(l.String(), "a=1, b=2");
  EXPECT_EQ(Labels().String(), "");
  EXPECT_EQ(l.JSON(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(Labels().JSON(), "{}");
  EXPECT_EQ(Labels().Fingerprint(), 0xcbf29ce484222325ULL);
  // The key/value boundary counts: "a"+"bc" and "ab"+"c" give different fingerprints.
  EXPECT_NE((Labels{{"a", "bc"}}).Fingerprint(), (Labels{{"ab", "c"}}).Fingerprint());
  // Zero-padded to 16 hex digits.
  EXPECT_EQ(FingerprintString(0xabc), "0000000000000abc");
  // Containment means every pair of the argument is present with an equal value.
  EXPECT_TRUE(l.Contains(Labels{{"a", "1"}}));
  EXPECT_FALSE(l.Contains(Labels{{"a", "2"}}));
  EXPECT_FALSE((Labels{{"a", "1"}}).Contains(l));
  EXPECT_TRUE(l.Equals(l.Copy()));
}

TEST(MetaTest, FrameTypesAndVersions) {
  EXPECT_TRUE(IsTimeSeries("timeseries-multi"));
  EXPECT_TRUE(IsNumeric("numeric-long"));
  EXPECT_TRUE(IsKnownType("log-lines"));
  EXPECT_FALSE(IsKnownType("table"));
  // Only time-series types get a kind here; "log-lines" yields "".
  EXPECT_EQ(FrameTypeKind("timeseries-wide"), "timeseries");
  EXPECT_EQ(FrameTypeKind("log-lines"), "");
  FrameTypeVersion a{0, 1}, b{1, 0};
  EXPECT_EQ(a.String(), "0.1");
  EXPECT_TRUE(a.Less(b));
  EXPECT_TRUE(b.Greater(a));
}

}  // namespace
}  // namespace vbq::frame
