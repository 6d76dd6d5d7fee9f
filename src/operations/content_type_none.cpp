// Content types where the program has no type database: none is named, and
// brought-back containers keep names without an extension.

#include "operations/content_type.h"

namespace calcvault {

struct ContentTypes::Database {};

ContentTypes::ContentTypes() = default;

ContentTypes::~ContentTypes() = default;

std::string ContentTypes::extension_of(std::span<const std::uint8_t>) const { return {}; }

}  // namespace calcvault
