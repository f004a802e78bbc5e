/*
 * Turns a SQL row cursor into a frame held by column, using one of three paths chosen by ReadAll.
 * With any dynamic converter, Dynamic buffers every row, infers field types from the values and
 * converts afterwards. Otherwise MakeScanRow fixes a converter per column and each column gets a
 * ColumnPlan. When the cursor offers a columnar view and every plan can append its scan target
 * directly, ReadColumns fills the fields one column at a time; otherwise rows are scanned,
 * converted and appended one by one. A row limit stops reading with a warning notice, and the
 * cursor's own notices are added last.
 */
#include "frame/frame_from_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "frame/converter_internal.h"

namespace vbq::frame {

namespace {

// Used where the rows read so far are returned together with a cursor failure, so that failure is
// marked as coming from the cursor.
Error Downstream(Error err) { return MakeError<SourceError>("downstream", std::move(err)); }

// Appends a converter's element, refusing kinds the field cannot store
// (the store would abort on them).
Error AppendElement(Vector& v, const Value& e, const std::string& column) {
  // A null element goes in only when the field is nullable. Any other value must have exactly the
  // field's non-nullable kind, so an int32 value for an int64 field is refused rather than
  // widened.
  if (e.IsNull()) {
    if (!v.nullable()) {
      return Errorf("column {}: null for a {} field", Quote(column), FieldTypeString(v.Type()));
    }
    v.AppendNull();
    return {};
  }
  if (e.Kind() != NonNullableType(v.Type())) {
    return Errorf("column {}: {} value for a {} field", Quote(column), ItemTypeString(e.Kind()),
                  FieldTypeString(v.Type()));
  }
  v.Append(e);
  return {};
}

// ---- Typed appends straight from the scan target ----

using AppendFn = void (*)(Vector&, const ScanValue&);

// An invalid (SQL NULL) target becomes a null element; otherwise the held value is read as P and
// stored without building a Value. The target has already passed the plan's check, so a null here
// means the field is nullable.
template <typename P>
void AppendFixedCell(Vector& v, const ScanValue& s) {
  if (!s.valid()) {
    v.AppendNull();
  } else {
    v.AppendFixed<P>(s.Get<P>());
  }
}

void AppendTextCell(Vector& v, const ScanValue& s) {
  if (!s.valid()) {
    v.AppendNull();
  } else {
    v.AppendBytes(s.Text());
  }
}

// A single byte becomes the UTF-8 text of the code point with that value. Below 0x80 it is one
// byte; otherwise it is two, e.g. 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
void AppendByteAsTextCell(Vector& v, const ScanValue& s) {
  if (!s.valid()) {
    v.AppendNull();
    return;
  }
  const auto b = s.Get<uint8_t>();
  char buf[2];
  if (b < 0x80) {
    buf[0] = static_cast<char>(b);
    v.AppendBytes(std::string_view(buf, 1));
  } else {
    buf[0] = static_cast<char>(0xC0 | (b >> 6));
    buf[1] = static_cast<char>(0x80 | (b & 0x3F));
    v.AppendBytes(std::string_view(buf, 2));
  }
}

// Bool is stored as one byte, time as a 64-bit count and enum as 16 bits. Any other kind yields
// nullptr, which leaves the plan on the converter path.
AppendFn AppenderFor(ScanKind storage) {
  switch (storage) {
    case ScanKind::kInt8:
      return &AppendFixedCell<int8_t>;
    case ScanKind::kInt16:
      return &AppendFixedCell<int16_t>;
    case ScanKind::kInt32:
      return &AppendFixedCell<int32_t>;
    case ScanKind::kInt64:
      return &AppendFixedCell<int64_t>;
    case ScanKind::kUint8:
      return &AppendFixedCell<uint8_t>;
    case ScanKind::kUint16:
      return &AppendFixedCell<uint16_t>;
    case ScanKind::kUint32:
      return &AppendFixedCell<uint32_t>;
    case ScanKind::kUint64:
      return &AppendFixedCell<uint64_t>;
    case ScanKind::kFloat32:
      return &AppendFixedCell<float>;
    case ScanKind::kFloat64:
      return &AppendFixedCell<double>;
    case ScanKind::kBool:
      return &AppendFixedCell<uint8_t>;
    case ScanKind::kTime:
      return &AppendFixedCell<int64_t>;
    case ScanKind::kEnum:
      return &AppendFixedCell<uint16_t>;
    case ScanKind::kString:
    case ScanKind::kJSON:
      return &AppendTextCell;
    default:
      return nullptr;
  }
}

// How one column goes from its scan target to its field.
struct ColumnPlan {
  // The column's converter, called per cell by the row-wise path whenever append is null.
  const Converter* converter = nullptr;
  // Set when the converter is a built-in one whose output the field
  // stores as the target holds it: no Value is made per cell.
  AppendFn append = nullptr;
  ScanKind expect = ScanKind::kInvalid;  // the held kind the append reads
  bool nullable = false;                 // of the field
};

using HeldValueFn = Result<Value> (*)(const ScanValue&);

// A plan gets an appender only when all of these hold: the converter takes no column type, its
// function is exactly detail::HeldValue, the scan kind is an element kind or a null holder, and
// the storage kind matches the field. Any miss returns the plan with append null.
ColumnPlan PlanColumn(const Converter& c, ScanKind scan_kind) {
  ColumnPlan p;
  p.converter = &c;
  const FrameConverter& fc = c.frame_converter;
  p.nullable = Nullable(fc.field_type);
  if (fc.convert_with_column) return p;
  const HeldValueFn* fn = fc.converter_func.target<HeldValueFn>();
  if (!fn || *fn != &detail::HeldValue) return p;
  if (!IsElementKind(scan_kind) && !IsNullHolder(scan_kind)) return p;
  const ScanKind storage = StorageKind(scan_kind);
  // A nullable byte column is the one case where the storage and the field differ: it is appended
  // as text, and only into a nullable string field.
  if (scan_kind == ScanKind::kNullByte) {
    if (fc.field_type != FieldType::kNullableString) return p;
    p.append = &AppendByteAsTextCell;
  } else {
    if (NonNullableType(fc.field_type) != static_cast<FieldType>(storage)) return p;
    p.append = AppenderFor(storage);
  }
  // expect is set only together with an appender; scanned targets are checked against it before
  // every append.
  p.expect = storage;
  return p;
}

Notice LimitNotice(int64_t row_limit) {
  return Notice{
      .severity = NoticeSeverity::kWarning,
      .text = fmt::format("Results have been limited to {} because the SQL row limit was reached", row_limit),
  };
}

// Whether a scanned target can be appended by its column's plan.
Error CheckTarget(const ColumnPlan& p, const ScanValue& s, const std::string& name, const Vector& v) {
  // A valid target passes only if it holds the expected kind, and a null one only for a nullable
  // field. The messages match the row-wise path's, so both paths report alike.
  if (s.valid() ? s.held() == p.expect : p.nullable) return {};
  return s.valid()
             ? Errorf("column {}: a {} target holds {}", Quote(name), ScanKindName(s.kind()), ScanKindName(s.held()))
             : Errorf("column {}: null for a {} field", Quote(name), FieldTypeString(v.Type()));
}

// The whole result column after column, each released once in its field.
// Only for plans that append targets as they are (no converter calls). A
// failure reports what the row-wise read would: the first failing row, and
// in it a failed scan before a refused value.
FrameFromRowsResult ReadColumns(ColumnarRows& cols, uint64_t count, const std::vector<ColumnPlan>& plans,
                                const std::vector<Vector*>& vectors, std::vector<ScanValue>& targets,
                                const std::vector<std::string>& names, FramePtr frame) {
  const size_t n = plans.size();
  // The row-wise verdict on row r over columns from..n-1.
  auto row_error = [&](uint64_t r, size_t from) -> Error {
    for (size_t j = from; j < n; ++j) {
      if (Error e = cols.ScanCell(r, j, targets[j]); !e.ok()) return e;
    }
    for (size_t j = from; j < n; ++j) {
      if (Error e = CheckTarget(plans[j], targets[j], names[j], *vectors[j]); !e.ok()) return e;
    }
    return {};
  };
  for (size_t i = 0; i < n; ++i) {
    // A stop between columns keeps the frame with the columns filled so far, marked downstream.
    if (Error e = cols.Stopped(); !e.ok()) return {std::move(frame), Downstream(e)};
    Vector& v = *vectors[i];
    // A nullable column may be copied in bulk by the cursor; if AppendColumn returns false, the
    // column is scanned cell by cell instead. Non-nullable columns always go cell by cell, so each
    // null can be refused.
    if (plans[i].nullable && cols.AppendColumn(i, count, plans[i].expect, v)) {
      cols.ReleaseColumn(i);
      continue;
    }
    v.Grow(static_cast<long>(count));
    ScanValue& s = targets[i];
    for (uint64_t r = 0; r < count; ++r) {
      Error e = cols.ScanCell(r, i, s);
      if (e.ok()) e = CheckTarget(plans[i], s, names[i], v);
      if (!e.ok()) {
        // Columns before i hold no failure; later ones may fail earlier.
        for (uint64_t rr = 0; rr <= r; ++rr) {
          if (Error first = row_error(rr, i); !first.ok()) return {nullptr, first};
        }
        return {nullptr, e};
      }
      // Non-null for every column here, because ReadAll calls this function only when all plans
      // have an appender.
      plans[i].append(v, s);
    }
    cols.ReleaseColumn(i);
  }
  return {std::move(frame), {}};
}

// Keeps every row in memory as untyped targets before any field exists, since the types come from
// the values. A column with no valid cell falls back to AnyToNullableString.
FrameFromRowsResult Dynamic(Rows& rows, int64_t row_limit, const std::vector<ColumnType>& types,
                            const std::vector<Converter>& overrides) {
  auto names = rows.Columns();
  if (!names) return {nullptr, names.error()};
  const size_t n = names->size();

  std::vector<std::vector<ScanValue>> kept;
  std::vector<const FieldConverter*> chosen(n, nullptr);
  size_t unclassified = n;
  int64_t count = 0;
  bool done = row_limit == 0;
  while (!done) {
    while (rows.Next()) {
      std::vector<ScanValue> row(n, ScanValue(ScanKind::kAny));
      if (Error e = rows.Scan(row); !e.ok()) return {nullptr, e};
      // While any column still lacks a valid cell, every valid cell re-classifies its column, so
      // the choice comes from the last valid cell seen up to then. After that, rows are kept but
      // not examined.
      if (unclassified > 0) {
        for (size_t i = 0; i < n; ++i) {
          if (!row[i].valid()) continue;
          if (!chosen[i]) --unclassified;
          chosen[i] = &detail::ClassifyDynamic(row[i]);
        }
      }
      kept.push_back(std::move(row));
      ++count;
      // A negative limit never stops the read. A limit of 0 skips the loop entirely, which gives
      // named fields with no rows.
      if (row_limit >= 0 && count >= row_limit) {
        done = true;
        break;
      }
    }
    // When a result set ends, reading continues in the next one, so all sets land in one frame.
    if (!done && !rows.NextResultSet()) done = true;
  }

  struct Plan {
    FieldType type;
    ConverterFunc func;
  };
  std::vector<Plan> plans(n);
  for (size_t i = 0; i < n; ++i) {
    const FieldConverter& fc = chosen[i] ? *chosen[i] : AnyToNullableString();
    plans[i] = {fc.output_field_type, fc.converter};
    // The first override naming this column wins. Its field type always replaces the inferred one,
    // but its function does so only if it has one. convert_with_column is bound to the column's
    // type, or to a default ColumnType when the cursor reported fewer types.
    for (const Converter& c : overrides) {
      if (c.input_column_name != (*names)[i]) continue;
      plans[i].type = c.frame_converter.field_type;
      if (c.frame_converter.converter_func) {
        plans[i].func = c.frame_converter.converter_func;
      } else if (c.frame_converter.convert_with_column) {
        ColumnType ct = i < types.size() ? types[i] : ColumnType{};
        auto with = c.frame_converter.convert_with_column;
        plans[i].func = [with, ct](const ScanValue& v) { return with(v, ct); };
      }
      if (!ValidType(plans[i].type) || !plans[i].func) {
        return {nullptr,
                Errorf("converter {} for column {} has no field type or function", Quote(c.name), Quote((*names)[i]))};
      }
      break;
    }
  }

  auto frame = std::make_unique<Frame>();
  for (size_t i = 0; i < n; ++i) {
    Field f = NewFieldFromFieldType(plans[i].type, 0);
    f.name = (*names)[i];
    // The row count is already known here, so capacity for all kept rows is reserved up front.
    f.Grow(static_cast<long>(kept.size()));
    frame->fields.push_back(std::make_unique<Field>(std::move(f)));
  }
  for (const auto& row : kept) {
    for (size_t i = 0; i < n; ++i) {
      // Any conversion or append failure drops the whole frame.
      auto e = plans[i].func(row[i]);
      if (!e) return {nullptr, e.error()};
      if (Error err = AppendElement(frame->fields[i]->vector(), *e, (*names)[i]); !err.ok()) return {nullptr, err};
    }
  }
  return {std::move(frame), {}};
}

}  // namespace

FrameFromRowsResult FrameFromRows(Rows& rows, int64_t row_limit, const std::vector<Converter>& converters) {
  return FrameFromRowsWithCapacity(rows, row_limit, 0, converters);
}

static FrameFromRowsResult ReadAll(Rows& rows, int64_t row_limit, int64_t capacity,
                                   const std::vector<Converter>& converters) {
  auto types = rows.ColumnTypes();
  if (!types) return {nullptr, types.error()};

  // The first dynamic converter switches to the dynamic path. The non-dynamic converters are
  // passed on as per-column overrides, and the dynamic ones play no further part.
  for (const Converter& c : converters) {
    if (!c.dynamic) continue;
    std::vector<Converter> rest;
    for (const Converter& o : converters) {
      if (!o.dynamic) rest.push_back(o);
    }
    return Dynamic(rows, row_limit, *types, rest);
  }

  auto names = rows.Columns();
  if (!names) return {nullptr, names.error()};
  auto rc = MakeScanRow(*types, *names, converters);
  if (!rc) return {nullptr, rc.error()};
  FramePtr frame = NewFrame(*names, rc->converters);
  // A capacity of zero or less reserves nothing.
  if (capacity > 0) {
    for (auto& f : frame->fields) f->Grow(capacity);
  }

  const size_t n = names->size();
  std::vector<ColumnPlan> plans;
  plans.reserve(n);
  for (size_t i = 0; i < n; ++i) plans.push_back(PlanColumn(rc->converters[i], rc->row.types[i]));
  std::vector<Vector*> vectors;
  for (auto& f : frame->fields) vectors.push_back(&f->vector());

  std::vector<ScanValue> targets = NewScannableRow(rc->row);
  // The columnar path needs a columnar view, an appender in every plan, unread rows and a non-zero
  // limit; otherwise everything goes row by row below.
  if (ColumnarRows* cols = rows.Columnar(); cols != nullptr) {
    uint64_t count = cols->UnreadRows();
    const bool plain = std::all_of(plans.begin(), plans.end(), [](const ColumnPlan& p) { return p.append; });
    if (plain && count > 0 && row_limit != 0) {
      // Example: with 1000 unread rows and a limit of 500, it reads 500 and warns. With a limit of
      // 1000 it also warns, as the row-wise path does once read reaches the limit.
      const bool limited = row_limit > 0 && count >= static_cast<uint64_t>(row_limit);
      if (limited) count = static_cast<uint64_t>(row_limit);
      auto read = ReadColumns(*cols, count, plans, vectors, targets, *names, std::move(frame));
      if (limited && read.frame && read.err.ok()) read.frame->AppendNotices({LimitNotice(row_limit)});
      return read;
    }
  }
  std::vector<Value> converted(n);  // one reused buffer for the generic path
  int64_t read = 0;
  bool done = row_limit == 0;
  while (!done) {
    while (rows.Next()) {
      if (Error e = rows.Scan(targets); !e.ok()) return {nullptr, e};
      // Convert and check the whole row first: a failure appends nothing.
      for (size_t i = 0; i < n; ++i) {
        const ColumnPlan& p = plans[i];
        const ScanValue& s = targets[i];
        if (p.append) {
          // Appendable columns only need their target checked here; their append happens in the
          // second loop.
          if (s.valid() ? s.held() == p.expect : p.nullable) continue;
          return {nullptr, s.valid() ? Errorf("column {}: a {} target holds {}", Quote((*names)[i]),
                                              ScanKindName(s.kind()), ScanKindName(s.held()))
                                     : Errorf("column {}: null for a {} field", Quote((*names)[i]),
                                              FieldTypeString(vectors[i]->Type()))};
        }
        const FrameConverter& fc = p.converter->frame_converter;
        auto e = fc.convert_with_column ? fc.convert_with_column(s, p.converter->column_type) : fc.converter_func(s);
        if (!e) return {nullptr, e.error()};
        converted[i] = std::move(*e);
        const Value& v = converted[i];
        // Same rule as AppendElement: null only for nullable fields, otherwise exactly the field's
        // non-nullable kind.
        if (v.IsNull() ? !p.nullable : v.Kind() != NonNullableType(vectors[i]->Type())) {
          return {nullptr, v.IsNull() ? Errorf("column {}: null for a {} field", Quote((*names)[i]),
                                               FieldTypeString(vectors[i]->Type()))
                                      : Errorf("column {}: {} value for a {} field", Quote((*names)[i]),
                                               ItemTypeString(v.Kind()), FieldTypeString(vectors[i]->Type()))};
        }
      }
      for (size_t i = 0; i < n; ++i) {
        if (plans[i].append) {
          plans[i].append(*vectors[i], targets[i]);
        } else if (converted[i].IsNull()) {
          vectors[i]->AppendNull();
        } else {
          vectors[i]->Append(converted[i]);
        }
      }
      ++read;
      // The count runs across result sets. A negative limit never equals read, so all rows are
      // read.
      if (read == row_limit) {
        frame->AppendNotices({LimitNotice(row_limit)});
        done = true;
        break;
      }
    }
    if (!done && !rows.NextResultSet()) done = true;
  }

  // A cursor error found after iteration keeps the rows read so far, marked downstream.
  if (Error e = rows.Err(); !e.ok()) return {std::move(frame), Downstream(e)};
  return {std::move(frame), {}};
}

FrameFromRowsResult FrameFromRowsWithCapacity(Rows& rows, int64_t row_limit, int64_t capacity,
                                              const std::vector<Converter>& converters) {
  FrameFromRowsResult read = ReadAll(rows, row_limit, capacity, converters);
  // Cursor notices are added only when a frame exists, after any limit notice.
  if (read.frame) {
    if (std::vector<Notice> notices = rows.Notices(); !notices.empty()) read.frame->AppendNotices(notices);
  }
  return read;
}

}  // namespace vbq::frame
