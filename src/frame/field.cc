/*
 * Implements the Field operations that do more than forward to the element Vector: appending
 * another field's elements, reading any element as a double, and making an empty field of a given
 * type. FloatAt routes by field type and parses text through a local float parser. NullableFloatAt
 * adds null detection on top of FloatAt.
 */
#include "frame/field.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/result.h"
#include "base/strings.h"

namespace vbq::frame {

void Field::AppendAll(const Field* other) {
  // Grows once by other's length, then fills each new slot from a copy, marking nulls with
  // SetNull. A field of length 3 appended with one of length 2 fills slots 3 and 4.
  if (other == nullptr || other->Len() == 0) return;
  size_t start = Len();
  vector_.Extend(other->Len());
  for (size_t i = 0; i < other->Len(); ++i) {
    Value v = other->CopyAt(i);
    if (v.IsNull()) {
      vector_.SetNull(start + i);
    } else {
      vector_.Set(start + i, v);
    }
  }
}

namespace {
// Text to float with the usual spellings: optional sign, decimal or
// exponent form, inf/infinity/nan in any case.
Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // The sign is stripped by hand because std::from_chars rejects a leading '+'. It is reapplied at
  // the end.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The rest must be consumed whole and must not start with another sign, so "+-1", "1x" and ""
  // fail as invalid syntax.
  bool whole = !body.empty() && ptr == body.data() + body.size() && body[0] != '+' && body[0] != '-';
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Failf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(s));
  }
  if (ec == std::errc::result_out_of_range) {
    // Overflow goes to infinity, underflow to zero; only overflow is an error.
    bool overflow = body.find_first_of("eE") != std::string_view::npos
                        ? body.substr(body.find_first_of("eE") + 1).find('-') == std::string_view::npos
                        : true;
    // A range error with a negative exponent is underflow: "1e-400" gives 0, or -0 with a minus
    // sign. "1e400", or a huge digit string with no exponent, is overflow and fails.
    if (overflow) return Failf("strconv.ParseFloat: parsing {}: value out of range", Quote(s));
    // Set explicitly because from_chars leaves v unmodified on a range error.
    v = 0;
  }
  return negative ? -v : v;
}
}  // namespace

Result<double> Field::FloatAt(size_t i) const {
  FieldType t = Type();
  if (IsJSON(t) || IsEnum(t)) return Fail(Error::New("unsupported field type FieldType"));
  if (IsBool(t)) {
    // A null bool reads as 0 here, not NaN. NullableFloatAt catches it first for a nullable field.
    if (NilAt(i)) return 0.0;
    return vector_.Fixed<uint8_t>()[i] != 0 ? 1.0 : 0.0;
  }
  if (NilAt(i)) return std::numeric_limits<double>::quiet_NaN();
  if (IsString(t)) return ParseFloat(vector_.BytesAt(i));
  // Integer division before the cast truncates toward zero, so 2,999,999 gives 2.0 and -1,500,000
  // gives -1.0.
  if (IsTime(t)) return static_cast<double>(vector_.Fixed<int64_t>()[i] / 1'000'000);
  // NonNullableType lets each plain type and its nullable twin share one case.
  switch (NonNullableType(t)) {
    case FieldType::kInt8:
      return static_cast<double>(vector_.Fixed<int8_t>()[i]);
    case FieldType::kInt16:
      return static_cast<double>(vector_.Fixed<int16_t>()[i]);
    case FieldType::kInt32:
      return static_cast<double>(vector_.Fixed<int32_t>()[i]);
    case FieldType::kInt64:
      return static_cast<double>(vector_.Fixed<int64_t>()[i]);
    case FieldType::kUint8:
      return static_cast<double>(vector_.Fixed<uint8_t>()[i]);
    case FieldType::kUint16:
      return static_cast<double>(vector_.Fixed<uint16_t>()[i]);
    case FieldType::kUint32:
      return static_cast<double>(vector_.Fixed<uint32_t>()[i]);
    case FieldType::kUint64:
      return static_cast<double>(vector_.Fixed<uint64_t>()[i]);
    case FieldType::kFloat32:
      return static_cast<double>(vector_.Fixed<float>()[i]);
    case FieldType::kFloat64:
      return vector_.Fixed<double>()[i];
    default:
      return Fail(Error::New("unsupported field type FieldType"));
  }
}

Result<std::optional<double>> Field::NullableFloatAt(size_t i) const {
  // Only nullable fields report nullopt. Everything else, including FloatAt's errors, passes
  // through.
  if (IsNullable() && NilAt(i)) return std::optional<double>();
  VBQ_ASSIGN_OR_RETURN(auto v, FloatAt(i));
  return std::optional<double>(v);
}

Field NewFieldFromFieldType(FieldType type, size_t n) { return Field("", std::nullopt, Vector(type, n)); }

}  // namespace vbq::frame
