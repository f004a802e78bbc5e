/*
 * Reshapes frames between long and wide time-series layouts. GetTimeSeriesSchema splits a frame's
 * fields into one time field, factor fields (text or bool) and value fields, and LongToWide builds
 * on that split. In one pass over the long rows it gives each row a wide row (one per distinct
 * ascending time) and a series id (one per distinct combination of factor values, found through a
 * hash table). It then groups the rows by series and builds one wide vector per (series, value
 * field), filling the cells a series has no row for according to the fill setting. Last, it orders
 * the new fields with SortWideFrameFields.
 */
#include "frame/timeseries.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "base/result.h"
#include "frame/row_groups.h"

namespace vbq::frame {

// The switch covers the three declared values; a value cast from any other integer falls through
// to "unknown".
std::string_view TimeSeriesTypeText(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::kNot:
      return "not";
    case TimeSeriesType::kLong:
      return "long";
    case TimeSeriesType::kWide:
      return "wide";
  }
  return "unknown";
}

// Only the first time field becomes the time index; any later time field is neither text nor bool,
// so it counts as a value. Null field slots are skipped. For [time, text, float64] the result is
// long, with factor {1} and value {2}.
TimeSeriesSchema GetTimeSeriesSchema(const Frame& frame) {
  TimeSeriesSchema s;
  if (frame.fields.empty()) return s;
  bool found_time = false;
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field* f = frame.fields[i].get();
    if (f == nullptr) continue;
    FieldType t = f->Type();
    if (IsTime(t) && !found_time) {
      found_time = true;
      s.time_index = i;
      s.time_is_nullable = Nullable(t);
    } else if (IsString(t) || IsBool(t)) {
      s.factor_indices.push_back(i);
    } else {
      s.value_indices.push_back(i);
    }
  }
  // Without a time field the schema is reset, so its index lists come back empty. With a time
  // field but no values, the indices are kept and only the type says kNot.
  if (!found_time || s.value_indices.empty()) {
    s.type = TimeSeriesType::kNot;
    if (!found_time) s = TimeSeriesSchema{};
    return s;
  }
  s.type = s.factor_indices.empty() ? TimeSeriesType::kWide : TimeSeriesType::kLong;
  return s;
}

