#include "vault/vault_index.h"
