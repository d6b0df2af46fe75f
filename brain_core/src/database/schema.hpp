// The tables of the state database brain_state.db (described in schema.cpp).
#pragma once

#include <cstdint>

#include "core/sqlite.hpp"

namespace brain_core {

// Creates what is missing of the schema and its version row; `now_secs`
// stamps the version row the first time. The memory index, `idempotency`,
// `audit_log` and its triggers are created when they can be (a failure there
// is passed over); a failure of `brain_state`, `checkpoints`,
// `schema_version` or the version row is returned.
SqliteStatus create_state_schema(const SqliteDb& db, int64_t now_secs);

}  // namespace brain_core
