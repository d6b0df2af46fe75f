/*
 * Binds configuration keys to record members and generates the functions that read and write them.
 * `field` takes a member pointer as a template argument, picks a `FieldIo` by the member's C++
 * type, and yields a `FieldSpec` of plain function pointers; the lists of these are what the
 * schema functions hand out. A read comes from config/reader.cpp through `read_member` and
 * `FieldIo` to the field rules in config/value.cpp, and for a section it goes back to that
 * section's reader, which walks the section's own list. A write goes through `write_record`, which
 * recurses into sections the same way. The lists are constant, so nothing here changes after
 * start-up.
 */
#include "config/schema.hpp"

#include <type_traits>

#include "config/reader.hpp"
#include "core/text/utf8.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

// ---- Reading and writing one field value, by C++ type and field kind ----

template <class T>
struct FieldIo;

// The kind is passed on only to word the failure ("a string" or "path string"); it does not change
// which values are accepted. A single character is accepted as well and becomes a one-character
// text.
template <>
struct FieldIo<std::string> {
  static Result<std::string, ConfigFailure> read(const ConfigValue& v, FieldKind k) { return read_text_value(v, k); }
  static Result<ConfigValue, ConfigFailure> write(const std::string& s, const ConfigSourceRef& src) {
    return config_text(s, src);
  }
};

// Reading takes the bytes of the text as they come, while writing checks them first. The write
// side hands `native()` to a function taking `std::string`, so this compiles only where paths are
// stored as narrow characters.
template <>
struct FieldIo<fs::path> {
  static Result<fs::path, ConfigFailure> read(const ConfigValue& v, FieldKind k) {
    auto r = read_text_value(v, k);
    if (!r.ok()) return fail(std::move(r).error());
    return fs::path(std::move(r).value());
  }
  static Result<ConfigValue, ConfigFailure> write(const fs::path& p, const ConfigSourceRef& src) {
    // A path may hold arbitrary bytes on the file system, but a text value is meant to be UTF-8.
    // Refusing here keeps a broken path from turning into a different one later. The failure names
    // the layer itself, because the write direction has no caller that prefixes it.
    if (!utf8_valid(p.native())) return fail(ConfigFailure{"path contains invalid UTF-8 characters", {}, src});
    return config_text(p.native(), src);
  }
};

template <>
struct FieldIo<bool> {
  static Result<bool, ConfigFailure> read(const ConfigValue& v, FieldKind) { return read_bool_value(v); }
  static Result<ConfigValue, ConfigFailure> write(bool b, const ConfigSourceRef& src) { return config_bool(b, src); }
};

// The range check lives in `read_unsigned_value` and depends on the kind, not on this C++ type. A
// `uint32_t` member must therefore be listed with kind U32: with U64, the value 4294967296 would
// pass the check and the cast would turn it into 0.
template <>
struct FieldIo<uint32_t> {
  static Result<uint32_t, ConfigFailure> read(const ConfigValue& v, FieldKind k) {
    auto r = read_unsigned_value(v, k);
    if (!r.ok()) return fail(std::move(r).error());
    return static_cast<uint32_t>(r.value());  // k is U32, so the value fits
  }
  static Result<ConfigValue, ConfigFailure> write(uint32_t x, const ConfigSourceRef& src) {
    return config_unsigned(x, src);
  }
};

// Serves both U64 and Usize. The two kinds share the same upper limit and differ only in the
// expectation text.
template <>
struct FieldIo<uint64_t> {
  static Result<uint64_t, ConfigFailure> read(const ConfigValue& v, FieldKind k) { return read_unsigned_value(v, k); }
  static Result<ConfigValue, ConfigFailure> write(uint64_t x, const ConfigSourceRef& src) {
    return config_unsigned(x, src);
  }
};

template <>
struct FieldIo<int64_t> {
  static Result<int64_t, ConfigFailure> read(const ConfigValue& v, FieldKind) { return read_i64_value(v); }
  static Result<ConfigValue, ConfigFailure> write(int64_t x, const ConfigSourceRef& src) {
    return config_signed(x, src);
  }
};

// Written with `config_f32`, not `config_float`, so that a message about the value prints the
// short 32-bit digits, such as 0.1, and not those of the widened double.
template <>
struct FieldIo<float> {
  static Result<float, ConfigFailure> read(const ConfigValue& v, FieldKind) { return read_f32_value(v); }
  static Result<ConfigValue, ConfigFailure> write(float x, const ConfigSourceRef& src) { return config_f32(x, src); }
};

