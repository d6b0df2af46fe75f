// Tests of data keys, the installation salt file, the passphrase chains and
// sealed payloads.
#include "security/key_derivation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/file_io.hpp"
#include "core/text/text_codec.hpp"
#include "file_test_support.hpp"
#include "test_support.hpp"

using namespace brain_core;
namespace fs = std::filesystem;

namespace {

// The bytes 0, 1, 2 and so on make a salt that is the same in every run, so derived keys can be
// compared with fixed values.
InstallationSalt counting_salt() {
  InstallationSalt s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

// Files in `dir` whose name starts with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  // Folders count as entries too, and an empty prefix matches everything, which is how the tests
  // below count the whole contents of a directory.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  // A directory iterator gives no fixed order, so sorting keeps the result stable.
  std::sort(out.begin(), out.end());
  return out;
}

// The lambda holds its own copy of the text, so the loader stays usable after the argument is
// gone.
SecretLoader secret_of(std::string s) {
  return [s] { return Result<Bytes, BrainError>(to_bytes(s)); };
}
// This loader fails the way a missing secret does. The passphrase chains are expected to take that
// as "no passphrase" and not pass the error on.
SecretLoader no_secret() {
  return [] {
    return Result<Bytes, BrainError>(fail(BrainError::security_error("BRAIN_SECRET_KEY must be at least 32 bytes")));
  };
}

}  // namespace

// Sealed data opens only with the key that sealed it, so these outputs must not change: another
// cost, length or variant would lock out whatever was written before.
TEST(KeyDerivation, Argon2idWithTheFixedParameters) {
  // Reference values from libargon2's generic entry point with every
  // parameter spelled out: Argon2id, version 0x13, t=2, m=19456 KiB, p=1, 32 bytes.
  EXPECT_EQ(hex_encode(derive_data_key("correct horse battery staple", counting_salt()).bytes()),
            "818259b6310026a8e0dbac5d2e6927abcfdb07b32258fac4f61b18b80f929085");
  // An empty passphrase is derived like any other and is not an error. This matters because the
  // chains treat an empty text as present.
  EXPECT_EQ(hex_encode(derive_data_key("", counting_salt()).bytes()),
            "31548c3f7ac123313b17ce8558728d7a646713a864818d8ed9bb99771b7b1a4c");
}

// The salt is shared between users, so the name joined on behind the colon is what makes their
// keys differ.
TEST(KeyDerivation, PerUserKeyIsTheKeyOfPassphraseColonUser) {
  InstallationSalt salt = counting_salt();
  EXPECT_EQ(derive_user_archive_key("P", "alice", salt), derive_data_key("P:alice", salt));
  EXPECT_NE(derive_user_archive_key("P", "alice", salt), derive_user_archive_key("P", "bob", salt));
}

// ---- sealing ----

class Sealing : public testing::Test {
 protected:
  // Both keys use one salt and differ only in the passphrase. Each test gets a fresh fixture, so
  // both derivations run again every time.
  DataKey key_ = derive_data_key("seal test", counting_salt());
  DataKey other_ = derive_data_key("another passphrase", counting_salt());
};

// The 28 extra bytes are a 12-byte nonce in front and a 16-byte tag behind. The ciphertext is as
// long as the plaintext, so even an empty payload seals to 28 bytes.
TEST_F(Sealing, RoundTripsAndIsTwentyEightBytesLonger) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7);
    auto sealed = seal_payload(key_, plain, kWalSealTexts);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(sealed->size(), n + kSealOverhead);
    auto opened = open_sealed_payload(key_, *sealed, kWalSealTexts);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce every time: the same plaintext seals differently.
  auto a = seal_payload(key_, to_bytes("same"), kWalSealTexts);
  auto b = seal_payload(key_, to_bytes("same"), kWalSealTexts);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

