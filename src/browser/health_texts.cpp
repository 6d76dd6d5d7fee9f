/*
 * Turns health check findings into Hebrew text and decides which repairs a report offers.
 * HealthPlaces indexes the nodes by id, and health_row combines its place and name lookups with
 * the wording chosen by issue and, for damaged containers, by fault. The offered repairs come from
 * findings_for: health_repairs keeps a repair when that filter returns at least one finding, so an
 * offered repair has something to act on. Nothing here changes the vault or the report.
 */
#include "browser/health_texts.h"

#include <QStringList>
#include <unordered_set>

#include "operations/opened_files.h"

namespace calcvault {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// A size within a Hebrew sentence, kept in its own left-to-right order.
QString size_text(std::uint64_t bytes) {
    // U+2066 opens a left-to-right isolate and U+2069 closes it. Without the pair, the surrounding
    // right-to-left sentence could reorder the number and its unit.
    return QChar(0x2066) + text(human_readable_size(bytes)) + QChar(0x2069);
}

// A clause without a closing full stop, because damage_text places it in the middle of a sentence
// and adds the punctuation itself.
QString readable_part(const HealthFinding& f) {
    if (f.readable_bytes == 0) return QStringLiteral("אין בו חלק קריא");
    return QStringLiteral("%1 הראשונים קריאים").arg(size_text(f.readable_bytes));
}

// Faults tied to a chunk name that chunk and say how much can be read before it. Link, file type
// and read faults describe the whole file, so they leave out both. The two-argument arg() fills %1
// and %2 in one pass, so text put in for %1 is not searched for placeholders.
QString damage_text(const HealthFinding& f) {
    // Chunks are counted from 1 for the user.
    const QString chunk = QString::number(f.failed_chunk + 1);
    switch (f.fault) {
        case ContainerFault::failed_tag:
            return QStringLiteral("הקובץ המוצפן פגום: חלק %1 אינו עובר אימות; %2.")
                .arg(chunk, readable_part(f));
        case ContainerFault::cut_chunk:
        case ContainerFault::cut_length_field:
        case ContainerFault::cut_nonce:
            return QStringLiteral("הקובץ המוצפן קטוע (בחלק %1); %2.").arg(chunk, readable_part(f));
        case ContainerFault::bad_length_field:
            return QStringLiteral("הקובץ המוצפן פגום: שדה האורך של חלק %1 שגוי; %2.")
                .arg(chunk, readable_part(f));
        case ContainerFault::symbolic_link:
            return QStringLiteral("במקום הקובץ המוצפן יש קישור סמלי.");
        case ContainerFault::not_regular_file:
            return QStringLiteral("במקום הקובץ המוצפן יש תיקייה או קובץ מיוחד.");
        case ContainerFault::several_links:
            return QStringLiteral("לקובץ המוצפן יש יותר מקישור אחד.");
        case ContainerFault::read_error:
            return QStringLiteral("לא ניתן לקרוא את הקובץ המוצפן.");
        case ContainerFault::none:
            break;
    }
    // Reached for ContainerFault::none, so a finding reported as damaged without a specific fault
    // still gets a sentence.
    return QStringLiteral("הקובץ המוצפן פגום.");
}

// Shared by health_row and findings_for, so the remedy shown in a row and the extract repair
// follow the same condition. A damaged container with 0 readable bytes gets neither.
bool extractable(const HealthFinding& f) {
    return f.issue == HealthIssue::damaged_container && f.readable_bytes > 0;
}

}  // namespace

QString recovered_folder_name() {
    return QString::fromUtf8(kRecoveredFolderName.data(),
                             static_cast<qsizetype>(kRecoveredFolderName.size()));
}

// A missing name or parent becomes an empty string, which place_of later treats as the top level.
// If two nodes share an id, emplace keeps the first one.
HealthPlaces::HealthPlaces(const std::vector<Node>& nodes) {
    nodes_.reserve(nodes.size());
    for (const Node& n : nodes)
        nodes_.emplace(n.id, Entry{n.name.value_or(""), n.parent.value_or(""), n.is_folder()});
}

// An unknown id gives an empty string, which is also what a node without a name gives.
QString HealthPlaces::name_of(const std::string& node_id) const {
    const auto it = nodes_.find(node_id);
    return it == nodes_.end() ? QString() : text(it->second.name);
}

// Walks the parent links upward from the node and joins the folder names. A node directly under
// the root gives "/", and one in folder 2019 inside folder A gives "/A/2019". An unknown id gives
// a bare "?" with no slash.
QString HealthPlaces::place_of(const std::string& node_id) const {
    const auto it = nodes_.find(node_id);
    if (it == nodes_.end()) return QStringLiteral("?");
    QStringList folders;
    // Starts with the node itself, so a loop that leads back to it is caught as well as one among
    // its ancestors.
    std::unordered_set<std::string> seen{node_id};
    std::string parent = it->second.parent;
    while (!parent.empty() && parent != "root") {
        const auto p = nodes_.find(parent);
        // Three cases end the walk with "?": the parent is not in the index, it is not a folder,
        // or it was already visited. The last keeps a cycle from looping forever: for folders A
        // and B that contain each other, the place of A is "/?/B".
        if (p == nodes_.end() || !p->second.folder || !seen.insert(parent).second) {
            folders.prepend(QStringLiteral("?"));
            break;
        }
        // The walk goes from the innermost folder outward, so each name goes in front of those
        // already collected.
        folders.prepend(text(p->second.name));
        parent = p->second.parent;
    }
    return QLatin1Char('/') + folders.join(QLatin1Char('/'));
}

