#include "vault/vault_state.h"

namespace calcvault {

VaultState::VaultState(const std::filesystem::path& home)
    : vault_dir(home / ".calc_vault_data"),
      index_file(vault_dir / "vault_index.enc"),
      salt_file(vault_dir / "salt.bin"),
      master_key_file(vault_dir / "master.key"),
      temp_dir(vault_dir / "SecureTemp") {}

}  // namespace calcvault
