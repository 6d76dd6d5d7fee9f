#include "vault/sealed_stream.h"