HealthRow health_row(const HealthFinding& f, const HealthPlaces& places) {
    HealthRow row;
    row.group = f.group();
    // Findings without a node have no place in the folder tree, so the row shows the vault folder
    // and the container's file name instead.
    if (!f.node_id.empty()) {
        row.place = places.place_of(f.node_id);
        row.name = places.name_of(f.node_id);
    } else {
        row.place = QStringLiteral("תיקיית הכספת");
        row.name = text(f.container);
    }
    // The switch has no default, so an issue without a case would leave problem empty. Cases that
    // set no remedy leave it empty too. Remedies offered here should match the filters in
    // findings_for, or a row would promise a repair that has no button.
    switch (f.issue) {
        case HealthIssue::damaged_container:
            row.problem = damage_text(f);
            if (extractable(f)) row.remedy = QStringLiteral("אפשר לחלץ את החלק הקריא.");
            break;
        case HealthIssue::missing_container:
            row.problem = QStringLiteral("הקובץ המוצפן חסר בתיקיית הכספת.");
            row.remedy = QStringLiteral("אפשר להסיר את הרשומה.");
            break;
        case HealthIssue::orphan_container:
            if (f.readable) {
                row.problem =
                    QStringLiteral("קובץ מוצפן שאינו רשום בכספת (%1).").arg(size_text(f.readable_bytes));
                row.remedy = QStringLiteral("אפשר להחזיר אותו לתיקייה \"%1\".").arg(recovered_folder_name());
            } else {
                // An unreadable orphan gets the same fault wording as a damaged container, but no
                // remedy, since findings_for brings back readable orphans only.
                row.problem = QStringLiteral("קובץ מוצפן שאינו רשום בכספת ואינו קריא: ") + damage_text(f);
            }
            break;
        case HealthIssue::lost_parent:
            row.problem = QStringLiteral("התיקייה שהכילה אותו אינה קיימת.");
            row.remedy = QStringLiteral("אפשר להעביר אותו לתיקייה הראשית.");
            break;
        case HealthIssue::parent_not_folder:
            row.problem = QStringLiteral("הוא רשום בתוך פריט שאינו תיקייה.");
            row.remedy = QStringLiteral("אפשר להעביר אותו לתיקייה הראשית.");
            break;
        case HealthIssue::parent_cycle: {
            QStringList names;
            // Names follow the order of related_ids. An id missing from the index adds an empty
            // name to the chain.
            for (const std::string& id : f.related_ids) names << places.name_of(id);
            row.problem =
                QStringLiteral("תיקיות שמכילות זו את זו במעגל: %1.").arg(names.join(QStringLiteral(" ← ")));
            row.remedy = QStringLiteral("אפשר לשבור את המעגל בתיקייה הראשית.");
            break;
        }
        case HealthIssue::no_container_name:
            row.problem = QStringLiteral("לקובץ לא רשום קובץ מוצפן.");
            break;
        case HealthIssue::shared_container:
            // Only the first related node is named, and an empty list gives empty quotes instead
            // of reading past its end.
            row.problem = QStringLiteral("הקובץ המוצפן שלו רשום גם עבור \"%1\".")
                              .arg(f.related_ids.empty() ? QString() : places.name_of(f.related_ids.front()));
            break;
        case HealthIssue::unsafe_container_name:
            row.problem = QStringLiteral("שם הקובץ המוצפן שלו אינו שם של קובץ בתיקיית הכספת.");
            break;
        case HealthIssue::crash_leftover:
            row.problem = QStringLiteral("קובץ זמני שנשאר מכתיבה שנקטעה.");
            row.remedy = QStringLiteral("אפשר להסיר אותו.");
            break;
        case HealthIssue::bad_salt:
            row.problem = QStringLiteral("הקובץ salt.bin חסר או פגום: בלעדיו לא ניתן לפתוח את הכספת בסיסמה.");
            break;
        case HealthIssue::bad_master_key:
            row.problem =
                QStringLiteral("הקובץ master.key חסר או פגום: בלעדיו לא ניתן לפתוח את הכספת בסיסמה.");
            break;
    }
    return row;
}