namespace {

// Truncates toward zero and saturates at the range of I; NaN gives 0.
template <typename I>
I SaturatingInt(double x) {
  if (std::isnan(x)) return 0;
  // For int8, digits is 7 and the limit is 128, so 200.0 gives 127 and -200.0 gives -128. For
  // uint8 the limit is 256, and -0.5 passes the -1 check and truncates to 0. Every out-of-range
  // case returns before the cast, which would otherwise be undefined.
  constexpr int bits = std::numeric_limits<I>::digits;  // excludes the sign bit
  const double limit = std::ldexp(1.0, bits);           // max + 1, exact
  if (x >= limit) return std::numeric_limits<I>::max();
  if constexpr (std::is_signed_v<I>) {
    if (x <= -limit) return std::numeric_limits<I>::min();
  } else {
    if (x <= -1.0) return 0;
  }
  return static_cast<I>(x);
}

// NaN fails both comparisons and is cast as NaN; only finite values beyond float's range become
// infinities.
float SaturatingFloat(double x) {
  constexpr double max = std::numeric_limits<float>::max();
  if (x > max) return std::numeric_limits<float>::infinity();
  if (x < -max) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

// Calls fn with x converted to the element kind of t; false when t is not
// numeric.
template <typename Fn>
bool WithNumeric(FieldType t, double x, Fn&& fn) {
  if (!Numeric(t)) return false;
  // Nullable types are mapped to their plain twin, so *int16 and int16 convert alike.
  switch (NonNullableType(t)) {
    case FieldType::kInt8:
      fn(SaturatingInt<int8_t>(x));
      return true;
    case FieldType::kInt16:
      fn(SaturatingInt<int16_t>(x));
      return true;
    case FieldType::kInt32:
      fn(SaturatingInt<int32_t>(x));
      return true;
    case FieldType::kInt64:
      fn(SaturatingInt<int64_t>(x));
      return true;
    case FieldType::kUint8:
      fn(SaturatingInt<uint8_t>(x));
      return true;
    case FieldType::kUint16:
      fn(SaturatingInt<uint16_t>(x));
      return true;
    case FieldType::kUint32:
      fn(SaturatingInt<uint32_t>(x));
      return true;
    case FieldType::kUint64:
      fn(SaturatingInt<uint64_t>(x));
      return true;
    case FieldType::kFloat32:
      fn(SaturatingFloat(x));
      return true;
    case FieldType::kFloat64:
      fn(x);
      return true;
    default:
      return false;
  }
}

const Error& NoNumericValue() {
  static const Error e = Error::New("no numeric value");
  return e;
}

}  // namespace

Result<Value> Float64ToType(FieldType t, double x) {
  Value out;
  // The lambda's argument already has the element type, so Value is built from that exact type.
  if (!WithNumeric(t, x, [&](auto v) { out = Value(v); })) return Fail(NoNumericValue());
  return out;
}

// kPrevious with no earlier row yields a null Value. kValue goes through Float64ToType, so a
// non-numeric field fails. kNull and modes outside 0..2 yield null.
Result<Value> GetMissing(const std::optional<FillMissing>& fill, const Field& field, long prev) {
  if (!fill) return Fail(Error::New("fill missing is disabled"));
  switch (fill->mode) {
    case FillMode::kPrevious:
      if (prev < 0) return Value();
      return field.At(static_cast<size_t>(prev));
    case FillMode::kValue:
      return Float64ToType(field.Type(), fill->value);
    default:
      return Value();
  }
}

Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys) {
  TimeSeriesSchema schema = GetTimeSeriesSchema(frame);
  if (schema.type != TimeSeriesType::kWide) {
    return Error::New("field sorting for a wide time series frame called on a series that is not a wide frame");
  }
  auto& fields = frame.fields;
  // Swapping moves the former last field into the time field's slot, and the stable sort keeps
  // that order among fields that compare equal.
  std::swap(fields[schema.time_index], fields.back());
  std::unique_ptr<Field> time = std::move(fields.back());
  fields.pop_back();

  auto has_labels = [](const Field& f) { return f.labels && !f.labels->empty(); };
  auto label = [](const Labels& l, const std::string& key) -> std::string_view {
    auto it = l.map().find(key);
    return it == l.map().end() ? std::string_view() : std::string_view(it->second);
  };
  std::stable_sort(fields.begin(), fields.end(), [&](const auto& pa, const auto& pb) {
    if (!pa || !pb) return pa != nullptr && pb == nullptr;  // absent entries last
    const Field& a = *pa;
    const Field& b = *pb;
    if (a.name != b.name) return a.name < b.name;
    bool la = has_labels(a), lb = has_labels(b);
    // A field without labels sorts before a same-named field with labels.
    if (la != lb) return lb;
    if (!la) return false;
    if (keys.empty()) return a.labels->String() < b.labels->String();
    for (const std::string& key : keys) {
      std::string_view va = label(*a.labels, key), vb = label(*b.labels, key);
      // A missing key reads as empty, so it sorts before any non-empty value of that key.
      if (va != vb) return va < vb;
    }
    return false;
  });
  fields.insert(fields.begin(), std::move(time));
  return Error();
}

// ---- LongToWide ----------------------------------------------------------

namespace {

// One factor column read straight from its buffers.
struct FactorColumn {
  // These point into the long frame's buffers and are valid only while that frame is alive and
  // unchanged.
  std::string_view name;
  bool is_bool = false;
  const uint8_t* bools = nullptr;
  const int64_t* offsets = nullptr;
  const char* data = nullptr;

