#include "vault/atomic_file.h"