QString health_summary(const HealthReport& report) {
    // Tested first, so a cancelled check is reported as cancelled even when it already has
    // findings; their number is not mentioned.
    if (report.cancelled)
        return QStringLiteral("הבדיקה בוטלה: נבדקו %1 קבצים, מתוכם %2 תקינים.")
            .arg(report.files_checked)
            .arg(report.files_whole);
    if (report.findings.empty()) {
        // With no files checked, the sentence about all files being whole would read "all 0
        // files", so an empty vault gets its own text.
        if (report.files_checked == 0) return QStringLiteral("אין קבצים בכספת, ולא נמצאה בה בעיה.");
        return QStringLiteral("כל %1 הקבצים תקינים").arg(report.files_checked);
    }
    // Hebrew needs a separate singular form. With 3 findings, and 8 of 10 files whole, the summary
    // reads as 3 problems; 8 of 10 files are whole.
    const QString problems = report.findings.size() == 1
                                 ? QStringLiteral("נמצאה בעיה אחת")
                                 : QStringLiteral("נמצאו %1 בעיות").arg(report.findings.size());
    return QStringLiteral("%1; %2 מתוך %3 הקבצים תקינים.")
        .arg(problems)
        .arg(report.files_whole)
        .arg(report.files_checked);
}

// The pointers refer to elements of report.findings, in report order. They stay valid only while
// that report lives and its findings vector is not changed or reassigned, so a temporary report
// must not be passed.
std::vector<const HealthFinding*> findings_for(const HealthReport& report, HealthRepair repair) {
    std::vector<const HealthFinding*> out;
    for (const HealthFinding& f : report.findings) {
        bool take = false;
        switch (repair) {
            case HealthRepair::bring_back_orphans:
                take = f.issue == HealthIssue::orphan_container && f.readable;
                break;
            case HealthRepair::move_to_root:
                // Three different structure problems share one repair, as each is resolved by
                // moving nodes to the root folder.
                take = f.issue == HealthIssue::lost_parent || f.issue == HealthIssue::parent_not_folder ||
                       f.issue == HealthIssue::parent_cycle;
                break;
            case HealthRepair::extract_readable:
                take = extractable(f);
                break;
            case HealthRepair::remove_missing:
                take = f.issue == HealthIssue::missing_container;
                break;
            case HealthRepair::remove_leftovers:
                take = f.issue == HealthIssue::crash_leftover;
                break;
        }
        if (take) out.push_back(&f);
    }
    return out;
}

// Runs the filter once per repair and keeps those with a match. The list order here sets the
// result's order. Issues that no filter accepts, such as a shared container or a bad salt, add no
// repair.
std::vector<HealthRepair> health_repairs(const HealthReport& report) {
    std::vector<HealthRepair> out;
    for (HealthRepair r :
         {HealthRepair::bring_back_orphans, HealthRepair::move_to_root, HealthRepair::extract_readable,
          HealthRepair::remove_missing, HealthRepair::remove_leftovers})
        if (!findings_for(report, r).empty()) out.push_back(r);
    return out;
}

QString repair_caption(HealthRepair repair) {
    switch (repair) {
        case HealthRepair::bring_back_orphans:
            return QStringLiteral("החזר קבצים לא רשומים");
        case HealthRepair::move_to_root:
            return QStringLiteral("העבר לתיקייה הראשית");
        case HealthRepair::extract_readable:
            return QStringLiteral("חלץ את החלק הקריא");
        case HealthRepair::remove_missing:
            return QStringLiteral("הסר רשומות חסרות");
        case HealthRepair::remove_leftovers:
            return QStringLiteral("הסר שאריות");
    }
    return {};
}

// The count is put in as given, so the caller should pass the number of findings the repair will
// act on, as findings_for returns them.
QString repair_question(HealthRepair repair, std::size_t count) {
    const QString n = QString::number(count);
    switch (repair) {
        case HealthRepair::bring_back_orphans:
            return QStringLiteral(
                       "להחזיר %1 קבצים מוצפנים שאינם רשומים לתיקייה \"%2\"?\n"
                       "כל קובץ יקבל שם לפי סוג התוכן שלו (למשל recovered-1.jpg).")
                .arg(n, recovered_folder_name());
        case HealthRepair::move_to_root:
            return QStringLiteral("להעביר %1 פריטים שאיבדו את מקומם לתיקייה הראשית?").arg(n);
        case HealthRepair::extract_readable:
            return QStringLiteral(
                       "לחלץ את החלק הקריא של %1 קבצים פגומים לתיקייה שתבחר?\n"
                       "השם של כל קובץ יסומן \"(חלקי)\". הקבצים הפגומים נשארים בכספת.")
                .arg(n);
        case HealthRepair::remove_missing:
            return QStringLiteral(
                       "להסיר מהכספת %1 רשומות של קבצים שהקובץ המוצפן שלהם חסר?\n"
                       "לא ניתן לשחזר את תוכנם.")
                .arg(n);
        case HealthRepair::remove_leftovers:
            return QStringLiteral("למחוק %1 קבצים זמניים שנשארו מכתיבה שנקטעה?").arg(n);
    }
    return {};
}

}  // namespace calcvault