  // A null element reads as its slot's zero value: "" or false.
  std::string_view Text(size_t row) const {
    if (is_bool) return bools[row] != 0 ? "true" : "false";
    return std::string_view(data + offsets[row], static_cast<size_t>(offsets[row + 1] - offsets[row]));
  }
  // Each factor folds into the running hash, so the order of the columns changes the hash.
  uint64_t Hash(uint64_t h, size_t row) const {
    if (is_bool) return HashMix(h, bools[row] != 0 ? 1 : 0);
    return HashBytes(h, data + offsets[row], static_cast<size_t>(offsets[row + 1] - offsets[row]));
  }
  bool Same(size_t a, size_t b) const {
    // Bool bytes are compared as truth values, so any non-zero byte equals any other.
    if (is_bool) return (bools[a] != 0) == (bools[b] != 0);
    return Text(a) == Text(b);
  }
};

// How a cell without a row of its series is filled, before the series'
// first row and after it.
enum class Missing { kDefault, kFill, kPrevious };
struct MissingPlan {
  Missing before = Missing::kDefault;
  Missing after = Missing::kDefault;
  // PlanFor and BuildFixed both copy to and from the first bytes of this word, so the value
  // survives as long as both use the same element width.
  uint64_t fill_bits = 0;  // the fill element's bytes (kFill)
};

// The cells of one wide field: rows are the long rows of its series in
// order, row_wide the wide row of every long row.
struct SeriesRows {
  const uint32_t* rows;
  size_t count;
  const uint32_t* row_wide;
  size_t wide_len;

  // Calls cell(w, j) for the last long row j of every wide row w that has
  // one, and missing(w, before_first) for the others, in wide row order.
  template <typename Cell, typename MissingFn>
  void Walk(Cell&& cell, MissingFn&& missing) const {
    // A series always has at least its first row, so rows[0] exists; first is the wide row where
    // the series starts.
    const uint32_t first = row_wide[rows[0]];
    size_t cur = 0;
    for (size_t k = 0; k < count; ++k) {
      const uint32_t j = rows[k];
      const uint32_t w = row_wide[j];
      // With rows in wide rows [0,0,2] and wide_len 4, the calls are cell(0) for the second row,
      // missing(1,false), cell(2) and missing(3,false).
      if (k + 1 < count && row_wide[rows[k + 1]] == w) continue;  // a later row overwrites
      for (; cur < w; ++cur) missing(cur, cur < first);
      cell(w, j);
      cur = w + 1;
    }
    for (; cur < wide_len; ++cur) missing(cur, false);
  }
};

template <typename U>
void BuildFixed(Vector& dst, const Vector& src, const SeriesRows& sr, const MissingPlan& plan) {
  // Elements are copied as raw unsigned words of their width, so ints, floats, bools and times
  // share this path.
  const U* in = src.Fixed<U>().data();
  const uint8_t* in_valid = src.nullable() ? src.Validity().data() : nullptr;
  U fill;
  std::memcpy(&fill, &plan.fill_bits, sizeof(U));
  if (!dst.nullable()) {  // the source is not nullable either
    dst.Extend(sr.wide_len);
    U* out = dst.MutableFixed<U>().data();
    sr.Walk([&](size_t w, size_t j) { out[w] = in[j]; },
            [&](size_t w, bool before) {
              switch (before ? plan.before : plan.after) {
                case Missing::kFill:
                  out[w] = fill;
                  break;
                case Missing::kPrevious:
                  // out[w-1] already holds the previous cell or fill, so a run of missing cells
                  // repeats the last value.
                  out[w] = w > 0 ? out[w - 1] : U{};
                  break;
                case Missing::kDefault:
                  break;
              }
            });
    return;
  }
  // The nullable path appends in order, and Walk's wide-row order keeps each append at its row.
  dst.Grow(static_cast<long>(sr.wide_len));
  U last{};
  bool last_valid = false;
  auto put = [&](bool valid, U v) {
    if (valid) {
      dst.AppendFixed<U>(v);
    } else {
      dst.AppendNull();
    }
    // last is updated by fills too, so kPrevious after a fill repeats the fill.
    last = v;
    last_valid = valid;
  };
  sr.Walk([&](size_t, size_t j) { put(in_valid == nullptr || in_valid[j] != 0, in[j]); },
          [&](size_t, bool before) {
            switch (before ? plan.before : plan.after) {
              case Missing::kFill:
                put(true, fill);
                break;
              case Missing::kPrevious:
                // Before any cell has been put, last_valid is false and the cell is null.
                put(last_valid, last);
                break;
              case Missing::kDefault:
                put(false, U{});
                break;
            }
          });
}

void BuildBytes(Vector& dst, const Vector& src, const SeriesRows& sr, const MissingPlan& plan) {
  dst.Grow(static_cast<long>(sr.wide_len));
  const uint8_t* in_valid = src.nullable() ? src.Validity().data() : nullptr;
  std::string last;
  bool last_valid = false;
  auto put = [&](bool valid, std::string_view v) {
    // A non-nullable destination gets empty text where a null would go.
    if (valid || !dst.nullable()) {
      dst.AppendBytes(v);
    } else {
      dst.AppendNull();
    }
    last.assign(v);
    last_valid = valid;
  };
  sr.Walk([&](size_t, size_t j) { put(in_valid == nullptr || in_valid[j] != 0, src.BytesAt(j)); },
          [&](size_t, bool before) {
            // Text and raw JSON have no numeric fill value.
            if ((before ? plan.before : plan.after) == Missing::kPrevious) {
              // The copy is needed because put reassigns last from v, and passing last itself
              // would alias it.
              std::string prev = last;
              put(last_valid, prev);
            } else {
              put(false, std::string_view());
            }
          });
}

void BuildWideVector(Vector& dst, const Vector& src, const SeriesRows& sr, const MissingPlan& plan) {
  // Any width other than 1, 2, 4 or 8 goes to the text path.
  switch (ElementWidth(dst.Type())) {
    case 1:
      BuildFixed<uint8_t>(dst, src, sr, plan);
      break;
    case 2:
      BuildFixed<uint16_t>(dst, src, sr, plan);
      break;
    case 4:
      BuildFixed<uint32_t>(dst, src, sr, plan);
      break;
    case 8:
      BuildFixed<uint64_t>(dst, src, sr, plan);
      break;
    default:
      BuildBytes(dst, src, sr, plan);
      break;
  }
}

MissingPlan PlanFor(const std::optional<FillMissing>& fill, FieldType wide_type) {
  MissingPlan plan;
  if (!fill) return plan;
  switch (fill->mode) {
    case FillMode::kPrevious:
      // kValue on a non-numeric wide type leaves the plan at its defaults.
      plan.after = Missing::kPrevious;  // before the first row: the new field's own null
      break;
    case FillMode::kValue:
      if (WithNumeric(wide_type, fill->value, [&](auto v) { std::memcpy(&plan.fill_bits, &v, sizeof v); })) {
        plan.before = plan.after = Missing::kFill;
      }
      break;
    default:
      break;  // null: the nullable twin's default
  }
  return plan;
}

}  // namespace

