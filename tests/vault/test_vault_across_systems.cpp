// A vault made on one system opens on the other. The vault kept in
// tests/data/vault-made-on-linux was made by this program on Linux (the
// writing mode below); the Windows build's tests read it under Wine, and the
// Linux build reads what the Windows build writes (see `make windows-test`).
//
// CALCVAULT_WRITE_VAULT=<home>: write the vault below <home> and stop there.
// CALCVAULT_READ_VAULT=<home>: read the vault below <home> (made elsewhere).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

constexpr char kPasscode[] = "2468";

struct StoredFile {
    std::string name;
    bool in_folder;  // in the folder "תמונות", else at the top
    std::size_t size;
    std::uint64_t seed;
};

// Names Windows takes as they are and names it refuses, and sizes around a
// sealed chunk's (64 KiB) and of none at all.
const std::vector<StoredFile>& stored_files() {
    static const std::vector<StoredFile> files = {
        {"\xD7\x93\xD7\x95\xD7\x97 \xD7\xA9\xD7\xA0\xD7\xAA\xD7\x99.pdf", false, 200000,
         1},  // "דוח שנתי.pdf"
        {"\xF0\x9F\x98\x80 smile.png", true, 65536, 2},
        {"empty.txt", true, 0, 3},
        {"CON.txt", false, 17, 4},
        {"a:b", false, 1, 5},
        {"notes.", true, 65537, 6},
        {"caf\xE9.txt", false, 33, 7},  // Latin-1 bytes, not UTF-8
    };
    return files;
}

const char kFolderName[] = "\xD7\xAA\xD7\x9E\xD7\x95\xD7\xA0\xD7\x95\xD7\xAA";  // "תמונות"

void write_vault(const fs::path& home) {
    VaultState state(home);
    state.create_vault_dir();
    SecureBytes dek = state.key_store().create(kPasscode);
    state.set_dek(dek);
    const std::string folder = state.add_folder(kFolderName, "root");
    for (const StoredFile& f : stored_files()) {
        const std::string container = random_uuid() + ".enc";
        const Bytes plain = testing::pattern_bytes(f.size, f.seed);
        seal_from_memory(dek, plain, state.vault_dir / container);
        state.add_node(file_node(random_uuid(), f.name, f.in_folder ? folder : "root", container,
                                 std::to_string(f.size), std::nullopt));
    }
    state.save_index();
}

void read_vault(const fs::path& home) {
    VaultState state(home);
    const std::optional<SecureBytes> dek = state.key_store().unlock(kPasscode);
    ASSERT_TRUE(dek.has_value()) << "the passcode does not open the vault below " << home;
    EXPECT_FALSE(state.key_store().unlock("1357").has_value());
    state.set_dek(*dek);
    state.load_index();
    std::optional<std::string> folder;
    for (const Node& n : state.nodes())
        if (n.is_folder() && n.name == kFolderName) folder = n.id;
    ASSERT_TRUE(folder.has_value());
    testing::TempDir out;
    for (const StoredFile& f : stored_files()) {
        std::optional<Node> node;
        for (const Node& n : state.nodes())
            if (n.is_file() && n.name == f.name) node = n;
        ASSERT_TRUE(node.has_value()) << f.name;
        EXPECT_EQ(*node->parent, f.in_folder ? *folder : "root") << f.name;
        EXPECT_EQ(*node->size, std::to_string(f.size)) << f.name;
        const fs::path plain = out / (std::to_string(f.seed) + ".out");
        stream_decrypt(*dek, state.vault_dir / *node->enc_file, plain);
        EXPECT_EQ(testing::read_bytes(plain), testing::pattern_bytes(f.size, f.seed)) << f.name;
    }
    EXPECT_EQ(state.node_count(), stored_files().size() + 1);
}

TEST(VaultAcrossSystems, TheVaultMadeOnLinuxOpens) {
    testing::TempDir home;
    fs::copy(fs::path(CALCVAULT_TEST_DATA) / "vault-made-on-linux", home.path() / ".calc_vault_data",
             fs::copy_options::recursive);
    read_vault(home.path());
}

TEST(VaultAcrossSystems, AVaultMadeHereOpensAgain) {
    testing::TempDir home;
    write_vault(home.path());
    read_vault(home.path());
}

TEST(VaultAcrossSystems, WriteOrReadAVaultForTheOtherSystem) {
    if (const char* dir = std::getenv("CALCVAULT_WRITE_VAULT")) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_vault(dir);
    } else if (const char* from = std::getenv("CALCVAULT_READ_VAULT")) {
        read_vault(from);
    } else {
        GTEST_SKIP() << "neither CALCVAULT_WRITE_VAULT nor CALCVAULT_READ_VAULT is set";
    }
}

}  // namespace
}  // namespace calcvault
