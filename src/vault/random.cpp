#include "vault/random.h"