// Wraps the rule of the inner type, so a refused value gives the same failure as for a plain
// member. The mapping is symmetric: absent is written as the empty value and the empty value is
// read as absent, so an unset option survives a write followed by a read.
template <class T>
struct FieldIo<std::optional<T>> {
  static Result<std::optional<T>, ConfigFailure> read(const ConfigValue& v, FieldKind k) {
    // Must come before the inner read, because the field rules refuse the empty value as a wrong
    // kind.
    if (v.is_empty()) return std::optional<T>();
    auto r = FieldIo<T>::read(v, k);
    if (!r.ok()) return fail(std::move(r).error());
    return std::optional<T>(std::move(r).value());
  }
  static Result<ConfigValue, ConfigFailure> write(const std::optional<T>& x, const ConfigSourceRef& src) {
    if (!x.has_value()) return config_empty(src);
    return FieldIo<T>::write(*x, src);
  }
};

// Calls the write function of every listed field and stops at the first failure. Sections come
// back here through `SectionIo`, so their tables nest. The result is a sorted map, so declaration
// order is not kept; the reader finds table entries by key and does not need it.
template <class R>
Result<ConfigValue, ConfigFailure> write_record(const R& record, const RecordSchema<R>& schema,
                                                const ConfigSourceRef& src) {
  ConfigValue::Table table;
  for (const auto& f : schema.fields) {
    auto v = f.write(record, src);
    // No key is prefixed here, so a failure from deep inside a section reaches the caller with an
    // empty key path and the layer `src`.
    if (!v.ok()) return v;
    table.emplace(std::string(f.key), std::move(v).value());
  }
  return config_table(std::move(table), src);
}

// Joins a section to the functions that handle it. The kind is ignored because a section's reader
// accepts a table or an array and words its own failures.
template <class R, class Reader>
struct SectionIo {
  static Result<R, ConfigFailure> read(const ConfigValue& v, FieldKind) { return Reader::read(v); }
  static Result<ConfigValue, ConfigFailure> write(const R& r, const ConfigSourceRef& src) {
    return write_record(r, Reader::schema(), src);
  }
};

// Reaches the field list through `backup_config_schema()`, which the header declares, since the
// list itself is defined further down and is not visible yet. The two readers below do the same.
struct BackupReader {
  static Result<BackupConfig, ConfigFailure> read(const ConfigValue& v) { return read_backup_config(v); }
  static const RecordSchema<BackupConfig>& schema() { return backup_config_schema(); }
};
struct ScoringReader {
  static Result<ScoringWeights, ConfigFailure> read(const ConfigValue& v) { return read_scoring_weights(v); }
  static const RecordSchema<ScoringWeights>& schema() { return scoring_weights_schema(); }
};
struct SecurityReader {
  static Result<SecurityConfig, ConfigFailure> read(const ConfigValue& v) { return read_security_config(v); }
  static const RecordSchema<SecurityConfig>& schema() { return security_config_schema(); }
};

// These specialisations have to stand before the field lists: `field` instantiates `FieldIo` for
// the member's type, and a specialisation declared after that first use is ill-formed.
template <>
struct FieldIo<BackupConfig> : SectionIo<BackupConfig, BackupReader> {};
template <>
struct FieldIo<ScoringWeights> : SectionIo<ScoringWeights, ScoringReader> {};
template <>
struct FieldIo<SecurityConfig> : SectionIo<SecurityConfig, SecurityReader> {};

// ---- Descriptors built from member pointers ----

template <class M>
struct MemberOf;
// Splits a member pointer type into its record and its value type. For `bool BackupConfig::*`,
// `Record` is `BackupConfig` and `Type` is `bool`, so a list entry need not repeat either.
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// Becomes `may_be_missing` in the descriptor, so making a member `std::optional` is all it takes
// to let its key be left out of a table.
template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Key material (passphrases) is never echoed in a failure: a number given
// for a passphrase could well be the passphrase, and start-up prints the
// failure. Such fields are text, so their only failure is the wrong kind.
enum class Shown { Plain, Secret };

