#include "config/reader.hpp"

#include <vector>

#include "config/schema.hpp"

namespace brain_core {

namespace {

template <class R>
std::optional<size_t> find_key(const RecordSchema<R>& schema, std::string_view key) {
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if (schema.fields[i].key == key) return i;
  }
  return std::nullopt;
}

// Table form: values in key byte order first, then missing keys in declaration order.
template <class R>
Result<R, ConfigFailure> read_table_form(const ConfigValue::Table& table, const RecordSchema<R>& schema) {
  R record{};
  std::vector<bool> read(schema.fields.size(), false);
  for (const auto& [key, value] : table) {  // std::map: ascending byte order
    std::optional<size_t> pos = find_key(schema, key);
    if (!pos) continue;  // unknown keys are skipped with their value, silently
    if (auto failure = schema.fields[*pos].read(record, value)) {
      failure->prefix(key, value.source);
      return fail(std::move(*failure));
    }
    read[*pos] = true;
  }
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if (!read[i] && !schema.fields[i].may_be_missing) return fail(missing_key_failure(schema.fields[i].key));
  }
  return record;
}

// Array form: element i is the key at position i; every key needs its element.
template <class R>
Result<R, ConfigFailure> read_array_form(const ConfigValue::Array& items, const RecordSchema<R>& schema) {
  R record{};
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if (i >= items.size()) {
      return fail(length_failure(items.size(), "struct " + std::string(schema.name) + " with " +
                                                   std::to_string(schema.fields.size()) + " elements"));
    }
    if (auto failure = schema.fields[i].read(record, items[i])) {
      failure->prefix(std::to_string(i), items[i].source);
      return fail(std::move(*failure));
    }
  }
  return record;  // elements after the last position are ignored
}

template <class R>
Result<R, ConfigFailure> read_record(const ConfigValue& v, const RecordSchema<R>& schema) {
  if (const auto* t = v.table()) return read_table_form(*t, schema);
  if (const auto* a = v.array()) return read_array_form(*a, schema);
  return fail(wrong_kind_failure(v, "struct " + std::string(schema.name)));
}

}  // namespace

std::optional<size_t> identify_config_key(std::string_view key) { return find_key(brain_config_schema(), key); }

Result<BrainConfig, ConfigFailure> read_brain_config(const ConfigValue& merged) {
  // The merged configuration is always a table; nothing else is a whole record.
  if (const auto* t = merged.table()) return read_table_form(*t, brain_config_schema());
  return fail(wrong_kind_failure(merged, "struct BrainConfig"));
}

Result<BackupConfig, ConfigFailure> read_backup_config(const ConfigValue& v) {
  return read_record(v, backup_config_schema());
}

Result<ScoringWeights, ConfigFailure> read_scoring_weights(const ConfigValue& v) {
  return read_record(v, scoring_weights_schema());
}

Result<SecurityConfig, ConfigFailure> read_security_config(const ConfigValue& v) {
  return read_record(v, security_config_schema());
}

}  // namespace brain_core
