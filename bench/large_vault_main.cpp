// Makes a large vault for the timing of the real program: NODES nodes (the
// first FOLDERS of them folders: ten at the top, the rest inside those, two
// of which hold a tenth of the files each), opened by PASSCODE. Only the index
// is written: opening the vault face reads no container.
//   large_vault HOME PASSCODE [NODES [FOLDERS]]
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "vault/random.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

using namespace calcvault;

namespace {

// The JSON text of one string (ASCII and UTF-8 kept; quotes and backslashes
// escaped; the names made here hold nothing else).
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: large_vault HOME PASSCODE [NODES [FOLDERS]]\n";
        return 2;
    }
    const std::filesystem::path home = argv[1];
    const std::string pin = argv[2];
    const int nodes = argc > 3 ? std::stoi(argv[3]) : 100'000;
    const int folders = argc > 4 ? std::stoi(argv[4]) : 1'000;
    const int big = (nodes - folders) / 10;

    VaultState vault(home);
    vault.create_vault_dir();
    vault.setup_secure_temp();
    vault.set_dek(vault.key_store().create(pin));

    std::string text = "{\"nodes\": {";
    std::vector<std::string> folder_ids;
    bool first = true;
    auto add = [&](const std::string& id, const std::string& members) {
        if (!first) text += ", ";
        first = false;
        text += json_text(id) + ": {" + members + "}";
    };
    for (int i = 0; i < folders; ++i) {
        const std::string id = random_uuid();
        const std::string parent = i < 10 ? std::string() : folder_ids[static_cast<std::size_t>(i % 10)];
        add(id, "\"type\": \"folder\", \"name\": " + json_text("תיקייה " + std::to_string(i)) +
                    ", \"parent\": " + json_text(parent));
        folder_ids.push_back(id);
    }
    const int files = nodes - folders;
    for (int i = 0; i < files; ++i) {
        std::size_t folder;
        if (folders > 12 && i < 2 * big)
            folder = 10 + static_cast<std::size_t>(i % 2);
        else
            folder = folders > 12 ? 12 + static_cast<std::size_t>(i) % static_cast<std::size_t>(folders - 12)
                                  : static_cast<std::size_t>(i % folders);
        add(random_uuid(),
            "\"type\": \"file\", \"name\": " + json_text("מסמך " + std::to_string(i) + ".pdf") +
                ", \"parent\": " + json_text(folder_ids[folder]) +
                ", \"enc_file\": " + json_text(random_uuid() + ".enc") +
                ", \"size\": " + json_text(human_readable_size(static_cast<std::uint64_t>(i) * 977)) +
                ", \"original_path\": " +
                json_text("/home/user/Documents/project/" + std::to_string(i) + ".pdf"));
    }
    text += "}}";
    save_index_file(vault.index_file, vault.dek_copy(), index_from_text(text));
    vault.remove_secure_temp();
    std::cout << "big folders: " << json_text("תיקייה 10") << " " << json_text("תיקייה 11") << "\n";
    return 0;
}
