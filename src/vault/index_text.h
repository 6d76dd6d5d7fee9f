#pragma once

// Inside the index code: the text writer's and reader's entry points below
// the public ones in vault_index.h.

#include <string_view>

#include "vault/vault_index.h"

namespace calcvault {

class PlainBuffer;

// Appends the index's exact text (index_to_text's) to `out`.
void write_index_text(const VaultIndex& index, PlainBuffer& out);

// Reads as index_from_text does, on at most `threads` threads (1: the text in
// one piece). Whatever the number, the result or the error is the same.
VaultIndex read_index_text(std::string_view text, unsigned threads);

}  // namespace calcvault
