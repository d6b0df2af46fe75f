// Tests of the signing secret loader, with an explicit configuration and
// environment value (never the process environment).
#include <gtest/gtest.h>

#include "core/file_io.hpp"
#include "security/secret.hpp"
#include "test_support.hpp"

using namespace brain_core;

namespace {

// SetUp names the key file but does not create it, so a test that never calls write_file runs with
// the file missing.
class SecretKey : public testing::Test {
 protected:
  void SetUp() override { config_.security.secret_key_file = (dir_.path() / "secret.key").string(); }
  void write_file(const std::string& content) {
    ASSERT_TRUE(write_file_atomic(config_.security.secret_key_file, as_bytes(content)).ok());
  }
  // std::nullopt stands for an unset variable; an empty string counts as set.
  Result<Bytes, BrainError> load(const std::optional<std::string>& env) { return load_secret_key_with(config_, env); }

  TempDir dir_;
  BrainConfig config_;
};

constexpr const char* kShort = "BRAIN_SECRET_KEY must be at least 32 bytes";

}  // namespace

TEST_F(SecretKey, EnvironmentValueIsUsedAsItsBytes) {
  std::string sixteen_two_byte_chars;  // the length counts bytes: 32
  for (int i = 0; i < 16; ++i) sixteen_two_byte_chars += "\xC3\xA9";
  // 32 bytes is the shortest accepted length and 31 the longest refused. The empty value must fail
  // with the length message, not the missing-file one, which shows that it does not fall through
  // to the file.
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {
      {std::string(32, 'a'), true},
      {std::string(31, 'a'), false},
      {"", false},
      {sixteen_two_byte_chars, true},
  };
  for (const auto& c : cases) {
    auto r = load(c.value);
    ASSERT_EQ(r.ok(), c.accepted) << c.value.size();
    if (r.ok()) {
      EXPECT_EQ(*r, to_bytes(c.value));
    } else {
      EXPECT_EQ(r.error().kind(), BrainError::Kind::SecurityError);
      EXPECT_EQ(r.error().message(), kShort);
    }
  }
}

TEST_F(SecretKey, ASetVariableIsNeverReplacedByTheFile) {
  write_file(std::string(40, 'f'));
  // The 40-byte file would pass on its own, so the error can only come from the 5-byte variable.
  auto r = load(std::string(5, 'e'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kShort);
}

TEST_F(SecretKey, FileBytesAreTakenRawWhenTheVariableIsUnsetOrNotUnicode) {
  const std::string content = std::string(32, 'x') + "\n";
  write_file(content);
  // The byte 0xFF never occurs in UTF-8, so the second value is treated as unset although its 41
  // bytes are long enough.
  for (const auto& env : {std::optional<std::string>(), std::optional<std::string>(std::string(40, 'e') + "\xFF")}) {
    auto r = load(env);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->size(), 33u) << "the line feed is part of the secret";
    EXPECT_EQ(*r, to_bytes(content));
  }
  // The minimum holds for the file too, with the same message, although that text names the
  // variable.
  write_file(std::string(31, 'x'));
  auto r = load(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kShort);
}

TEST_F(SecretKey, AnUnreadableFileNamesItsPath) {
  // No file was written, so with the variable unset neither source can supply a key.
  auto r = load(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "security error: secret key not set and secret file missing: " + config_.security.secret_key_file);
}
