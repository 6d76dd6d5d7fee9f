#pragma once

// Inside the index code: the text writer's pieces below the public entry
// points in vault_index.h.

#include <string>
#include <string_view>

#include "vault/vault_index.h"

namespace calcvault {

class PlainBuffer;

// Appends the index's exact text (index_to_text's) to `out`.
void write_index_text(const VaultIndex& index, PlainBuffer& out);

// Appends `s` as a JSON string in the index's written form (quotes included).
void append_json_string(std::string& out, std::string_view s);

// A number as the index writes it: the shortest text that reads back as the
// same double, laid out as Python's repr() does.
std::string float_text(double v);

}  // namespace calcvault
