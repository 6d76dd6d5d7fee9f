#include "operations/error_text.h"

#include <new>

#include "platform/platform.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"

namespace calcvault {

namespace {

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

std::optional<FailureCause> failure_cause(std::error_code code) {
    if (!code) return std::nullopt;
    // The system's own codes for a quota reached, a stale file handle or a
    // file another program holds, in the generic terms below.
    if (const auto same = platform::generic_cause(code)) code = std::make_error_code(*same);
    if (code == std::errc::no_space_on_device) return FailureCause::no_space;
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
        return FailureCause::no_permission;
    if (code == std::errc::read_only_file_system) return FailureCause::read_only;
    if (code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy)
        return FailureCause::in_use;
    if (code == std::errc::no_such_file_or_directory) return FailureCause::gone;
    if (code == std::errc::io_error) return FailureCause::disk_error;
    if (code == std::errc::not_enough_memory) return FailureCause::no_memory;
    return std::nullopt;
}

std::string cause_sentence(FailureCause cause, std::string_view name) {
    const bool named = !name.empty();
    switch (cause) {
        case FailureCause::no_space:
            return named ? "אין מספיק מקום פנוי בדיסק עבור " + quoted(name) : "אין מספיק מקום פנוי בדיסק";
        case FailureCause::no_permission:
            return named ? "אין הרשאה לגשת אל " + quoted(name) : "אין הרשאה לגשת לקובץ או לתיקייה";
        case FailureCause::read_only:
            return named ? "הדיסק שבו נמצא " + quoted(name) + " זמין לקריאה בלבד" : "הדיסק זמין לקריאה בלבד";
        case FailureCause::in_use:
            return named ? "הקובץ " + quoted(name) + " בשימוש על ידי תוכנה אחרת"
                         : "הקובץ בשימוש על ידי תוכנה אחרת";
        case FailureCause::gone:
            return named ? "הקובץ " + quoted(name) + " נמחק או הועבר" : "הקובץ או התיקייה נמחקו או הועברו";
        case FailureCause::disk_error:
            return named ? "אירעה שגיאת דיסק בקריאה או בכתיבה של " + quoted(name)
                         : "אירעה שגיאת דיסק בקריאה או בכתיבה";
        case FailureCause::no_memory:
            return "אין די זיכרון פנוי";
    }
    return {};
}

std::error_code error_code_of(const std::exception& failure) {
    if (const auto* e = dynamic_cast<const std::system_error*>(&failure)) return e->code();
    if (const auto* e = dynamic_cast<const SealedStreamError*>(&failure)) return e->code();
    if (dynamic_cast<const std::bad_alloc*>(&failure))
        return std::make_error_code(std::errc::not_enough_memory);
    return {};
}

std::string failure_detail(const std::exception& failure, std::string_view name) {
    // Before its error number, which would say only that some file is gone.
    if (dynamic_cast<const IndexMissing*>(&failure))
        return "רשימת הקבצים (vault_index.enc) חסרה בתיקיית הכספת: הקובץ נמחק או הועבר";
    const std::error_code code = error_code_of(failure);
    if (const std::optional<FailureCause> cause = failure_cause(code)) return cause_sentence(*cause, name);
    if (code) return code.message();
    return failure.what();
}

std::string index_failure_detail(const std::exception& failure) {
    if (dynamic_cast<const IndexMissing*>(&failure)) return failure_detail(failure);
    const std::error_code code = error_code_of(failure);
    if (const std::optional<FailureCause> cause = failure_cause(code)) return cause_sentence(*cause);
    // A sealed file's failure outside the system: a chunk that does not
    // authenticate, a length that no sealing writes, an end cut short. The
    // key is the passcode's, so the file was damaged or sealed under another.
    if (!code && dynamic_cast<const SealedStreamError*>(&failure))
        return "הרשימה פגומה, או שאינה שייכת לסיסמה הזאת";
    if (dynamic_cast<const IndexError*>(&failure)) return "תוכן הרשימה משובש ואינו ניתן לקריאה";
    return "לא ניתן לקרוא את קובץ הרשימה";
}

}  // namespace calcvault
