// Persona snapshots in the state database (table `brain_state`).
//
// Each save appends one row holding the persona's six records as compact
// JSON texts, the Unix seconds of the save and a memory count; a load reads
// the newest row back. Rows saved within the same second are told apart by
// their row number, so a load always returns the last of them.
//
// Without a connection (no pool yet, or every connection busy past the wait)
// a save logs a warning and reports success, and a load logs a warning and
// returns nothing: the persona keeps running on the state it has.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "database/state_db.hpp"
#include "persona/persona_records.hpp"

namespace brain_core {

// One row as a load returns it: the six texts as stored; `notes` is always absent.
struct BrainStateRow {
  int64_t timestamp = 0;
  PersonaRecordTexts texts;
  std::optional<std::string> notes;
  int32_t memory_count = 0;
};

// Appends a row of the persona records' JSON texts (each record locked in
// turn, never two at once), stamped with the current Unix seconds.
DbStatus save_brain_state(const BrainStateDb& db, PersonaRecords& records, int32_t memory_count);

// Reads the newest row back into the records: each text that its record's
// reader accepts replaces that record whole; one that does not leaves its
// record as it was and the others are still loaded. Returns the row as
// stored, or nothing (no row, no connection) with every record untouched.
DbResult<std::optional<BrainStateRow>> load_brain_state(const BrainStateDb& db, PersonaRecords& records);

// The layer below, over the texts. Appends a row stamped with the current
// Unix seconds; `write_texts` is called once a connection is had.
DbStatus save_brain_state_texts(const BrainStateDb& db, const std::function<PersonaRecordTexts()>& write_texts,
                                int32_t memory_count);

// Reads the newest row and hands its texts to `apply` (which replaces each
// record whose text reads and keeps the others); returns the row. Nothing
// when the table is empty or no connection is to be had. A value of the
// wrong type (or a count beyond 32 bits) is an error and applies nothing.
DbResult<std::optional<BrainStateRow>> load_brain_state_texts(
    const BrainStateDb& db, const std::function<void(const PersonaRecordTexts&)>& apply);

}  // namespace brain_core
