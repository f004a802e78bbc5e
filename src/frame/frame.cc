/*
 * Implements row operations on a frame that stores its data by column. Each row operation loops
 * over the fields and forwards the row index to every field, so row i is the i-th element of every
 * field. Row counting, field lookup and filtering read the fields directly. Metadata is created on
 * first need by AppendNotices.
 */
#include "frame/frame.h"

#include <algorithm>

#include "base/result.h"

namespace vbq::frame {

namespace {
// Aborts rather than returning an error, because more values than fields is a caller error. Fewer
// values are allowed and leave the trailing fields untouched, so their lengths then differ and
// RowLen fails.
void CheckRowValues(size_t values, size_t fields) {
  if (values > fields) {
    ProgrammingError(fmt::format("{} row values given to a frame of {} fields", values, fields));
  }
}
}  // namespace

void Frame::AppendRow(const std::vector<Value>& values) {
  CheckRowValues(values.size(), fields.size());
  for (size_t k = 0; k < values.size(); ++k) fields[k]->Append(values[k]);
}

void Frame::InsertRow(size_t i, const std::vector<Value>& values) {
  CheckRowValues(values.size(), fields.size());
  for (size_t k = 0; k < values.size(); ++k) fields[k]->Insert(i, values[k]);
}

void Frame::SetRow(size_t i, const std::vector<Value>& values) {
  CheckRowValues(values.size(), fields.size());
  for (size_t k = 0; k < values.size(); ++k) fields[k]->Set(i, values[k]);
}

void Frame::DeleteRow(size_t i) {
  for (auto& f : fields) f->Delete(i);
}

void Frame::Extend(size_t n) {
  for (auto& f : fields) f->Extend(n);
}

void Frame::Clear() {
  for (auto& f : fields) f->vector().Clear();
}

void Frame::SetRowCapacity(long n) {
  for (auto& f : fields) {
    if (f) f->Grow(n);
  }
}

std::vector<Value> Frame::RowCopy(size_t i) const {
  std::vector<Value> row;
  row.reserve(fields.size());
  for (const auto& f : fields) row.push_back(f->CopyAt(i));
  return row;
}

size_t Frame::Rows() const {
  if (fields.empty() || !fields[0]) return 0;
  return fields[0]->Len();
}

// Example: fields of lengths 3, 3 and 4 give "field 0 is len 3 but field 2 is len 4". A null field
// is reported only if no length mismatch was found before it.
Result<size_t> Frame::RowLen() const {
  if (fields.empty()) return size_t{0};
  size_t len = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i]) return Failf("frame's field at index {} is nil", i);
    if (i == 0) {
      len = fields[0]->Len();
    } else if (fields[i]->Len() != len) {
      return Failf("frame has different field lengths, field 0 is len {} but field {} is len {}", len, i,
                   fields[i]->Len());
    }
  }
  return len;
}

Frame Frame::EmptyCopy() const {
  Frame copy;
  copy.name = name;
  copy.ref_id = ref_id;
  copy.fields.reserve(fields.size());
  for (const auto& f : fields) {
    Labels labels = f->labels ? f->labels->Copy() : Labels();
    copy.fields.push_back(std::make_unique<Field>(f->name, std::move(labels), Vector(f->Type())));
  }
  return copy;
}

// RowLen runs first, so a null field or unequal lengths fail before the predicate is ever called.
// The predicate's first error aborts the filter. Accepted rows go to an empty copy in their
// original order.
Result<Frame> Frame::FilterRowsByField(size_t f, const std::function<Result<bool>(const Value&)>& predicate) const {
  VBQ_ASSIGN_OR_RETURN(auto rows, RowLen());
  Frame out = EmptyCopy();
  for (size_t i = 0; i < rows; ++i) {
    VBQ_ASSIGN_OR_RETURN(auto keep, predicate(fields[f]->At(i)));
    if (keep) out.AppendRow(RowCopy(i));
  }
  return out;
}

// Null fields are skipped. Indices come out in field order, each listed once even if a type is
// named twice.
std::vector<size_t> Frame::TypeIndices(std::initializer_list<FieldType> types) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] && std::find(types.begin(), types.end(), fields[i]->Type()) != types.end()) out.push_back(i);
  }
  return out;
}

std::pair<Field*, int> Frame::FieldByName(std::string_view field_name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] && fields[i]->name == field_name) return {fields[i].get(), static_cast<int>(i)};
  }
  return {nullptr, -1};
}

// Names are set only when the counts match exactly; on a mismatch no field is renamed.
Error Frame::SetFieldNames(const std::vector<std::string>& names) {
  if (names.size() != fields.size()) {
    return Errorf("can not set field names, number of names {} does not match frame field length {}", names.size(),
                  fields.size());
  }
  for (size_t i = 0; i < names.size(); ++i) fields[i]->name = names[i];
  return {};
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!meta) return {"", {}};
  return {meta->type, meta->type_version};
}

// Creates an empty meta on first use, so a frame without meta gains one. New notices keep their
// order after any existing ones.
void Frame::AppendNotices(const std::vector<Notice>& notices) {
  if (!meta) meta.emplace();
  meta->notices.insert(meta->notices.end(), notices.begin(), notices.end());
}

}  // namespace vbq::frame
