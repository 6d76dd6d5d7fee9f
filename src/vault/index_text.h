#pragma once

// Inside the index code: the text writer's entry point below the public
// ones in vault_index.h.

#include <string_view>

#include "vault/vault_index.h"

namespace calcvault {

class PlainBuffer;

// Appends the index's exact text (index_to_text's) to `out`.
void write_index_text(const VaultIndex& index, PlainBuffer& out);

}  // namespace calcvault
