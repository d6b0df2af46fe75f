// BrainError: display texts, debug forms and causes.
#include <gtest/gtest.h>

#include "core/error.hpp"

using namespace brain_core;

// The text is the variant's prefix plus its message as given: an empty message still leaves the
// colon and space, and a newline goes through unescaped. For wrapped errors only their text is
// added, so the code 5 does not appear.
TEST(BrainError, DisplayTextsOfEveryVariant) {
  // Parsed from upper-case hex, while the texts below expect the same id in lower case.
  auto id = *MemoryId::parse("550E8400-E29B-41D4-A716-446655440000");
  struct Case {
    BrainError err;
    const char* display;
  } cases[] = {
      {BrainError::store_failed("disk full"), "store failed: disk full"},
      {BrainError::store_failed(""), "store failed: "},
      {BrainError::retrieve_failed("x"), "retrieve failed: x"},
      {BrainError::wal_error(IoError{5, "Input/output error"}), "write-ahead log error: Input/output error"},
      {BrainError::archive_error("bad frame"), "archive error: bad frame"},
      {BrainError::security_error("no key"), "security error: no key"},
      {BrainError::config_error("pool_size must be > 0"), "config error: pool_size must be > 0"},
      {BrainError::embedding_dim_mismatch(768, 384), "embedding dimension mismatch: expected 768, got 384"},
      {BrainError::duplicate_memory(id), "duplicate memory: 550e8400-e29b-41d4-a716-446655440000"},
      {BrainError::memory_limit_exceeded(), "memory limit exceeded"},
      {BrainError::not_found(id), "not found: 550e8400-e29b-41d4-a716-446655440000"},
      {BrainError::db_error(SqliteError{5, 5, "database is locked"}), "database error: database is locked"},
      {BrainError::config_error("line one\nline two"), "config error: line one\nline two"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.display);
}

TEST(BrainError, DebugForms) {
  EXPECT_EQ(BrainError::config_error("pool_size must be > 0").debug(), "ConfigError(\"pool_size must be > 0\")");
  EXPECT_EQ(BrainError::config_error("a\"b\\c\td\re\nf").debug(), "ConfigError(\"a\\\"b\\\\c\\td\\re\\nf\")");
  EXPECT_EQ(BrainError::security_error(std::string("x\0y\x01", 4)).debug(), "SecurityError(\"x\\0y\\u{1}\")");
  EXPECT_EQ(BrainError::embedding_dim_mismatch(768, 384).debug(), "EmbeddingDimMismatch { expected: 768, got: 384 }");
  EXPECT_EQ(BrainError::memory_limit_exceeded().debug(), "MemoryLimitExceeded");
  auto id = *MemoryId::parse("550e8400-e29b-41d4-a716-446655440000");
  EXPECT_EQ(BrainError::not_found(id).debug(), "NotFound(550e8400-e29b-41d4-a716-446655440000)");
}

// A cause holds the wrapped error's own text, without the prefix that display() puts before it.
TEST(BrainError, OnlyWrappingVariantsHaveACause) {
  auto wal = BrainError::wal_error(IoError{28, "No space left on device"});
  ASSERT_TRUE(wal.source().has_value());
  EXPECT_EQ(wal.source()->display, "No space left on device");
  auto db = BrainError::db_error(SqliteError{1, 1, "no such table: x"});
  ASSERT_TRUE(db.source().has_value());
  EXPECT_EQ(db.source()->display, "no such table: x");
  EXPECT_FALSE(BrainError::config_error("x").source().has_value());
  EXPECT_FALSE(BrainError::security_error("x").source().has_value());
  EXPECT_FALSE(BrainError::memory_limit_exceeded().source().has_value());
}

TEST(BrainError, DebugFormEscapesEveryControlCharacter) {
  // The literals are split because a C++ hex escape takes every hex digit that follows: \x01b
  // would be one escape. Bytes c2 85 are the control character U+0085 in UTF-8, escaped as one
  // code point; c3 a9 is a printable letter and stays as it is.
  EXPECT_EQ(BrainError::config_error("a\x01" "b\x7f" "c\xc2\x85" "d\xc3\xa9").debug(),
            "ConfigError(\"a\\u{1}b\\u{7f}c\\u{85}d\xc3\xa9\")");
}
