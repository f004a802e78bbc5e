/*
 * Reads points out of a series' time and value fields, and builds multi-frame lists, either empty
 * or by splitting a long frame. LongToMulti checks the first frame and sorts its fields into one
 * time field, value fields and text label fields. It then gives each row a group id: rows are
 * first matched by their exact label values through RowGroupTable, and each new value tuple is
 * mapped to a group by its Labels text. GroupRows lists each group's rows in their original order,
 * and every (value name, group) pair becomes one member frame whose values GatherValues copies.
 */
#include "frame/multi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "frame/row_groups.h"
#include "frame/timeseries.h"

namespace vbq::frame {

// ---- MetricRef -----------------------------------------------------------

namespace {
// A missing field counts as length 0, so the bounds checks below reject every index without
// dereferencing it.
size_t LenOf(const Field* f) { return f == nullptr ? 0 : f->Len(); }

Error OutOfBounds(size_t i) { return Errorf("pointIdx {} is out of bounds for series", i); }
}  // namespace

std::string MetricRef::GetMetricName() const { return value_field == nullptr ? std::string() : value_field->name; }

std::optional<Labels> MetricRef::GetLabels() const {
  return value_field == nullptr ? std::nullopt : value_field->labels;
}

// Two missing fields give 0, while one missing field beside a non-empty one is a mismatch.
Result<size_t> MetricRef::Len() const {
  if (LenOf(time_field) != LenOf(value_field)) {
    return Fail(Error::New("series has mismatched value and time field lengths"));
  }
  return LenOf(time_field);
}

Result<frame::Time> MetricRef::Time(size_t i) const {
  // The bounds check runs before the type test, so a null time_field fails here and is never
  // dereferenced.
  if (i >= LenOf(time_field)) return Fail(OutOfBounds(i));
  if (time_field->Type() != FieldType::kTime) {
    return Failf("series field is not of expected type time.Time, got {}", ItemTypeString(time_field->Type()));
  }
  return frame::Time{time_field->vector().Fixed<int64_t>()[i]};
}

Result<std::optional<double>> MetricRef::NullableFloat64Value(size_t i) const {
  if (i >= LenOf(value_field)) return Fail(OutOfBounds(i));
  return value_field->NullableFloatAt(i);
}

Result<std::pair<std::optional<double>, frame::Time>> MetricRef::NullableFloat64Point(size_t i) const {
  VBQ_ASSIGN_OR_RETURN(auto v, NullableFloat64Value(i));
  VBQ_ASSIGN_OR_RETURN(auto t, Time(i));
  return std::pair<std::optional<double>, frame::Time>(v, t);
}

// ---- NewMultiFrame -------------------------------------------------------

namespace {
// Each member shares the list's ref_id and carries the multi type and the given version; the
// caller adds the fields.
FramePtr EmptyMultiMember(const std::string& ref_id, FrameTypeVersion version) {
  auto f = std::make_unique<Frame>();
  f->ref_id = ref_id;
  FrameMeta meta;
  meta.type = std::string(kFrameTypeTimeSeriesMulti);
  meta.type_version = version;
  f->meta = std::move(meta);
  return f;
}
}  // namespace

Result<MultiFrame> NewMultiFrame(std::string ref_id, FrameTypeVersion version) {
  // Equal or older versions are accepted; only a strictly newer one fails.
  if (version.Greater(kMultiFrameVersion)) {
    return Failf("can not create MultiFrame of version {} because it is newer than library version {}",
                 version.String(), kMultiFrameVersion.String());
  }
  MultiFrame out;
  out.push_back(EmptyMultiMember(ref_id, version));
  return out;
}

// ---- LongToMulti ---------------------------------------------------------

namespace {

// A view over a string vector: value r spans data[offsets[r]] to data[offsets[r+1]], so offsets
// needs one more entry than there are rows. The pointers borrow the long frame's field buffers.
struct TextColumn {
  std::string_view name;
  const int64_t* offsets;
  const char* data;
  std::string_view At(size_t row) const {
    return std::string_view(data + offsets[row], static_cast<size_t>(offsets[row + 1] - offsets[row]));
  }
};

// A series' value field gathered from rows (each row once per source field,
// sources in field order) with the typed buffers when every source has the
// target's type.
template <typename U>
void GatherFixed(Vector& dst, const std::vector<const Vector*>& sources, const uint32_t* rows, size_t count) {
  // Output is row-major: row k's value from source c lands at k*per_row+c. With two sources and
  // rows {3, 7} the result is s0[3], s1[3], s0[7], s1[7].
  const size_t per_row = sources.size();
  // Without nulls the buffer is extended once and written by index from its start, which relies on
  // dst starting empty, as LongToMulti creates it.
  if (!dst.nullable()) {
    dst.Extend(count * per_row);
    U* out = dst.MutableFixed<U>().data();
    for (size_t c = 0; c < per_row; ++c) {
      const U* in = sources[c]->Fixed<U>().data();
      for (size_t k = 0; k < count; ++k) out[k * per_row + c] = in[rows[k]];
    }
    return;
  }
  // Nullable targets append one element at a time so that each source's validity bit can become a
  // null.
  dst.Grow(static_cast<long>(count * per_row));
  for (size_t k = 0; k < count; ++k) {
    for (const Vector* src : sources) {
      const uint32_t j = rows[k];
      if (src->Validity()[j] == 0) {
        dst.AppendNull();
      } else {
        dst.AppendFixed<U>(src->Fixed<U>()[j]);
      }
    }
  }
}

// Sources of another type than the target (fields sharing a name): each
// value goes through its float form.
void GatherConverted(Vector& dst, const std::vector<const Field*>& sources, const uint32_t* rows, size_t count) {
  // Uses the same row-major order as GatherFixed. A read that gives no value or a null becomes a
  // null in a nullable target and 0 otherwise.
  for (size_t k = 0; k < count; ++k) {
    for (const Field* src : sources) {
      auto v = src->NullableFloatAt(rows[k]);
      if (v && *v) {
        dst.Append(*Float64ToType(dst.Type(), **v));
      } else if (dst.nullable()) {
        dst.AppendNull();
      } else {
        dst.Append(*Float64ToType(dst.Type(), 0));
      }
    }
  }
}

void GatherValues(Vector& dst, const std::vector<const Field*>& sources, const uint32_t* rows, size_t count) {
  // A single source of another type sends the whole gather through float conversion. Otherwise
  // equal types make a raw copy of the element's width exact, and any width other than 1, 2 or 4
  // takes the 8-byte copy.
  std::vector<const Vector*> vectors;
  for (const Field* f : sources) {
    if (f->Type() != dst.Type()) return GatherConverted(dst, sources, rows, count);
    vectors.push_back(&f->vector());
  }
  switch (ElementWidth(dst.Type())) {
    case 1:
      return GatherFixed<uint8_t>(dst, vectors, rows, count);
    case 2:
      return GatherFixed<uint16_t>(dst, vectors, rows, count);
    case 4:
      return GatherFixed<uint32_t>(dst, vectors, rows, count);
    default:
      return GatherFixed<uint64_t>(dst, vectors, rows, count);
  }
}

}  // namespace

// Example: rows (t1, host=a, cpu 1), (t1, host=b, cpu 2), (t2, host=a, cpu 3) become two members:
// cpu for host=a with times t1, t2 and values 1, 3, then cpu for host=b with t1 and 2.
Result<MultiFrame> LongToMulti(const Frames* frames) {
  if (frames == nullptr) return Fail(Error::New("frames may not be nil"));
  if (frames->empty()) return Fail(Error::New("missing frame, must be at least one frame"));
  const Frame* long_frame = (*frames)[0].get();
  if (long_frame == nullptr) return Fail(Error::New("frame 0 must not be nil"));
  if (!long_frame->meta || long_frame->meta->type != kFrameTypeTimeSeriesLong) {
    return Fail(Error::New("frame 0 is missing long type indicator"));
  }
  // Later frames are checked only for null entries, and the reported index counts from the second
  // frame, so a null frames[1] is reported as 0.
  auto check_rest = [&]() -> Error {
    for (size_t k = 1; k < frames->size(); ++k) {
      if (!(*frames)[k]) return Errorf("nil frame at {} which is invalid", k - 1);
    }
    return Error();
  };
  // A long frame without fields still has the rest checked, then yields one empty member.
  if (long_frame->fields.empty()) {
    VBQ_RETURN_IF_ERROR(check_rest());
    return NewMultiFrame(long_frame->ref_id, kMultiFrameVersion);
  }

  const auto& fields = long_frame->fields;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (!fields[k]) return Failf("frame {} has a nil field at {}", 0, k);
  }
  auto row_len = long_frame->RowLen();
  if (!row_len) return Failf("frame {} has mismatched field lengths: {}", 0, row_len.error());
  const size_t n = *row_len;