// The plaintext has 34 bytes, so the sealed form has 62: the nonce at 0 to 11, the ciphertext at
// 12 to 45 and the tag at 46 to 61. The chosen offsets 0, 11, 12, 45, 46 and 61 are the first and
// last byte of each part.
TEST_F(Sealing, WrongKeyOrAnyDamagedByteFailsWithTheStoresText) {
  Bytes plain = to_bytes("a private memory about the weekend");
  auto sealed = seal_payload(key_, plain, kArchiveSealTexts);
  ASSERT_TRUE(sealed.ok());
  const Bytes& s = *sealed;

  struct Case {
    const char* name;
    Bytes payload;
    const DataKey* key;
  };
  std::vector<Case> cases{{"wrong key", s, &other_}};
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, s.size() - 17, s.size() - 16, s.size() - 1}) {
    Bytes damaged = s;
    // One flipped bit is the smallest possible damage, and it must be enough to fail.
    damaged[at] ^= 0x01;
    cases.push_back({at < 12 ? "nonce" : at < s.size() - 16 ? "ciphertext" : "tag", damaged, &key_});
  }
  // Cutting or adding a byte moves the last 16 bytes, so the opener takes the wrong bytes for the
  // tag.
  cases.push_back({"truncated tag", Bytes(s.begin(), s.end() - 1), &key_});
  Bytes longer = s;
  longer.push_back(0);
  cases.push_back({"extra byte", longer, &key_});

  // Whatever the cause, a store reports the same text, so a wrong key cannot be told from damage.
  // The set of texts passed in selects the wording.
  for (const SealTexts* texts : {&kWalSealTexts, &kArchiveSealTexts, &kSemanticSealTexts}) {
    for (const auto& c : cases) {
      auto r = open_sealed_payload(*c.key, c.payload, *texts);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), texts->auth_failed) << c.name;
    }
  }
}

// Below 12 bytes there is no whole nonce, and the short text is given. From 12 to 27 bytes a nonce
// fits but a tag does not, and that already counts as failed authentication. At 28 bytes the shape
// is complete, but the filler bytes do not verify. The archive and semantic stores share the short
// text and differ only in the other one.
TEST_F(Sealing, ShortPayloadsGiveTheShortOrTheAuthenticationText) {
  struct Case {
    size_t size;
    std::string wal, archive, semantic;
  } cases[] = {
      {0, "wal payload too short", "invalid encrypted payload", "invalid encrypted payload"},
      {11, "wal payload too short", "invalid encrypted payload", "invalid encrypted payload"},
      {12, "wal decrypt failed", "decryption failed", "semantic decrypt failed"},
      {20, "wal decrypt failed", "decryption failed", "semantic decrypt failed"},
      {27, "wal decrypt failed", "decryption failed", "semantic decrypt failed"},
      {28, "wal decrypt failed", "decryption failed", "semantic decrypt failed"},
  };
  for (const auto& c : cases) {
    Bytes payload(c.size, 0x5A);
    EXPECT_EQ(open_sealed_payload(key_, payload, kWalSealTexts).error(), c.wal) << c.size;
    EXPECT_EQ(open_sealed_payload(key_, payload, kArchiveSealTexts).error(), c.archive) << c.size;
    EXPECT_EQ(open_sealed_payload(key_, payload, kSemanticSealTexts).error(), c.semantic) << c.size;
  }
}

// ---- salt file ----

TEST(InstallationSaltFile, MissingIsCreatedAndThenReused) {
  TempDir dir;
  fs::path path = dir.path() / "velmorinth.salt";
  auto first = load_installation_salt(path);
  ASSERT_TRUE(first.ok()) << first.error();
  Bytes on_disk = file_bytes(path);
  ASSERT_EQ(on_disk.size(), 16u);
  EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), first->begin()));
  auto second = load_installation_salt(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // No temporary is left beside it.
  EXPECT_EQ(files_starting(dir.path(), "").size(), 1u);
}

TEST(InstallationSaltFile, PresentSixteenBytesAreUsedAsTheyAre) {
  TempDir dir;
  fs::path path = dir.path() / "velmorinth.salt";
  InstallationSalt known = counting_salt();
  write_bytes(path, Bytes(known.begin(), known.end()));
  auto salt = load_installation_salt(path);
  ASSERT_TRUE(salt.ok());
  EXPECT_EQ(*salt, known);
}

