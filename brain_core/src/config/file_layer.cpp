/*
 * Searches for a configuration file with metadata queries, then parses the chosen one as TOML and
 * rebuilds its tree as ConfigValue nodes carrying the caller's source reference. Search and read
 * are separate steps: a file that vanishes between them surfaces as a read failure, not as an
 * absent layer. The queries of a search pass through probe, which keeps their outcomes in order,
 * failed ones included, so that two searches can be compared.
 */
#include "config/file_layer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <sstream>
#include <toml++/toml.h>

#include "config/normalize.hpp"
#include "core/file_io.hpp"
#include "core/text/utf8.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

FileProbe probe(const fs::path& p, std::vector<FileProbe>* probes) {
  FileProbe fp = file_probe(p);
  if (probes != nullptr) probes->push_back(fp);
  return fp;
}

bool is_regular(const FileProbe& fp) { return fp.error == 0 && S_ISREG(fp.mode); }

size_t component_count(const fs::path& p) { return static_cast<size_t>(std::distance(p.begin(), p.end())); }

// Recurses through tables and arrays and hands src to nested values too, so a refused value deep
// in the tree can still name its layer.
ConfigValue convert_node(const toml::node& node, const ConfigSourceRef& src) {
  if (const toml::table* t = node.as_table()) {
    ConfigValue::Table entries;
    for (const auto& [key, value] : *t) entries.emplace(std::string(key.str()), convert_node(value, src));
    return config_table(std::move(entries), src);
  }
  if (const toml::array* a = node.as_array()) {
    ConfigValue::Array items;
    items.reserve(a->size());
    for (const toml::node& item : *a) items.push_back(convert_node(item, src));
    return config_array(std::move(items), src);
  }
  if (const auto* s = node.as_string()) return config_text(s->get(), src);
  if (const auto* i = node.as_integer()) return config_signed(i->get(), src);
  if (const auto* f = node.as_floating_point()) return config_float(f->get(), src);
  if (const auto* b = node.as_boolean()) return config_bool(b->get(), src);
  // Dates and times have no kind of their own: they are read as their TOML text.
  std::ostringstream text;
  // The visitor is instantiated for the other node types as well; the compile-time test leaves the
  // text empty for them.
  node.visit([&](const auto& v) {
    if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> || toml::is_date_time<decltype(v)>) {
      text << v;
    }
  });
  return config_text(text.str(), src);
}

}  // namespace

FileProbe file_probe(const fs::path& p) {
  FileProbe fp;
  struct stat st {};
  // On failure the other fields stay zero, so two failures with the same errno compare equal.
  if (::stat(p.c_str(), &st) != 0) {
    fp.error = errno;
    return fp;
  }
  fp.device = st.st_dev;
  fp.inode = st.st_ino;
  fp.mode = st.st_mode;
  fp.size = st.st_size;
  fp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fp;
}

LocatedConfigFile locate_config_file(const fs::path& name, const fs::path& cwd, std::vector<FileProbe>* probes) {
  LocatedConfigFile out;
  const bool rooted = name.is_absolute();
  const fs::path first = rooted ? name : cwd / name;
  FileProbe gate = probe(first, probes);
  if (gate.error != 0) return out;  // the name does not exist: no layer
  out.present = true;
  if (is_regular(gate)) {
    out.file = first;
    return out;
  }
  if (rooted) return out;  // a rooted name that is not a regular file: an empty layer
  // Walk up from the working folder's parent.
  std::optional<fs::path> dir = config_path_parent(cwd);
  // With cwd /a/b this tries /a/name, then /name. The parent of / is nothing and that of a single
  // relative name is empty; both end the walk.
  while (dir.has_value() && !dir->empty()) {
    fs::path candidate = *dir / name;
    if (is_regular(probe(candidate, probes))) {
      out.file = candidate;
      return out;
    }
    dir = config_path_parent(*dir);
  }
  return out;
}

std::string config_file_display(const fs::path& found, const fs::path& cwd) {
  // The root counts as a component. From /a/b, the file /a/x.toml shows as ../x.toml (two against
  // three); from /home/u, /etc/velmorinth/config.toml would need five against four and stays
  // absolute.
  fs::path rel = found.lexically_relative(cwd);
  if (!rel.empty() && component_count(rel) < component_count(found)) return rel.native();
  return found.native();
}

Result<ConfigValue, ConfigFailure> read_toml_layer(const fs::path& file, const ConfigSourceRef& src) {
  auto bytes = read_file(file);
  if (!bytes.ok()) return fail(ConfigFailure{bytes.error(), {}, src});
  std::string_view doc = as_chars(bytes.value());
  if (!utf8_valid(doc)) return fail(ConfigFailure{"stream did not contain valid UTF-8", {}, src});
  // The parse_error handler must precede the one for std::exception, its base class, or the line
  // and column would be lost.
  try {
    toml::table table = toml::parse(doc, std::string_view(file.native()));
    return convert_node(table, src);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    std::string text = std::string(e.description()) + " at line " + std::to_string(where.line) + ", column " +
                       std::to_string(where.column);
    return fail(ConfigFailure{std::move(text), {}, src});
  } catch (const std::exception& e) {
    return fail(ConfigFailure{e.what(), {}, src});
  }
}

}  // namespace brain_core