// The member, kind and visibility are template arguments, so each combination is its own function
// and fits a plain function pointer without captured state. The record is touched only after a
// successful read.
template <auto Member, FieldKind Kind, Shown Show>
std::optional<ConfigFailure> read_member(typename MemberOf<decltype(Member)>::Record& record, const ConfigValue& v) {
  using T = typename MemberOf<decltype(Member)>::Type;
  auto r = FieldIo<T>::read(v, Kind);
  if (!r.ok()) {
    // Drops the failure that `FieldIo` built, since its text already quotes the value, and builds
    // a new one from `v`. A signed 1234 given as `wal_key` yields "invalid type: found signed int
    // `<redacted>`, expected a string".
    if constexpr (Show == Shown::Secret) return wrong_kind_failure(v, field_expectation(Kind), /*redact=*/true);
    return std::move(r).error();
  }
  record.*Member = std::move(r).value();
  return std::nullopt;
}

template <auto Member>
Result<ConfigValue, ConfigFailure> write_member(const typename MemberOf<decltype(Member)>::Record& record,
                                                const ConfigSourceRef& src) {
  using T = typename MemberOf<decltype(Member)>::Type;
  return FieldIo<T>::write(record.*Member, src);
}

// `Kind` decides the expectation text; sections ignore it.
template <auto Member, FieldKind Kind = FieldKind::Text, Shown Show = Shown::Plain>
constexpr FieldSpec<typename MemberOf<decltype(Member)>::Record> field(std::string_view key) {
  using T = typename MemberOf<decltype(Member)>::Type;
  // Aggregate initialisation: the order must match the members of `FieldSpec` (key,
  // may_be_missing, read, write).
  return {key, kIsOptional<T>, &read_member<Member, Kind, Show>, &write_member<Member>};
}

// Fixes the kind to Text, so a list entry cannot combine secrecy with a kind that also has range
// failures, which `read_member` would report as a wrong kind.
template <auto Member>
constexpr FieldSpec<typename MemberOf<decltype(Member)>::Record> secret_field(std::string_view key) {
  return field<Member, FieldKind::Text, Shown::Secret>(key);
}

using K = FieldKind;
using B = BrainConfig;

// Declaration order: positions 0..42.
const FieldSpec<BrainConfig> kBrainFields[] = {
    field<&B::db_path, K::Path>("db_path"),
    field<&B::pool_size, K::U32>("pool_size"),
    field<&B::wal_path, K::Text>("wal_path"),
    field<&B::wal_max_bytes, K::U64>("wal_max_bytes"),
    field<&B::archive_path, K::Text>("archive_path"),
    field<&B::semantic_path, K::Text>("semantic_path"),
    field<&B::episodic_path, K::Path>("episodic_path"),
    field<&B::enable_encryption, K::Bool>("enable_encryption"),
    field<&B::encrypt_at_rest, K::Bool>("encrypt_at_rest"),
    field<&B::encryption_key_file, K::Text>("encryption_key_file"),
    secret_field<&B::archive_key>("archive_key"),
    field<&B::encrypt_all, K::Bool>("encrypt_all"),
    field<&B::edge_mode, K::Bool>("edge_mode"),
    field<&B::max_hot_buffer_size, K::Usize>("max_hot_buffer_size"),
    field<&B::idempotency_db_path, K::Text>("idempotency_db_path"),
    field<&B::idempotency_bloom_path, K::Text>("idempotency_bloom_path"),
    field<&B::recover_from_wal, K::Bool>("recover_from_wal"),
    field<&B::memory_limit, K::Usize>("memory_limit"),
    field<&B::queue_limit, K::Usize>("queue_limit"),
    field<&B::memory_ttl_days, K::I64>("memory_ttl_days"),
    field<&B::pii_strip_l0, K::Bool>("pii_strip_l0"),
    field<&B::pii_strip_l1, K::Bool>("pii_strip_l1"),
    field<&B::pii_strip_l2, K::Bool>("pii_strip_l2"),
    field<&B::wal_encrypt_at_rest, K::Bool>("wal_encrypt_at_rest"),
    secret_field<&B::wal_key>("wal_key"),
    secret_field<&B::semantic_key>("semantic_key"),
    secret_field<&B::archive_passphrase>("archive_passphrase"),
    field<&B::episodic_autogrow, K::Bool>("episodic_autogrow"),
    field<&B::episodic_mmap_size_bytes, K::Usize>("episodic_mmap_size_bytes"),
    field<&B::embedding_dim, K::Usize>("embedding_dim"),
    field<&B::simple_mode, K::Bool>("simple_mode"),
    field<&B::load_state, K::Bool>("load_state"),
    field<&B::auth_db_path, K::Text>("auth_db_path"),
    secret_field<&B::auth_db_key>("auth_db_key"),
    field<&B::emotion_model_path, K::Text>("emotion_model_path"),
    field<&B::salt_path, K::Path>("salt_path"),
    field<&B::scoring>("scoring"),
    field<&B::ann_dimensions, K::Usize>("ann_dimensions"),
    field<&B::consolidation_interval_secs, K::U64>("consolidation_interval_secs"),
    field<&B::log_level, K::Text>("log_level"),
    field<&B::metrics_endpoint, K::Text>("metrics_endpoint"),
    field<&B::backup>("backup"),
    field<&B::security>("security"),
};
// Catches an entry added or dropped without updating the count, which the position range in
// config/reader.hpp also relies on. It compares the list with a number, not with the struct, so a
// `BrainConfig` member without an entry goes unnoticed here.
static_assert(std::size(kBrainFields) == 43);

