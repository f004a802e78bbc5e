// A frame: a named table held by column, with optional metadata.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "frame/field.h"
#include "frame/meta.h"

namespace vbq::frame {

class Frame {
 public:
  Frame() = default;
  Frame(std::string name, std::vector<std::unique_ptr<Field>> fields)
      : name(std::move(name)), fields(std::move(fields)) {}

  std::string name;
  // Owned fields; an absent (null) entry makes RowLen fail.
  std::vector<std::unique_ptr<Field>> fields;
  std::string ref_id;
  std::optional<FrameMeta> meta;

  // Values go to fields in order; no more values than fields.
  void AppendRow(const std::vector<Value>& values);
  void InsertRow(size_t i, const std::vector<Value>& values);
  void SetRow(size_t i, const std::vector<Value>& values);
  void DeleteRow(size_t i);
  void Extend(size_t n);
  void Clear();
  void SetRowCapacity(long n);
  std::vector<Value> RowCopy(size_t i) const;

  Value At(size_t f, size_t i) const { return fields[f]->At(i); }
  Value CopyAt(size_t f, size_t i) const { return fields[f]->CopyAt(i); }
  std::pair<Value, bool> ConcreteAt(size_t f, size_t i) const { return fields[f]->ConcreteAt(i); }
  bool NilAt(size_t f, size_t i) const { return fields[f]->NilAt(i); }
  void Set(size_t f, size_t i, const Value& v) { fields[f]->Set(i, v); }
  void SetConcrete(size_t f, size_t i, const Value& v) { fields[f]->SetConcrete(i, v); }
  Result<double> FloatAt(size_t f, size_t i) const { return fields[f]->FloatAt(i); }

  // Length of the first field (0 without fields); others are not checked.
  size_t Rows() const;
  // The common length of every field, or the first problem found.
  Result<size_t> RowLen() const;

  // Same name, ref id, field names and types, no rows, no meta or config;
  // labels copied (present-but-empty when the source had none).
  Frame EmptyCopy() const;
  // Rows whose element in field f the predicate accepts.
  Result<Frame> FilterRowsByField(size_t f, const std::function<Result<bool>(const Value&)>& predicate) const;
  std::vector<size_t> TypeIndices(std::initializer_list<FieldType> types) const;
  // The first field named exactly name, with its index; (nullptr, -1).
  std::pair<Field*, int> FieldByName(std::string_view field_name) const;
  Error SetFieldNames(const std::vector<std::string>& names);

  Frame& SetMeta(FrameMeta m) {
    meta = std::move(m);
    return *this;
  }
  Frame& SetRefID(std::string id) {
    ref_id = std::move(id);
    return *this;
  }
  // The meta's type and version; "" and 0.0 without meta.
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;
  void AppendNotices(const std::vector<Notice>& notices);
};

using FramePtr = std::unique_ptr<Frame>;
using Frames = std::vector<FramePtr>;

// A frame from a name and fields (empty ref id, no meta).
template <typename... F>
FramePtr NewFrame(std::string name, F&&... fields) {
  std::vector<std::unique_ptr<Field>> list;
  (list.push_back(std::make_unique<Field>(std::forward<F>(fields))), ...);
  return std::make_unique<Frame>(std::move(name), std::move(list));
}

}  // namespace vbq::frame