  const Field* time_field = nullptr;
  std::vector<const Field*> value_fields;
  std::map<std::string, const Field*> label_by_name;  // a later field replaces an earlier one
  // Only the first time field is used; later time fields and fields that are not numeric, boolean
  // or text are ignored.
  for (const auto& f : fields) {
    const FieldType t = f->Type();
    if (t == FieldType::kTime) {
      if (time_field == nullptr) time_field = f.get();
    } else if (Numeric(t) || IsBool(t)) {
      value_fields.push_back(f.get());
    } else if (IsString(t)) {
      label_by_name[f->name] = f.get();
    }
  }
  // Problems in frame 0 are reported before a null among the later frames.
  if (time_field == nullptr) return Failf("frame {} is missing a []time.Time field", 0);
  if (value_fields.empty()) return Fail(Error::New("frame is missing a numeric value field"));
  VBQ_RETURN_IF_ERROR(check_rest());

  std::vector<TextColumn> labels;  // in name order, as Labels keeps them
  for (const auto& [name, f] : label_by_name) {
    labels.push_back({name, f->vector().Offsets().data(), f->vector().Data().data()});
  }

  // Rows are grouped by their label values, then groups whose label text
  // coincides are merged: the series key is that text.
  struct Group {
    uint32_t first_row;
    std::string text;
    Labels labels;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, uint32_t> group_by_text;
  std::vector<uint32_t> tuple_first, tuple_group;
  std::vector<uint32_t> row_group(n);
  RowGroupTable table;
  // With no label fields every row hashes to the seed alone and matches the first tuple, so all
  // rows form one group.
  for (size_t i = 0; i < n; ++i) {
    uint64_t h = kHashSeed;
    for (const TextColumn& c : labels) {
      std::string_view v = c.At(i);
      h = HashBytes(h, v.data(), v.size());
    }
    // next is the id a new tuple would get. FindOrAdd returns it only when no earlier tuple has
    // identical label values, judged against that tuple's first row.
    const auto next = static_cast<uint32_t>(tuple_first.size());
    const uint32_t tuple = table.FindOrAdd(HashFinish(h), next, [&](uint32_t t) {
      const size_t rep = tuple_first[t];
      for (const TextColumn& c : labels) {
        if (c.At(i) != c.At(rep)) return false;
      }
      return true;
    });
    // A new tuple builds its Labels and text. If an earlier tuple already produced the same text,
    // it joins that group rather than starting one.
    if (tuple == next) {
      Labels l;
      for (const TextColumn& c : labels) l.map().emplace(std::string(c.name), std::string(c.At(i)));
      std::string text = l.String();
      auto [it, added] = group_by_text.try_emplace(text, static_cast<uint32_t>(groups.size()));
      if (added) groups.push_back({static_cast<uint32_t>(i), std::move(text), std::move(l)});
      tuple_first.push_back(static_cast<uint32_t>(i));
      tuple_group.push_back(it->second);
    }
    // Every row gets its tuple's group id, and GroupRows turns these ids into per-group row lists.
    row_group[i] = tuple_group[tuple];
  }
  const RowGroups grouped = GroupRows(row_group, groups.size());

