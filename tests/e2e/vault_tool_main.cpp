// Test helper for the end-to-end checks: makes a vault holding a few files,
// and reads a vault the way the program would, without a window.
//   vault_tool make HOME PASSCODE NAME CONTENT [NAME CONTENT ...]
//                                                a new vault with these files;
//                                                prints each container's name
//   vault_tool seal HOME PASSCODE CONTENT        a container no node lists;
//                                                prints its name
//   vault_tool names HOME PASSCODE               the index's names, a line each
//   vault_tool read HOME PASSCODE NAME           the stored file's content
// Exit status 3 when the passcode does not open the vault.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;
using namespace calcvault;

namespace {

std::string seal(VaultState& vault, const std::string& content) {
    const fs::path plain = vault.temp_dir / "plain";
    std::ofstream(plain, std::ios::binary) << content;
    const std::string enc = random_uuid() + ".enc";
    stream_encrypt(vault.dek_copy(), plain, vault.vault_dir / enc);
    fs::remove(plain);
    return enc;
}

// argv: NAME CONTENT pairs.
int make(VaultState& vault, const std::string& pin, int pairs, char** argv) {
    vault.create_vault_dir();
    vault.setup_secure_temp();
    vault.set_dek(vault.key_store().create(pin));
    for (int i = 0; i < pairs; ++i) {
        const std::string content = argv[2 * i + 1];
        const std::string enc = seal(vault, content);
        vault.add_node(
            file_node(random_uuid(), argv[2 * i], "", enc, human_readable_size(content.size()), ""));
        std::cout << enc << "\n";
    }
    vault.save_index();
    vault.remove_secure_temp();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string command = argv[1];
    VaultState vault{fs::path(argv[2])};
    const std::string pin = argv[3];
    try {
        if (command == "make" && argc >= 6 && argc % 2 == 0)
            return make(vault, pin, (argc - 4) / 2, argv + 4);
        auto dek = vault.key_store().unlock(pin);
        if (!dek) return 3;
        if (command == "seal" && argc == 5) {
            vault.setup_secure_temp();
            vault.set_dek(*dek);
            std::cout << seal(vault, argv[4]) << "\n";
            vault.remove_secure_temp();
            return 0;
        }
        const fs::path scratch = fs::temp_directory_path() / ("vault-tool-" + random_uuid());
        fs::create_directories(scratch);
        const VaultIndex index = load_index_file(vault.index_file, *dek);
        int status = 2;
        if (command == "names" && argc == 4) {
            for (const NodeView e : index) std::cout << e.name().value_or("") << "\n";
            status = 0;
        } else if (command == "read" && argc == 5) {
            for (const NodeView e : index) {
                if (e.name() != std::string_view(argv[4])) continue;
                const fs::path out = scratch / "out";
                stream_decrypt(*dek, vault.vault_dir / std::string(e.text(Field::enc_file).value_or("")),
                               out);
                std::ifstream f(out, std::ios::binary);
                std::cout << std::string(std::istreambuf_iterator<char>(f), {});
                status = 0;
            }
        }
        fs::remove_all(scratch);
        return status;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
