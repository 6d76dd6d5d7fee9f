#include "vault/vault_state.h"
