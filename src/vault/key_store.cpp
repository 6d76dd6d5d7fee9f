#include "vault/key_store.h"