Result<FramePtr> LongToWide(const Frame& long_frame, const std::optional<FillMissing>& fill) {
  const TimeSeriesSchema schema = GetTimeSeriesSchema(long_frame);
  if (schema.type != TimeSeriesType::kLong) {
    return Failf("can not convert to wide series, expected long format series input but got {} series",
                 TimeSeriesTypeText(schema.type));
  }
  VBQ_ASSIGN_OR_RETURN(auto row_len, long_frame.RowLen());
  const size_t n = row_len;
  // Zero rows fail here, before times[0] is read below.
  if (n == 0) return Fail(Error::New("can not convert to wide series, input fields have no rows"));

  std::vector<FactorColumn> factors;
  factors.reserve(schema.factor_indices.size());
  for (size_t idx : schema.factor_indices) {
    const Field& f = *long_frame.fields[idx];
    FactorColumn c;
    c.name = f.name;
    if (IsBool(f.Type())) {
      c.is_bool = true;
      c.bools = f.vector().Fixed<uint8_t>().data();
    } else {  // the schema's factors are text or bool
      c.offsets = f.vector().Offsets().data();
      c.data = f.vector().Data().data();
    }
    factors.push_back(c);
  }

  const Field& time_field = *long_frame.fields[schema.time_index];
  const int64_t* times = time_field.vector().Fixed<int64_t>().data();
  const uint8_t* time_valid = schema.time_is_nullable ? time_field.vector().Validity().data() : nullptr;
  const Error null_time = Error::New(
      "unable to process the data to wide series because input has null time values, make sure all time values "
      "are not null");

  // One pass: the wide row of every long row and the series it belongs to.
  std::vector<int64_t> wide_times;
  std::vector<uint32_t> row_wide(n), row_series(n);
  std::vector<uint32_t> series_first;  // the first long row of each series
  RowGroupTable table;
  // Row 0 is checked before it seeds last, and is checked again in the loop.
  if (time_valid != nullptr && time_valid[0] == 0) return Fail(null_time);
  int64_t last = times[0];
  wide_times.push_back(last);
  for (size_t i = 0; i < n; ++i) {
    if (time_valid != nullptr && time_valid[i] == 0) return Fail(null_time);
    const int64_t t = times[i];
    // Only a strictly later time opens a wide row: times [10,10,20] give wide_times [10,20] and
    // row_wide [0,0,1].
    if (t > last) {
      last = t;
      wide_times.push_back(t);
    } else if (t < last) {
      return Fail(Error::New(
          "unable to process the data because it is not sorted in ascending order by time, please updated your "
          "query to sort the data by time if possible"));
    }
    uint64_t h = kHashSeed;
    for (const FactorColumn& c : factors) h = c.Hash(h, i);
    const auto next = static_cast<uint32_t>(series_first.size());
    // A hash collision is settled by comparing factor values with the series' first row; a new
    // series gets id next.
    const uint32_t id = table.FindOrAdd(HashFinish(h), next, [&](uint32_t s) {
      const size_t rep = series_first[s];
      for (const FactorColumn& c : factors) {
        if (!c.Same(i, rep)) return false;
      }
      return true;
    });
    if (id == next) {
      // All rows share the factor names, so duplicates are checked once, when the first series
      // appears; the message shows row i's values.
      if (next == 0) {
        // Every series has the same label names: check them once.
        for (size_t a = 0; a < factors.size(); ++a) {
          for (size_t b = 0; b < a; ++b) {
            if (factors[a].name != factors[b].name) continue;
            std::string pairs;
            for (const FactorColumn& c : factors) {
              pairs += pairs.empty() ? "[" : " ";
              pairs += fmt::format("[{} {}]", c.name, c.Text(i));
            }
            pairs += "]";
            return Failf("duplicate key '{}' in lables: {}", factors[a].name, pairs);
          }
        }
      }
      series_first.push_back(static_cast<uint32_t>(i));
    }
    row_series[i] = id;
    row_wide[i] = static_cast<uint32_t>(wide_times.size() - 1);
  }

  // Walk expects each series' rows in ascending long-row order.
  const RowGroups groups = GroupRows(row_series, series_first.size());

  auto wide = std::make_unique<Frame>();
  wide->name = long_frame.name;
  wide->meta = long_frame.meta;
  Vector time_out(FieldType::kTime, wide_times.size());
  // The time field is always non-nullable, since null times were rejected above.
  std::memcpy(time_out.MutableFixed<int64_t>().data(), wide_times.data(), wide_times.size() * sizeof(int64_t));
  wide->fields.reserve(1 + series_first.size() * schema.value_indices.size());
  wide->fields.push_back(std::make_unique<Field>(time_field.name, std::nullopt, std::move(time_out)));

  // Previous and null modes can leave cells null, so their fields become nullable; kValue keeps
  // the source type.
  const bool to_nullable = fill && fill->mode != FillMode::kValue;
  for (size_t s = 0; s < series_first.size(); ++s) {
    Labels labels;
    for (const FactorColumn& c : factors)
      labels.map().emplace(std::string(c.name), std::string(c.Text(series_first[s])));
    const SeriesRows sr{groups.Rows(s), groups.Count(s), row_wide.data(), wide_times.size()};
    for (size_t vi : schema.value_indices) {
      const Field& src = *long_frame.fields[vi];
      const FieldType type = to_nullable ? NullableType(src.Type()) : src.Type();
      Vector out(type);
      BuildWideVector(out, src.vector(), sr, PlanFor(fill, type));
      wide->fields.push_back(std::make_unique<Field>(src.name, labels, std::move(out)));
    }
  }

  std::vector<std::string> keys;
  keys.reserve(factors.size());
  // The factor names, in column order, give the label order for sorting.
  for (const FactorColumn& c : factors) keys.emplace_back(c.name);
  VBQ_RETURN_IF_ERROR(SortWideFrameFields(*wide, keys));
  // Meta is created when absent so that the wide frame type can be set.
  if (!wide->meta) wide->meta = FrameMeta{};
  wide->meta->type = std::string(kFrameTypeTimeSeriesWide);
  wide->meta->type_version = FrameTypeVersion{0, 1};
  return wide;
}

}  // namespace vbq::frame