  // Value fields sharing a name feed the same series.
  std::map<std::string, std::vector<const Field*>> values_by_name;
  for (const Field* f : value_fields) values_by_name[f->name].push_back(f);
  // Groups are visited in label-text order, not in the order their rows first appear.
  std::vector<uint32_t> group_order(groups.size());
  std::iota(group_order.begin(), group_order.end(), 0);
  std::sort(group_order.begin(), group_order.end(),
            [&](uint32_t a, uint32_t b) { return groups[a].text < groups[b].text; });

  // With kMultiFrameVersion the version check cannot fail; the list starts with one empty member,
  // which the first series fills.
  auto out = NewMultiFrame(long_frame->ref_id, kMultiFrameVersion);
  if (!out) return out;
  const int64_t* times = time_field->vector().Fixed<int64_t>().data();
  bool first = true;
  // Names come from a std::map, so they are taken in name order. Every name gets a member for
  // every group, and every group has at least one row.
  for (const auto& [name, sources] : values_by_name) {
    for (uint32_t g : group_order) {
      const uint32_t* rows = grouped.Rows(g);
      const size_t count = grouped.Count(g);
      const size_t per_row = sources.size();
      // Each row's time is repeated once per source so that times line up with the interleaved
      // values: two sources over rows at t1, t2 give t1, t1, t2, t2.
      Vector time_out(FieldType::kTime, count * per_row);
      int64_t* t = time_out.MutableFixed<int64_t>().data();
      for (size_t k = 0; k < count; ++k) {
        for (size_t c = 0; c < per_row; ++c) t[k * per_row + c] = times[rows[k]];
      }
      // The target type is the first source's type; sources of another type are converted to it.
      Vector value_out(sources[0]->Type());
      GatherValues(value_out, sources, rows, count);

      // The first member is taken out of the list, filled and put back; later members are made
      // fresh with the same ref_id and version.
      FramePtr member = first ? std::move(out->front()) : EmptyMultiMember(long_frame->ref_id, kMultiFrameVersion);
      member->fields.push_back(std::make_unique<Field>(time_field->name, std::nullopt, std::move(time_out)));
      // Only the value field carries the group's labels; the time field keeps the long frame's
      // time field name and has no labels.
      member->fields.push_back(std::make_unique<Field>(name, groups[g].labels, std::move(value_out)));
      if (first) {
        out->front() = std::move(member);
        first = false;
      } else {
        out->push_back(std::move(member));
      }
    }
  }
  return out;
}

}  // namespace vbq::frame
