// Fuzz target for the macro engine: no crash, StripComments keeps the
// length, texts without the macro prefix come back unchanged, and the
// annotation split always covers the whole text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sql/macro_engine.h"

namespace {

const vbq::sql::MacroMap& Macros() {
  static const vbq::sql::MacroMap m = [] {
    vbq::sql::MacroMap macros = vbq::sql::DefaultMacros();
    macros["echo"] = [](const vbq::sql::QueryContext&,
                        const std::vector<std::string>& args) -> vbq::Result<std::string> {
      std::string out;
      for (const auto& a : args) out += a;
      return out;
    };
    return macros;
  }();
  return m;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the comment style; the rest is the SQL.
  const vbq::sql::CommentStyle style = (uint32_t{data[0]} | (uint32_t{data[1]} << 8)) & 0x1ff;
  const std::string sql(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string stripped = vbq::sql::StripComments(sql, style);
  Check(stripped.size() == sql.size());

  auto [body, trailer] = vbq::sql::SplitTrailingSQLCommenter(sql, style);
  Check(body.size() + trailer.size() == sql.size() && body.data() == sql.data());

  vbq::sql::QueryContext ctx;
  ctx.interval = std::chrono::seconds(data[0]);
  ctx.interval_ms = data[0] * 1000;
  ctx.table = "t";
  vbq::sql::MacroOptions options = vbq::sql::WithComments(style);
  options.max_length = 1 << 20;
  auto [out, err] = vbq::sql::Interpolate(sql, Macros(), options, ctx);
  if (sql.find("$__") == std::string::npos) Check(err.ok() && out == sql);
  if (!err.ok()) Check(out == sql);
  return 0;
}
