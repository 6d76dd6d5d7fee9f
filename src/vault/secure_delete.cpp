#include "vault/secure_delete.h"
