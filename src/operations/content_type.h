#pragma once

// What a file is, told from its first bytes, for naming the containers the
// health repairs bring back. Built over libmagic's database where the
// program has it (content_type_magic.cpp); elsewhere no type is ever named
// (content_type_none.cpp).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace calcvault {

class ContentTypes {
public:
    // Loads the type database once, for any number of files. Throws
    // std::runtime_error when it cannot be loaded.
    ContentTypes();
    ~ContentTypes();
    ContentTypes(const ContentTypes&) = delete;
    ContentTypes& operator=(const ContentTypes&) = delete;

    // The extension for content beginning with `head`, without the dot; ""
    // when its type is not known (or nothing tells types).
    std::string extension_of(std::span<const std::uint8_t> head) const;

private:
    struct Database;
    std::unique_ptr<Database> database_;
};

}  // namespace calcvault