// The order is part of the input format: in array form, element 1 is `backup_dir` and element 2 is
// `interval_hours`. Moving an entry changes the meaning of existing arrays, while tables are
// unaffected.
const FieldSpec<BackupConfig> kBackupFields[] = {
    field<&BackupConfig::enabled, K::Bool>("enabled"),
    field<&BackupConfig::backup_dir, K::Text>("backup_dir"),
    field<&BackupConfig::interval_hours, K::U64>("interval_hours"),
    field<&BackupConfig::retention_count, K::Usize>("retention_count"),
    field<&BackupConfig::compress, K::Bool>("compress"),
};

// Integers are accepted here too, as `read_f32_value` converts them, so [1, 0, 0, 0] sets
// `semantic` to 1 and the rest to 0.
const FieldSpec<ScoringWeights> kScoringFields[] = {
    field<&ScoringWeights::semantic, K::F32>("semantic"),
    field<&ScoringWeights::recency, K::F32>("recency"),
    field<&ScoringWeights::emotion, K::F32>("emotion"),
    field<&ScoringWeights::importance, K::F32>("importance"),
};

// Array form needs all seven elements: six good ones end in "invalid length 6, expected struct
// SecurityConfig with 7 elements".
const FieldSpec<SecurityConfig> kSecurityFields[] = {
    field<&SecurityConfig::secret_key_file, K::Text>("secret_key_file"),
    field<&SecurityConfig::token_ttl_secs, K::U64>("token_ttl_secs"),
    field<&SecurityConfig::access_token_ttl_secs, K::U64>("access_token_ttl_secs"),
    field<&SecurityConfig::refresh_token_ttl_secs, K::U64>("refresh_token_ttl_secs"),
    field<&SecurityConfig::token_max_rps, K::U32>("token_max_rps"),
    field<&SecurityConfig::audit_logging, K::Bool>("audit_logging"),
    field<&SecurityConfig::audit_log_path, K::Text>("audit_log_path"),
};

}  // namespace

// The schema only views the list, which has static storage and so outlives any reference handed
// out. The local static is built once, on the first call, and C++ makes that thread-safe.
const RecordSchema<BrainConfig>& brain_config_schema() {
  static const RecordSchema<BrainConfig> s{"BrainConfig", kBrainFields};
  return s;
}
// The name shows up in messages: `backup = 5` in a TOML file gives "invalid type: found signed int
// `5`, expected struct BackupConfig".
const RecordSchema<BackupConfig>& backup_config_schema() {
  static const RecordSchema<BackupConfig> s{"BackupConfig", kBackupFields};
  return s;
}
const RecordSchema<ScoringWeights>& scoring_weights_schema() {
  static const RecordSchema<ScoringWeights> s{"ScoringWeights", kScoringFields};
  return s;
}
const RecordSchema<SecurityConfig>& security_config_schema() {
  static const RecordSchema<SecurityConfig> s{"SecurityConfig", kSecurityFields};
  return s;
}

Result<ConfigValue, ConfigFailure> serialize_config(const BrainConfig& config, const ConfigSourceRef& src) {
  return write_record(config, brain_config_schema(), src);
}

}  // namespace brain_core