// The lengths are an empty file and one byte to either side of the required 16.
TEST(InstallationSaltFile, WrongLengthIsMovedAsideAndReplaced) {
  for (size_t len : {size_t{0}, size_t{15}, size_t{17}}) {
    TempDir dir;
    fs::path path = dir.path() / "velmorinth.salt";
    Bytes old(len, 0xA5);
    write_bytes(path, old);
    // The clock's value goes into the name of the file set aside, so fixing it makes that name
    // predictable.
    ManualClock clock(1'700'000'000'123'456);
    auto salt = load_installation_salt(path, clock);
    ASSERT_TRUE(salt.ok()) << salt.error();
    Bytes fresh = file_bytes(path);
    ASSERT_EQ(fresh.size(), 16u) << len;
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), salt->begin()));
    fs::path aside = dir.path() / "velmorinth.salt.bad-1700000000123456";
    ASSERT_TRUE(fs::exists(aside)) << len;
    EXPECT_EQ(file_bytes(aside), old) << "the old bytes are kept";

    // A second bad salt at the same instant keeps the first one too.
    write_bytes(path, Bytes(3, 0x11));
    ASSERT_TRUE(load_installation_salt(path, clock).ok());
    EXPECT_EQ(file_bytes(aside), old);
    // The name is already taken at this instant, so "-1" is added; a plain rename could replace
    // the bytes kept earlier.
    EXPECT_EQ(file_bytes(dir.path() / "velmorinth.salt.bad-1700000000123456-1"), Bytes(3, 0x11));
  }
}

// A file that cannot be read is handled differently from one of the wrong length. It may still
// hold the right salt, so the load fails and puts nothing in its place.
TEST(InstallationSaltFile, UnreadableFailsAndLeavesTheFileAlone) {
  TempDir dir;
  // A folder in place of the file cannot be read, even by root.
  fs::path path = dir.path() / "velmorinth.salt";
  fs::create_directory(path);
  write_bytes(path / "inside", Bytes(4, 1));
  auto salt = load_installation_salt(path);
  ASSERT_FALSE(salt.ok());
  // Only the prefix is compared, because the rest of the message depends on the system.
  EXPECT_EQ(salt.error().rfind("read installation salt: ", 0), 0u) << salt.error();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(file_bytes(path / "inside"), Bytes(4, 1));
  EXPECT_EQ(files_starting(dir.path(), "").size(), 1u) << "nothing moved aside, nothing created";
}

// The parent folder is missing, so the write fails, and so must the load. A salt that exists only
// in memory would be lost with the process, and nothing sealed under it could be opened again.
TEST(InstallationSaltFile, ANewSaltThatCannotBeWrittenIsNotUsed) {
  TempDir dir;
  fs::path path = dir.path() / "no-such-folder" / "velmorinth.salt";
  auto salt = load_installation_salt(path);
  ASSERT_FALSE(salt.ok());
  EXPECT_EQ(salt.error().rfind("write installation salt: ", 0), 0u) << salt.error();
  EXPECT_FALSE(fs::exists(path));
}

// ---- passphrase chains ----

