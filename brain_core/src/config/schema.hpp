// The shape of the configuration records as the configuration sees it: for
// `BrainConfig` and each of its sections, the key names in declaration order,
// which keys may be left out of a table, how each key's value is read (by its
// field kind) and how it is written back as a configuration value.
//
// One descriptor list per record drives both directions, so the reader
// (config/reader.hpp) and the defaults layer (`serialize_config`) can never
// disagree about a key's name, position or kind.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "config/config.hpp"
#include "config/value.hpp"
#include "core/result.hpp"

namespace brain_core {

template <class R>
struct FieldSpec {
  std::string_view key;
  // Only the optional kinds may be missing from a table; an unread one is absent.
  bool may_be_missing;
  // Reads `v` into the record's field by the field's kind; a failure has an
  // empty key path and no layer. An optional field takes the empty value as absent.
  std::optional<ConfigFailure> (*read)(R& record, const ConfigValue& v);
  // Writes the field as a configuration value from layer `src`.
  Result<ConfigValue, ConfigFailure> (*write)(const R& record, const ConfigSourceRef& src);
};

template <class R>
struct RecordSchema {
  std::string_view name;  // "BackupConfig": gives "struct BackupConfig" in expectation texts
  std::span<const FieldSpec<R>> fields;
};

const RecordSchema<BrainConfig>& brain_config_schema();
const RecordSchema<BackupConfig>& backup_config_schema();
const RecordSchema<ScoringWeights>& scoring_weights_schema();
const RecordSchema<SecurityConfig>& security_config_schema();

// Writes a record as a table holding all 43 keys (sections as nested tables
// holding all their keys, an absent optional key as the empty value), every
// value from layer `src`. A path that is not valid UTF-8 fails with "path
// contains invalid UTF-8 characters", naming `src`.
Result<ConfigValue, ConfigFailure> serialize_config(const BrainConfig& config, const ConfigSourceRef& src);

}  // namespace brain_core
