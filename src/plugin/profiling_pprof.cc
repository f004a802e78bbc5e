/*
 * Builds gzip-compressed pprof profiles from raw stack samples, symbolising each address inside
 * this process through elfutils. EncodeProfile reads the executable mappings from /proc/self/maps
 * and interns every string through Strings. It turns each distinct (address, exactness) pair into
 * one location, which the shared Symbolizer resolves to a function name, file and line. Functions
 * are deduplicated by name and file, and samples refer to locations by id. EncodeProfile and
 * SymbolName share one process-wide Symbolizer, whose cache is guarded by a mutex.
 */
#include "plugin/profiling_pprof.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "pprof/profile.pb.h"

namespace vbq::plugin::profiling {
namespace {

struct Resolved {
  std::string function;
  std::string file;
  int64_t line = 0;
};

// Debug information is loaded once and kept: loading it costs far more than
// any one profile. Names come from the symbol table and lines from the line
// table; inlined frames are not expanded, which keeps a lookup cheap in a
// binary of this size.
class Symbolizer {
 public:
  // The modules of this process are reported once, here; if dwfl_begin fails, dwfl_ stays null and
  // every lookup yields an empty Resolved.
  Symbolizer() {
    callbacks_.find_elf = dwfl_linux_proc_find_elf;
    callbacks_.find_debuginfo = dwfl_standard_find_debuginfo;
    dwfl_ = dwfl_begin(&callbacks_);
    if (dwfl_ != nullptr) {
      dwfl_report_begin(dwfl_);
      dwfl_linux_proc_report(dwfl_, getpid());
      dwfl_report_end(dwfl_, nullptr, nullptr);
    }
  }
  ~Symbolizer() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // A name comes from the enclosing symbol, and a file and line only when the line table covers
  // addr; the cache is keyed by the exact address.
  Resolved Resolve(uintptr_t addr) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(addr); it != cache_.end()) return it->second;
    // Symbol lookups name addresses of the caller's choosing: the cache
    // starts over rather than keep every address ever asked.
    if (cache_.size() >= kMaxCached) cache_.clear();
    Resolved r;
    Dwfl_Module* mod = dwfl_ == nullptr ? nullptr : dwfl_addrmodule(dwfl_, addr);
    if (mod != nullptr) {
      if (const char* name = dwfl_module_addrname(mod, addr); name != nullptr) r.function = Demangle(name);
      if (Dwfl_Line* line = dwfl_module_getsrc(mod, addr); line != nullptr) {
        int lineno = 0;
        if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr); file != nullptr) {
          r.file = file;
          r.line = lineno;
        }
      }
    }
    // Empty results are cached too, so an address without debug information is looked up only once
    // until the next clear.
    cache_.emplace(addr, r);
    return r;
  }

 private:
  // Names that are not mangled C++, such as C symbols, fail demangling and come back unchanged.
  static std::string Demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (out == nullptr) return name;
    std::string s(out);
    std::free(out);
    return s;
  }

  // A profile of this program names a few thousand distinct addresses.
  static constexpr size_t kMaxCached = 1 << 16;

  std::mutex mu_;
  Dwfl_Callbacks callbacks_{};
  Dwfl* dwfl_ = nullptr;                           // guarded by mu_ after construction
  std::unordered_map<uintptr_t, Resolved> cache_;  // guarded by mu_
};

Symbolizer& GlobalSymbolizer() {
  // Function-local static: built once on first use, even when first calls are concurrent, and
  // never deleted.
  static auto* s = new Symbolizer();  // lives as long as the process
  return *s;
}

// One executable, file-backed range of /proc/self/maps: [start, limit) in memory and the file
// offset where that range begins.
struct MappingRange {
  uint64_t start, limit, offset;
  std::string file;
};

// Succeeds only when the whole text is hex digits: "7f00" gives 0x7f00, while "7f0g" and "" fail.
bool ParseHex(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// From a line such as "00400000-00452000 r-xp 00000000 08:02 1234 /usr/bin/app" this keeps start
// 0x400000, limit 0x452000, offset 0 and the path. The third permission character must be 'x' and
// the path must begin with '/', so anonymous and bracketed ranges are dropped, along with
// non-executable ones and lines whose numbers fail to parse.
std::vector<MappingRange> ExecutableMappings() {
  std::vector<MappingRange> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/') continue;
    auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    MappingRange m{0, 0, 0, path};
    if (!ParseHex(std::string_view(range).substr(0, dash), m.start) ||
        !ParseHex(std::string_view(range).substr(dash + 1), m.limit) || !ParseHex(offset, m.offset))
      continue;
    out.push_back(std::move(m));
  }
  return out;
}

