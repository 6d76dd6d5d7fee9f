#pragma once

// What the health check's report window says, worked out without a widget:
// a row for each finding (where the file is in the vault, its name, what is
// wrong, what can be done), the summary line, and which repairs the report
// offers.

#include <QString>
#include <string>
#include <unordered_map>
#include <vector>

#include "vault/health_check.h"
#include "vault/vault_index.h"

namespace calcvault {

// "קבצים ששוחזרו": the folder at the top of the vault that takes files
// brought back.
QString recovered_folder_name();

// The repairs a report can offer; each is asked before it acts.
enum class HealthRepair {
    bring_back_orphans,  // readable containers no node lists, into "קבצים ששוחזרו"
    move_to_root,        // nodes with a lost parent, a parent that is no folder, a cycle
    extract_readable,    // the readable part of damaged files, beside where the user chooses
    remove_missing,      // entries whose container is not there
    remove_leftovers,    // temporary files of interrupted writes
};

struct HealthRow {
    QString place;    // the folders above it, "/" for the top level
    QString name;     // the node's name, or the file's name in the vault folder
    QString problem;  // what is wrong
    QString remedy;   // what can be done ("" for nothing the report offers)
    HealthGroup group = HealthGroup::structure;
};

// The names and parents of the index the report was made from, for the rows'
// places.
class HealthPlaces {
public:
    explicit HealthPlaces(const std::vector<Node>& nodes);
    // "/" for the top level, "/תמונות/2019" for a folder below it; "?" where
    // a parent is missing or the links loop.
    QString place_of(const std::string& node_id) const;
    QString name_of(const std::string& node_id) const;

private:
    struct Entry {
        std::string name;
        std::string parent;
        bool folder = false;
    };
    std::unordered_map<std::string, Entry> nodes_;
};

HealthRow health_row(const HealthFinding& finding, const HealthPlaces& places);
// "כל N הקבצים תקינים" when nothing was found; otherwise how many problems
// and how many files read back whole; a cancelled check says so.
QString health_summary(const HealthReport& report);
// The repairs the report's findings call for, in the order of the buttons.
std::vector<HealthRepair> health_repairs(const HealthReport& report);
// The findings a repair acts on.
std::vector<const HealthFinding*> findings_for(const HealthReport& report, HealthRepair repair);
// The button's caption and the question asked before the repair acts on
// `count` findings.
QString repair_caption(HealthRepair repair);
QString repair_question(HealthRepair repair, std::size_t count);

}  // namespace calcvault