TEST(KeyChains, ThePassphraseEachStoreGets) {
  using Opt = std::optional<std::string>;
  const Opt none;
  // Forty characters, which is above the 32-byte minimum named in the loader's error.
  const std::string secret(40, 's');
  // Each row sets the switches and keys, then gives the passphrase for the three stores. A store's
  // own key comes first, then the archive settings, then the secret. The wal chain needs one of
  // the two switches even for its own key, while semantic_key works without any. The archive
  // settings serve the archive with encrypt_at_rest off, but the secret does not.
  struct Case {
    const char* name;
    bool encrypt_at_rest, wal_encrypt_at_rest;
    Opt wal_key, semantic_key, archive_passphrase, archive_key;
    bool secret_available;
    Opt wal, semantic, archive;  // what each chain yields
  } cases[] = {
      {"nothing configured", false, false, none, none, none, none, true, none, none, none},
      {"encrypt_at_rest, archive_passphrase only", true, false, none, none, "ap", none, true, "ap", "ap", "ap"},
      {"wal_key without any switch", false, false, "wk", none, none, none, true, none, none, none},
      {"wal switch alone picks archive_key", false, true, none, none, none, "ak", true, "ak", none, "ak"},
      {"semantic_key without encrypt_at_rest", false, false, none, "sk", none, none, true, none, "sk", none},
      {"own keys win", true, false, "wk", "sk", "ap", "ak", true, "wk", "sk", "ap"},
      {"an empty text is present", true, false, "", none, none, "ak", true, "", "ak", "ak"},
      {"encrypt_at_rest falls through to the secret", true, false, none, none, none, none, true, secret, secret,
       secret},
      {"encrypt_at_rest without any secret", true, false, none, none, none, none, false, none, none, none},
      {"archive takes the secret only under encrypt_at_rest", false, true, none, none, none, none, true, secret, none,
       none},
  };
  for (const auto& c : cases) {
    // A new config for each row keeps settings from leaking into the next one.
    BrainConfig config;
    config.encrypt_at_rest = c.encrypt_at_rest;
    config.wal_encrypt_at_rest = c.wal_encrypt_at_rest;
    config.wal_key = c.wal_key;
    config.semantic_key = c.semantic_key;
    config.archive_passphrase = c.archive_passphrase;
    config.archive_key = c.archive_key;
    SecretLoader load = c.secret_available ? secret_of(secret) : no_secret();
    EXPECT_EQ(wal_passphrase(config, load), c.wal) << c.name;
    EXPECT_EQ(semantic_passphrase(config, load), c.semantic) << c.name;
    EXPECT_EQ(archive_master_passphrase(config, load), c.archive) << c.name;
  }
}

// 0xFF is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD, so a 33-byte secret becomes a
// 35-byte passphrase. The key is derived from that text, so this replacement must stay as it is.
TEST(KeyChains, TheSecretBecomesTextByLossyDecoding) {
  BrainConfig c;
  c.encrypt_at_rest = true;
  std::string raw = std::string(32, 'k') + "\xFF";
  EXPECT_EQ(wal_passphrase(c, secret_of(raw)), std::string(32, 'k') + "\xEF\xBF\xBD");
}

TEST(KeyChains, StoreKeysUseTheSaltFileAndNeedNoSaltWithoutAPassphrase) {
  TempDir dir;
  BrainConfig c;
  c.salt_path = dir.path() / "velmorinth.salt";

  // The result has two layers: an error means the key could not be made, while success without a
  // value means the store is written plain.
  auto none = derive_wal_key(c, no_secret());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  c.encrypt_at_rest = true;
  none = derive_semantic_key(c, no_secret());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "encryption asked for, nothing to derive from: plain, no error";
  // Neither call had a passphrase, so the salt was not needed and no file may have been created.
  EXPECT_FALSE(fs::exists(c.salt_path));

  c.archive_passphrase = "ap";
  auto wal = derive_wal_key(c, no_secret());
  ASSERT_TRUE(wal.ok()) << wal.error();
  ASSERT_TRUE(wal->has_value());
  // The derivation above created the salt file, and loading it here reads the same bytes back for
  // the comparison.
  auto salt = load_installation_salt(c.salt_path);
  ASSERT_TRUE(salt.ok());
  EXPECT_EQ(**wal, derive_data_key("ap", *salt));
  auto semantic = derive_semantic_key(c, no_secret());
  ASSERT_TRUE(semantic.ok());
  EXPECT_EQ(**semantic, **wal) << "same passphrase, same salt file, same key";

  // A salt that cannot be read fails the store's key instead of inventing one.
  TempDir other;
  // The path is now a folder, which cannot be read as a file. The archive passphrase is still set,
  // so the salt is needed and its error comes through.
  c.salt_path = other.path();
  auto broken = derive_wal_key(c, no_secret());
  ASSERT_FALSE(broken.ok());
}
