// Fuzz target for the index text reader (index_from_text), through the
// public functions only: any text either fails with IndexError or gives an
// index whose written text (index_to_text) is plain ASCII of the form
// {"nodes": {...}}, reads back to the same index, and is written again
// byte for byte the same.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "vault/vault_index.h"

namespace {

using calcvault::fuzz::broken;

bool same_index(const calcvault::VaultIndex& a, const calcvault::VaultIndex& b) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        const auto x = *i, y = *j;
        if (x.id() != y.id() || x.value() != y.value() || a.members(x.id()) != b.members(y.id()))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    calcvault::VaultIndex first;
    try {
        first = calcvault::index_from_text(text);
    } catch (const calcvault::IndexError&) {
        return 0;
    }
    const std::string written = calcvault::index_to_text(first);
    for (const char c : written) {
        if (static_cast<unsigned char>(c) >= 0x80) broken("the written index holds a byte beyond ASCII");
    }
    if (written.rfind("{\"nodes\": {", 0) != 0 || written.size() < 13 ||
        written.substr(written.size() - 2) != "}}")
        broken("the written index is not {\"nodes\": {...}}: " + written.substr(0, 200));
    calcvault::VaultIndex second;
    try {
        second = calcvault::index_from_text(written);
    } catch (const calcvault::IndexError& e) {
        broken(std::string("the written index does not read back: ") + e.what());
    }
    if (!same_index(first, second)) broken("the written index reads back as another index");
    if (calcvault::index_to_text(second) != written) broken("the index read back is written otherwise");
    return 0;
}
