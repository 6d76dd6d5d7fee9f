#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace calcvault {

// The common causes of a failure a person can act on, as the system reports
// them.
enum class FailureCause {
    no_space,       // ENOSPC, EDQUOT
    no_permission,  // EACCES, EPERM
    read_only,      // EROFS
    in_use,         // EBUSY, ETXTBSY; on Windows a sharing or lock violation
    gone,           // ENOENT, ESTALE
    disk_error,     // EIO
    no_memory,      // ENOMEM
};

// The cause behind a system error code; nothing for the others.
std::optional<FailureCause> failure_cause(std::error_code code);

// The cause as a Hebrew sentence (UTF-8, without a final full stop, to stand
// in parentheses or on a line of a message box). With `name`, the name the
// user knows the file by (never the vault's own path), the sentence names it.
std::string cause_sentence(FailureCause cause, std::string_view name = {});

// The system error code a caught failure carries: a std::system_error's (and
// so a std::filesystem::filesystem_error's), a sealed stream's that failed in
// the system, ENOMEM for std::bad_alloc; empty for every other failure.
std::error_code error_code_of(const std::exception& failure);

// What a message box says of a caught failure (its technical description goes
// to standard output instead): the sentence of its cause when it is a common
// one; for any other system error the system's own words without the vault's
// paths; any other failure (damaged data, say) as it describes itself.
std::string failure_detail(const std::exception& failure, std::string_view name = {});

// What the question about a vault index that does not read says of the
// failure to read it, always in Hebrew and never with a path (its technical
// description goes to standard output instead): the index missing, damaged
// or sealed under another key, its text garbled, the sentence of a common
// system cause, or that the file cannot be read.
std::string index_failure_detail(const std::exception& failure);

}  // namespace calcvault