// Interns strings into the profile's string table: each distinct string is appended once, and
// later calls return its first index.
class Strings {
 public:
  // The empty string goes in first and so gets index 0, as the pprof string table requires.
  explicit Strings(perftools::profiles::Profile& p) : p_(p) { Index(""); }
  int64_t Index(const std::string& s) {
    auto [it, added] = index_.emplace(s, static_cast<int64_t>(index_.size()));
    if (added) p_.add_string_table(s);
    return it->second;
  }

 private:
  perftools::profiles::Profile& p_;
  std::unordered_map<std::string, int64_t> index_;
};

}  // namespace

std::string SymbolName(uintptr_t addr) { return GlobalSymbolizer().Resolve(addr).function; }

std::string EncodeProfile(const ProfileHeader& header, const std::vector<StackSample>& samples) {
  perftools::profiles::Profile p;
  Strings strings(p);
  for (const auto& t : header.sample_types) {
    auto* v = p.add_sample_type();
    v->set_type(strings.Index(t.type));
    v->set_unit(strings.Index(t.unit));
  }
  p.mutable_period_type()->set_type(strings.Index(header.period_type.type));
  p.mutable_period_type()->set_unit(strings.Index(header.period_type.unit));
  p.set_period(header.period);
  p.set_time_nanos(header.time_nanos);
  p.set_duration_nanos(header.duration_nanos);
  if (!header.default_sample_type.empty()) p.set_default_sample_type(strings.Index(header.default_sample_type));

  // Mapping ids are positions plus one, so the first range is id 1 and mapping_of can use 0 for an
  // address outside every range.
  std::vector<MappingRange> ranges = ExecutableMappings();
  for (size_t i = 0; i < ranges.size(); ++i) {
    auto* m = p.add_mapping();
    m->set_id(i + 1);
    m->set_memory_start(ranges[i].start);
    m->set_memory_limit(ranges[i].limit);
    m->set_file_offset(ranges[i].offset);
    m->set_filename(strings.Index(ranges[i].file));
    m->set_has_functions(true);
    m->set_has_filenames(true);
    m->set_has_line_numbers(true);
  }
  auto mapping_of = [&](uint64_t addr) -> uint64_t {
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (addr >= ranges[i].start && addr < ranges[i].limit) return i + 1;
    }
    return 0;
  };

  // Locations are keyed by address and whether it is a return address: the
  // call instruction is the byte before one.
  std::map<std::pair<uintptr_t, bool>, uint64_t> locations;
  // Keyed by name and file joined with a newline, so one name defined in two files yields two
  // functions.
  std::unordered_map<std::string, uint64_t> functions;
  auto location_of = [&](uintptr_t pc, bool exact) -> uint64_t {
    // The new id is computed before insertion, so ids run 1, 2, 3 in first-seen order; a pair seen
    // before reuses its location.
    auto [it, added] = locations.emplace(std::make_pair(pc, exact), locations.size() + 1);
    if (!added) return it->second;
    // A return address points just after its call, so pc - 1 lands inside the call instruction and
    // gives the caller's line. An exact leaf is resolved as it is, and 0 is never decremented.
    Resolved r = GlobalSymbolizer().Resolve(exact || pc == 0 ? pc : pc - 1);
    auto* loc = p.add_location();
    loc->set_id(it->second);
    loc->set_mapping_id(mapping_of(pc));
    loc->set_address(pc);
    // An unresolved address keeps its address and mapping but gets no line.
    if (!r.function.empty()) {
      std::string key = r.function + '\n' + r.file;
      auto [fit, fadded] = functions.emplace(key, functions.size() + 1);
      if (fadded) {
        auto* f = p.add_function();
        f->set_id(fit->second);
        f->set_name(strings.Index(r.function));
        f->set_system_name(strings.Index(r.function));
        f->set_filename(strings.Index(r.file));
      }
      auto* l = loc->add_line();
      l->set_function_id(fit->second);
      l->set_line(r.line);
    }
    return it->second;
  };

  for (const auto& s : samples) {
    auto* out = p.add_sample();
    // Only frame 0 can be exact, and only when the header says leaves are exact.
    for (size_t i = 0; i < s.pcs.size(); ++i)
      out->add_location_id(location_of(s.pcs[i], i == 0 && header.exact_leaves));
    for (int64_t v : s.values) out->add_value(v);
    // Labels are written as string labels, and a repeated key stays repeated.
    for (const auto& [k, v] : s.labels) {
      auto* l = out->add_label();
      l->set_key(strings.Index(k));
      l->set_str(strings.Index(v));
    }
  }
  // An empty string comes back if compression fails.
  return Gzip(p.SerializeAsString());
}

// Compresses in a single deflate call into a buffer of deflateBound bytes, so Z_FINISH can
// complete at once. A failed init or any result other than Z_STREAM_END yields an empty string.
std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Trims the buffer to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace vbq::plugin::profiling
