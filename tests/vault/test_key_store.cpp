/*
 * Exercises a key store on real files in a temporary folder: a 16-byte salt file and a 60-byte
 * master key file that holds the vault's data key sealed under a key derived from the passcode.
 * create makes both and hands back the data key, unlock recovers it, and reseal seals the same key
 * under another passcode. The tests pin down which failures give an empty answer (wrong passcode,
 * damaged master key, lost salt) and which throw (unusable salt, failed write, second create).
 * Many compare file contents or folder listings afterwards to show what was left on disk.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_test_util.h"
#include "support/this_system.h"
#include "vault/key_store.h"

namespace calcvault {
namespace {

using testing::Bytes;
using testing::read_bytes;
using testing::write_bytes;

class KeyStoreTest : public ::testing::Test {
protected:
    // dir has to stay ahead of store: members are built in order of declaration, and store's paths
    // are taken from dir.
    testing::TempDir dir;
    KeyStore store{dir / "salt.bin", dir / "master.key"};

    static Bytes bytes(const SecureBytes& b) { return Bytes(b.begin(), b.end()); }
};

TEST_F(KeyStoreTest, CreateThenUnlockWithTheRightPasscodeOnly) {
    EXPECT_FALSE(store.has_master_key());
    const SecureBytes dek = store.create("1234");
    ASSERT_EQ(dek.size(), 32u);
    EXPECT_TRUE(store.has_master_key());
    EXPECT_EQ(std::filesystem::file_size(store.salt_file()), 16u);
    EXPECT_EQ(std::filesystem::file_size(store.master_key_file()), 60u);

    const auto right = store.unlock("1234");
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(bytes(*right), bytes(dek));
    EXPECT_FALSE(store.unlock("12345").has_value());
    EXPECT_FALSE(store.unlock("").has_value());
    // The exact listing also shows that no temporary file is left beside the two.
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"master.key", "salt.bin"}));
}

// "master.key" is nonce || AES-256-GCM(KEK, nonce, DEK) || tag with the KEK
// from PBKDF2-HMAC-SHA256(passcode, salt, 600,000): decode it by hand.
TEST_F(KeyStoreTest, MasterKeyLayout) {
    const SecureBytes dek = store.create("9876");
    const Bytes salt = read_bytes(store.salt_file());
    const Bytes mk = read_bytes(store.master_key_file());
    ASSERT_EQ(mk.size(), 60u);
    Bytes kek(32);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("9876", 4, salt.data(), 16, 600000, EVP_sha256(), 32, kek.data()), 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes plain(32);
    // The tag starts at 12 + 32 = 44 and runs to the end.
    Bytes tag(mk.begin() + 44, mk.end());
    int len = 0, fin = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kek.data(), mk.data()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, mk.data() + 12, 32), 1);
    // The tag has to be set before the final call, which checks it and returns 1 only on a match.
    // GCM pads nothing, so all 32 bytes come from the update and the final call adds none.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(plain, bytes(dek));
}

// With no master key, unlock answers without creating a salt; where a master key exists and the
// salt is gone, it does create one, as LostSaltMakesEveryPasscodeFail shows.
TEST_F(KeyStoreTest, UnlockWithoutMasterKeyIsFalseAndWritesNothing) {
    EXPECT_FALSE(store.unlock("1234").has_value());
    EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

// Every damaged or unreadable "master.key" is the answer "no", never an exception.
TEST_F(KeyStoreTest, DamagedMasterKeyIsRefused) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    const std::vector<Case> cases = {
        {"empty", [](Bytes& b) { b.clear(); }},
        {"one byte short", [](Bytes& b) { b.pop_back(); }},
        {"one byte long", [](Bytes& b) { b.push_back(0); }},
        {"twice as long", [](Bytes& b) { b.insert(b.end(), b.begin(), b.end()); }},
        {"nonce altered", [](Bytes& b) { b[0] ^= 1; }},
        {"sealed key altered", [](Bytes& b) { b[20] ^= 0x80; }},
        {"tag altered", [](Bytes& b) { b[59] ^= 1; }},
    };
    store.create("4321");
    const Bytes good = read_bytes(store.master_key_file());
    for (const auto& c : cases) {
        // Starts from the intact bytes each time, so damage does not add up from case to case.
        // Offsets 0, 20 and 59 fall in the nonce (0 to 11), the sealed key (12 to 43) and the tag
        // (44 to 59).
        Bytes b = good;
        c.damage(b);
        write_bytes(store.master_key_file(), b);
        std::optional<SecureBytes> got;
        EXPECT_NO_THROW(got = store.unlock("4321")) << c.name;
        EXPECT_FALSE(got.has_value()) << c.name;
    }
    // A read error: the name is taken by a folder.
    std::filesystem::remove(store.master_key_file());
    std::filesystem::create_directory(store.master_key_file());
    EXPECT_FALSE(store.unlock("4321").has_value());
}

TEST_F(KeyStoreTest, ResealKeepsSaltAndDekAndChangesThePasscode) {
    const SecureBytes dek = store.create("1111");
    const Bytes salt = read_bytes(store.salt_file());
    const Bytes before = read_bytes(store.master_key_file());
    store.reseal("2222", dek);
    EXPECT_EQ(read_bytes(store.salt_file()), salt);
    const Bytes after = read_bytes(store.master_key_file());
    EXPECT_EQ(after.size(), 60u);
    // The first 12 bytes are the nonce: resealing has to take a new one.
    EXPECT_NE(Bytes(after.begin(), after.begin() + 12), Bytes(before.begin(), before.begin() + 12));
    EXPECT_FALSE(store.unlock("1111").has_value());
    const auto got = store.unlock("2222");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(bytes(*got), bytes(dek));
    // A data key of 31 bytes is refused, and the file sealed under 2222 stays as it was.
    EXPECT_THROW(store.reseal("3333", Bytes(31)), std::runtime_error);
    EXPECT_EQ(read_bytes(store.master_key_file()), after);
}

TEST_F(KeyStoreTest, ExistingSaltIsReusedWhatever) {
    const Bytes salt = testing::pattern_bytes(16, 42);
    write_bytes(store.salt_file(), salt);
    EXPECT_EQ(store._get_or_create_salt(), salt);
    const SecureBytes dek = store.create("55");
    EXPECT_EQ(read_bytes(store.salt_file()), salt);
    EXPECT_TRUE(store.unlock("55").has_value());
}

TEST_F(KeyStoreTest, LostSaltMakesEveryPasscodeFail) {
    store.create("77");
    std::filesystem::remove(store.salt_file());
    // Unlocking here creates a fresh salt, so the right passcode now derives a different key and
    // the tag check fails. The second attempt finds that new salt and fails the same way: the lost
    // one cannot be recovered.
    EXPECT_FALSE(store.unlock("77").has_value());
    EXPECT_EQ(std::filesystem::file_size(store.salt_file()), 16u);
    EXPECT_FALSE(store.unlock("77").has_value());
}

TEST_F(KeyStoreTest, SaltThatCanBeNeitherReadNorCreatedThrows) {
    store.create("1");
    // Points at the existing master key, since without one unlock would answer no instead of
    // throwing over the salt.
    KeyStore no_folder(dir / "missing" / "salt.bin", store.master_key_file());
    EXPECT_THROW(no_folder.unlock("1"), std::runtime_error);
    KeyStore folder_salt(dir / "saltdir", store.master_key_file());
    std::filesystem::create_directory(dir / "saltdir");
    EXPECT_THROW(folder_salt.unlock("1"), std::runtime_error);
    EXPECT_THROW(folder_salt.create("1"), std::runtime_error);
}

// A write that fails part-way (here: the file size limit, which binds root
// too) leaves the previous "master.key" whole and nothing beside it.
TEST_F(KeyStoreTest, FailedWriteKeepsPreviousMasterKey) {
    if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFileSizeLimit;
    const SecureBytes dek = store.create("1234");
    const Bytes before = read_bytes(store.master_key_file());
    {
        // Ten bytes is below the 60 of a master key, so the write cannot finish. The inner block
        // confines the limit to the two calls.
        testing::FileSizeLimit limit(10);
        ASSERT_TRUE(limit.active());
        EXPECT_THROW(store.reseal("9999", dek), std::runtime_error);
        EXPECT_THROW(store.create("9999"), std::runtime_error);
    }
    EXPECT_EQ(read_bytes(store.master_key_file()), before);
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"master.key", "salt.bin"}));
    EXPECT_TRUE(store.unlock("1234").has_value());
}

// The name taken by a folder: the rename fails, the folder stays.
TEST_F(KeyStoreTest, ANameTakenByAFolderStays) {
    store.create("1234");
    // Shares the good salt, so only the master key's name stands in the way.
    KeyStore blocked(store.salt_file(), dir / "blocked");
    std::filesystem::create_directory(dir / "blocked");
    EXPECT_THROW(blocked.create("1"), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked"));
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"blocked", "master.key", "salt.bin"}));
}

// A vault is created once: where "master.key" exists, creating refuses and
// writes nothing, so the key store that sealed the vault's files stays.
TEST_F(KeyStoreTest, CreateRefusesAnExistingMasterKey) {
    const SecureBytes dek = store.create("1234");
    const Bytes salt = read_bytes(store.salt_file());
    const Bytes master = read_bytes(store.master_key_file());
    EXPECT_THROW(store.create("1234"), VaultExists);
    EXPECT_THROW(store.create("5678"), VaultExists);
    EXPECT_EQ(read_bytes(store.master_key_file()), master);
    EXPECT_EQ(read_bytes(store.salt_file()), salt);
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"master.key", "salt.bin"}));
    const auto got = store.unlock("1234");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(bytes(*got), bytes(dek));

    // Any file under the name counts, also a link to nowhere.
    KeyStore linked(store.salt_file(), dir / "linked.key");
    std::error_code ec;
    // The link's target does not exist, so a check that follows links would see a free name; the
    // last line shows that nothing was written through it.
    std::filesystem::create_symlink(dir / "nowhere", dir / "linked.key", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    EXPECT_THROW(linked.create("1"), VaultExists);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// A salt is 16 bytes: "salt.bin" of any other size is damage. Unlocking and
// creating then throw (as for an unreadable salt) and leave the file as it is.
TEST_F(KeyStoreTest, SaltOfAnyOtherSizeIsDamage) {
    const std::vector<std::size_t> sizes = {0, 15, 17, 32, 1 << 20};
    store.create("1234");
    for (std::size_t size : sizes) {
        const Bytes damaged = testing::pattern_bytes(size, size);
        write_bytes(store.salt_file(), damaged);
        EXPECT_THROW(store.unlock("1234"), std::runtime_error) << size;
        // A name of its own, such as new-15.key, keeps the existing master key from being the
        // reason for the refusal, which leaves the salt.
        KeyStore fresh(store.salt_file(), dir / ("new-" + std::to_string(size) + ".key"));
        EXPECT_THROW(fresh.create("1234"), std::runtime_error) << size;
        EXPECT_FALSE(fresh.has_master_key()) << size;
        EXPECT_EQ(read_bytes(store.salt_file()), damaged) << size;
    }
    // None of the five new-N.key files may appear.
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"master.key", "salt.bin"}));
}

}  // namespace
}  // namespace calcvault
