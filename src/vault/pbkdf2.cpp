#include "vault/pbkdf2.h"
