// Every call that changes the disk fails once, with each cause, and the
// power is cut after each: for every operation that writes, a new session on
// what the disk holds then finds every file whole, in the vault or where it
// was, and a failure was told.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "operations/common.h"
#include "operations/copy_recovery.h"
#include "operations/extract.h"
#include "operations/health_repair.h"
#include "operations/import.h"
#include "operations/opened_files.h"
#include "support/faulty_disk.h"
#include "vault/atomic_file.h"
#include "vault/key_store.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault::testing {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

// What an operation said of itself.
enum class Said { success, failure };

// One run of an operation on a fresh vault: its set-up (not watched), the
// operation (watched), and what must hold afterwards.
struct SweepRun {
    fs::path home;
    std::unique_ptr<VaultState> state;
    SecureBytes dek;
    // Files stored before the operation: name -> content.
    std::map<std::string, std::string> stored;
    // Originals outside the vault the operation works on: path -> content.
    std::map<fs::path, std::string> originals;
    // Files the operation adds to the vault when it finishes: name -> content.
    std::map<std::string, std::string> adding;
    // Files the operation lists when it finishes, their containers already
    // in the vault folder: name -> content.
    std::map<std::string, std::string> listing;
    // Files the operation takes out of the vault when it finishes: name ->
    // where they go.
    std::map<std::string, fs::path> leaving;
    // Files the operation deletes from the vault when it finishes.
    std::set<std::string> deleting;
    // Entries damaged before the operation (their container gone).
    std::set<std::string> damaged;
    // Stored files the operation renames when it finishes: old -> new name.
    std::map<std::string, std::string> renaming;
    // Stored files whose content the operation replaces when it finishes:
    // name -> new content.
    std::map<std::string, std::string> replacing;
    // Containers no node lists that the operation brings back as files:
    // container name -> content.
    std::map<std::string, std::string> recovering;
    // With a key store: the passcode it opens with before the operation (none
    // for a vault not made yet) and after it.
    bool writes_out = false;  // copies in "out" are the user's (see Operation)
    // The opened copies of the run, when it has any.
    std::unique_ptr<FileWatchers> watchers;
    std::optional<std::string> old_pin;
    std::optional<std::string> new_pin;
};

// A vault with two stored files, in a fresh home.
std::unique_ptr<SweepRun> fresh_run(bool made) {
    auto run = std::make_unique<SweepRun>();
    run->home = fs::temp_directory_path() / ("calcvault-sweep-" + random_uuid());
    fs::create_directories(run->home);
    run->state = std::make_unique<VaultState>(run->home);
    VaultState& state = *run->state;
    if (!made) return run;
    state.create_vault_dir();
    state.setup_secure_temp();
    run->dek = SecureBytes(32);
    random_bytes(run->dek);
    state.set_dek(run->dek);
    for (const std::string name : {"old-a.txt", "old-b.txt"}) {
        const std::string content = "stored " + name + " " + random_uuid();
        const std::string enc = random_uuid() + ".enc";
        const std::vector<std::uint8_t> bytes(content.begin(), content.end());
        seal_from_memory(run->dek, bytes, state.vault_dir / enc);
        state.add_node(
            file_node(random_uuid(), name, "root", enc, std::to_string(content.size()), std::nullopt));
        run->stored[name] = content;
    }
    state.save_index();
    state.save_index();  // a previous generation beside it
    return run;
}

// What a new session finds: the list (current, or the previous generation
// when the current one does not open), each file's content by name.
struct Found {
    bool list_opens = false;
    std::map<std::string, std::optional<std::string>> files;  // nothing: does not unseal
    std::set<std::string> containers;                         // the containers it names
    bool no_vault = false;                                    // no key store: a vault never made
    bool key_opens = false;      // the key store opens with the old or the new passcode
    bool new_pin_opens = false;  // ... with the new one
    bool key_differs = false;    // it opens, to another key than the vault's
};

Found new_session(const SweepRun& run) {
    Found found;
    VaultState state(run.home);
    if (run.new_pin) {
        const KeyStore store = state.key_store();
        if (!store.has_master_key()) {
            // No vault yet: the next start makes one (a first run may end so).
            found.no_vault = true;
            return found;
        }
        std::optional<SecureBytes> key = store.unlock(*run.new_pin);
        found.new_pin_opens = key.has_value();
        if (!key && run.old_pin) key = store.unlock(*run.old_pin);
        if (!key) return found;
        found.key_opens = true;
        if (!run.dek.empty() && *key != run.dek) found.key_differs = true;
        state.set_dek(*key);
    } else {
        state.set_dek(run.dek);
    }
    state.remove_crash_leftovers();
    try {
        state.load_index();
        found.list_opens = true;
    } catch (const std::exception&) {
        try {
            state.load_previous_index();
            found.list_opens = true;
        } catch (const std::exception&) {
            return found;
        }
    }
    for (const Node& n : state.nodes()) {
        if (!n.is_file()) continue;
        std::optional<std::string> content;
        if (n.enc_file) found.containers.insert(*n.enc_file);
        try {
            const fs::path out = run.home / ("check-" + random_uuid());
            stream_decrypt(run.dek, state.vault_dir / n.enc_file.value_or("-"), out);
            content = read(out);
            fs::remove(out);
        } catch (const std::exception&) {
        }
        found.files[n.name.value_or("")] = content;
    }
    return found;
}

// Every plain file below `dir` with exactly `content`.
std::vector<fs::path> copies_of(const fs::path& dir, const std::string& content) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && !e.is_symlink() && fs::file_size(e.path()) == content.size() &&
            read(e.path()) == content)
            out.push_back(e.path());
    return out;
}

// What went wrong after one run (nothing: all is well); `said`: what the
// operation said of itself; `struck`: a call of it failed (or the power went
// before it returned).
std::vector<std::string> problems(const SweepRun& run, Said said, bool struck, bool power_cut) {
    std::vector<std::string> out;
    const auto problem = [&](const std::string& text) { out.push_back(text); };
    // What it said counts unless the power went while it ran (the program
    // died with it, and what it said afterwards is never heard). A success
    // it said after a failed call must be true: everything below holds as for
    // a finished operation, else the failure was not told.
    const bool finished = said == Said::success && !(struck && power_cut);
    const std::string untold = struck && !power_cut ? " (a failed call was not told)" : "";
    const Found found = new_session(run);
    if (run.new_pin) {
        if (found.no_vault) {
            if (finished) problem("no key store, yet the operation said it made one" + untold);
            if (run.old_pin) problem("the key store is gone");
            return out;
        }
        if (!found.key_opens) {
            problem("the key store opens with neither passcode");
            return out;
        }
        if (found.key_differs) problem("the key store opens to another key");
        if (finished && !found.new_pin_opens)
            problem("the new passcode does not open the key store, yet the operation said it does" + untold);
    }
    if (!found.list_opens) {
        problem("neither generation of the list opens");
        return out;
    }
    for (const auto& [name, content] : found.files)
        if (!content && !run.damaged.contains(name)) problem(name + " is listed but does not unseal");
    for (const auto& [name, content] : run.stored) {
        if (run.deleting.contains(name) || run.leaving.contains(name)) continue;
        std::string shown = name;
        if (const auto r = run.renaming.find(name); r != run.renaming.end()) {
            if (found.files.contains(r->second))
                shown = r->second;
            else if (finished)
                problem(name + " is not renamed, yet the operation said it was" + untold);
        }
        std::set<std::string> contents = {content};
        if (const auto r = run.replacing.find(name); r != run.replacing.end()) {
            if (finished)
                contents = {r->second};
            else
                contents.insert(r->second);
            // Still the old content: the edit must still be on the disk.
            if (found.files.contains(shown) && found.files.at(shown) == content) {
                bool kept = false;
                for (const auto& [path, c] : run.originals)
                    if (c == r->second && fs::exists(path) && read(path) == c) kept = true;
                if (!kept) problem("the edit of " + name + " is neither in the vault nor kept");
            }
        }
        if (!found.files.contains(shown))
            problem(name + " was in the vault before and is not listed");
        else if (!found.files.at(shown) || !contents.contains(*found.files.at(shown)))
            problem(name + " does not unseal to its bytes" + (finished ? untold : ""));
    }
    for (const auto& [container, content] : run.recovering) {
        bool listed = false;
        for (const auto& [name, c] : found.files)
            if (c == content) listed = true;
        const bool still_there = fs::exists(run.home / ".calc_vault_data" / container);
        if (!listed && !still_there) problem("a container to bring back is gone and not listed");
        if (finished && !listed)
            problem("a container is not brought back, yet the operation said it was" + untold);
    }
    for (const auto& [name, content] : run.adding) {
        const bool listed = found.files.contains(name) && found.files.at(name) == content;
        std::size_t whole = 0;
        for (const auto& [path, original] : run.originals)
            if (original == content && fs::exists(path) && read(path) == content) ++whole;
        if (!listed && whole == 0) problem(name + " is neither in the vault nor where it was");
        if (finished && !listed)
            problem(name + " is not listed, yet the operation said it was added" + untold);
        if (finished && whole > 0)
            problem(name + " is still where it was, yet the operation said it was destroyed" + untold);
    }
    for (const auto& [name, content] : run.listing) {
        const bool listed = found.files.contains(name) && found.files.at(name) == content;
        if (finished && !listed)
            problem(name + " is not listed, yet the operation said it was saved" + untold);
    }
    for (const auto& [name, to] : run.leaving) {
        const std::string& content = run.stored.at(name);
        const bool listed = found.files.contains(name) && found.files.at(name) == content;
        const bool out_there = fs::exists(to) && read(to) == content;
        if (!listed && !out_there) problem(name + " is neither in the vault nor extracted");
        if (finished && !out_there)
            problem(name + " is not out, yet the operation said it was extracted" + untold);
    }
    for (const auto& name : run.deleting)
        if (finished && found.files.contains(name))
            problem(name + " is still listed, yet the operation said it was deleted" + untold);
    // Nothing in the vault folder that a start does not clear and the list
    // does not name (a container left there would come back as a file).
    if (finished) {
        std::set<std::string> named = {"vault_index.enc", "vault_index.prev.enc", "salt.bin",
                                       "master.key",      "SecureTemp",           "instance.lock"};
        for (const auto& c : found.containers) named.insert(c);
        for (const auto& e : fs::directory_iterator(run.home / ".calc_vault_data"))
            if (!named.contains(e.path().filename().string()))
                problem("a file the list does not name is left in the vault folder" + untold);
    }
    // No plaintext of a stored file outside the place it was extracted to.
    for (const auto& [name, content] : run.stored)
        for (const auto& p : copies_of(run.home, content))
            if ((!run.leaving.contains(name) || p != run.leaving.at(name)) &&
                !(run.writes_out && p.parent_path() == run.home / "out"))
                problem("plaintext of " + name + " is left at " + p.filename().string());
    return out;
}

struct Operation {
    const char* name;
    bool made;  // on a vault made before (else on a home without one)
    // Prepares the run (files to add, what leaves), not watched.
    std::function<void(SweepRun&)> prepare;
    // The operation itself; what it said.
    std::function<Said(SweepRun&)> act;
    // It writes plaintext of stored files into "out" (a copy the user asked
    // for; what is there after a failure is checked to be whole or nothing).
    bool writes_out = false;
};

// The first run: the vault folder, the key store and the empty list made.
Said first_run(SweepRun& run) {
    try {
        VaultState& state = *run.state;
        state.create_vault_dir();
        state.setup_secure_temp();
        run.dek = state.key_store().create(*run.new_pin);
        state.set_dek(run.dek);
        state.clear_index();
        state.save_index();
        return Said::success;
    } catch (const std::exception&) {
        return Said::failure;
    }
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> ops = {
        {"the first run", false, [](SweepRun& run) { run.new_pin = "2468"; }, first_run},
        {"the index save", true,
         [](SweepRun& run) {
             // A container sealed and flushed before, listed by this save.
             const std::string content = "new " + random_uuid();
             const std::string enc = random_uuid() + ".enc";
             const std::vector<std::uint8_t> bytes(content.begin(), content.end());
             seal_from_memory(run.dek, bytes, run.state->vault_dir / enc);
             sync_file(run.state->vault_dir / enc);
             sync_directory(run.state->vault_dir);
             run.state->add_node(file_node(random_uuid(), "new.txt", "root", enc,
                                           std::to_string(content.size()), std::nullopt));
             // Until the list names it, the container is one the health
             // check finds and brings back.
             run.listing["new.txt"] = content;
         },
         [](SweepRun& run) {
             try {
                 run.state->save_index();
                 return Said::success;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"the import of a file", true,
         [](SweepRun& run) {
             const std::string content = "original " + random_uuid();
             const fs::path original = run.home / "src" / "report.txt";
             write(original, content);
             sync_file(original);
             sync_directory(original.parent_path());
             sync_directory(run.home);
             run.originals[original] = content;
             run.adding["report.txt"] = content;
         },
         [](SweepRun& run) {
             try {
                 Importer importer(*run.state);
                 const bool queued = importer._encrypt_and_add_file(run.home / "src" / "report.txt", "root");
                 importer.finish();
                 const ImportOutcome outcome = importer.outcome();
                 return queued && outcome.added == 1 && outcome.not_added == 0 && outcome.originals_left == 0
                            ? Said::success
                            : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"the extraction of a file", true,
         [](SweepRun& run) {
             fs::create_directories(run.home / "out");
             sync_directory(run.home);
             run.leaving["old-a.txt"] = run.home / "out" / "old-a.txt";
         },
         [](SweepRun& run) {
             try {
                 std::vector<std::string> ids;
                 for (const Node& n : run.state->nodes())
                     if (n.name == "old-a.txt") ids.push_back(n.id);
                 const ExtractOutcome outcome =
                     _extract_nodes_recursive(*run.state, ids, run.home / "out", false);
                 return outcome.failed == 0 && outcome.extracted == 1 && outcome.containers_left == 0
                            ? Said::success
                            : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"the passcode change", true,
         [](SweepRun& run) {
             run.old_pin = "1357";
             run.new_pin = "8642";
             // A key store sealing the vault's own key under the old passcode.
             run.state->key_store().reseal(*run.old_pin, run.dek);
             sync_directory(run.state->vault_dir);
         },
         [](SweepRun& run) {
             try {
                 run.state->key_store().reseal(*run.new_pin, run.dek);
                 return Said::success;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"the import of a folder tree", true,
         [](SweepRun& run) {
             for (const char* rel : {"tree/a.txt", "tree/inner/b.txt", "tree/inner/deeper/c.txt"}) {
                 const std::string content = std::string("tree file ") + rel + " " + random_uuid();
                 const fs::path p = run.home / rel;
                 write(p, content);
                 sync_file(p);
                 run.originals[p] = content;
                 run.adding[p.filename().string()] = content;
             }
             for (const char* dir : {"tree/inner/deeper", "tree/inner", "tree", "."})
                 sync_directory(run.home / dir);
         },
         [](SweepRun& run) {
             try {
                 const ImportOutcome outcome = import_directory(*run.state, run.home / "tree", "");
                 return outcome.added == 3 && outcome.not_added == 0 && outcome.originals_left == 0
                            ? Said::success
                            : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"the extraction of the whole vault", true,
         [](SweepRun& run) {
             fs::create_directories(run.home / "out");
             sync_directory(run.home);
             for (const auto& [name, content] : run.stored) run.leaving[name] = run.home / "out" / name;
         },
         [](SweepRun& run) {
             try {
                 const ExtractOutcome outcome = _extract_nodes_recursive(
                     *run.state, top_level_nodes(*run.state), run.home / "out", false);
                 return outcome.failed == 0 && outcome.extracted == 2 && outcome.containers_left == 0
                            ? Said::success
                            : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"a new folder, a rename and a move", true,
         [](SweepRun& run) { run.renaming["old-a.txt"] = "renamed-a.txt"; },
         [](SweepRun& run) {
             try {
                 const std::string folder = run.state->add_folder("new folder", "root");
                 for (const Node& n : run.state->nodes()) {
                     if (n.name == "old-a.txt") run.state->rename(n.id, "renamed-a.txt");
                     if (n.name == "old-b.txt") run.state->move_items({n.id}, folder);
                 }
                 run.state->save_index();
                 return Said::success;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"sealing back an opened copy", true,
         [](SweepRun& run) {
             const std::string content = "edited " + random_uuid();
             // As the application saved it (and the system flushed it).
             write(run.state->temp_dir / "old-a.txt", content);
             sync_file(run.state->temp_dir / "old-a.txt");
             sync_directory(run.state->temp_dir);
             run.originals[run.state->temp_dir / "old-a.txt"] = content;
             run.replacing["old-a.txt"] = content;
         },
         [](SweepRun& run) {
             try {
                 std::string id;
                 for (const Node& n : run.state->nodes())
                     if (n.name == "old-a.txt") id = n.id;
                 const SealBack back = seal_copy_back(*run.state, id, run.state->temp_dir / "old-a.txt");
                 return back.outcome == SealBack::Outcome::sealed ? Said::success : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"the lock of an opened copy that was changed", true,
         [](SweepRun& run) {
             // "old-a.txt" opened (its application keeps it) and saved by
             // its application; its watcher is gone, as at a lock that takes
             // it over.
             WatcherOptions options;
             options.release = CopyRelease::when_closed;
             options.settle = std::chrono::milliseconds(20);
             options.open_copy = [](const fs::path&) {};
             run.watchers = std::make_unique<FileWatchers>(*run.state, options);
             std::string id;
             for (const Node& n : run.state->nodes())
                 if (n.name == "old-a.txt") id = n.id;
             run.watchers->open_file_watchdog(id, *run.state->find(id));
             for (int i = 0; i < 500 && run.watchers->registered_copies().empty(); ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             run.watchers->stop_all();
             ASSERT_EQ(run.watchers->registered_copies().size(), 1u);
             const fs::path copy = run.watchers->registered_copies().begin()->first;
             const std::string edit = "saved in its application " + random_uuid();
             write(copy, edit);
             sync_file(copy);
             std::this_thread::sleep_for(std::chrono::milliseconds(40));  // quiet since
             run.replacing["old-a.txt"] = edit;
             run.originals[copy] = edit;
         },
         [](SweepRun& run) {
             try {
                 // The lock's work: the copy closed, what is left beside it
                 // brought in, the index saved.
                 bool told = !run.watchers->sync_temp_files(std::chrono::seconds(1)).empty();
                 const std::vector<LeftFile> left = run.watchers->sweep_copies_folder();
                 if (!left.empty()) told = !run.watchers->recover(left).failed.empty() || told;
                 run.state->save_index();
                 const FileWatchers::Notices notices = run.watchers->take_notices();
                 told = told || !notices.not_destroyed.empty();
                 return told ? Said::failure : Said::success;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"bringing back a container the list lost", true,
         [](SweepRun& run) {
             const std::string content = "lost " + random_uuid();
             const std::string enc = random_uuid() + ".enc";
             const std::vector<std::uint8_t> bytes(content.begin(), content.end());
             seal_from_memory(run.dek, bytes, run.state->vault_dir / enc);
             sync_file(run.state->vault_dir / enc);
             sync_directory(run.state->vault_dir);
             run.recovering[enc] = content;
         },
         [](SweepRun& run) {
             try {
                 std::vector<std::string> containers;
                 for (const auto& [enc, content] : run.recovering) containers.push_back(enc);
                 const RepairReport report = bring_back_orphans(*run.state, run.dek, containers);
                 return report.all_done() ? Said::success : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"the recovery of kept copies", true,
         [](SweepRun& run) {
             // An edit of a stored file, and a file saved beside the copies,
             // both left by a session that could not seal them.
             const std::string edit = "edit kept " + random_uuid();
             const std::string saved = "saved as " + random_uuid();
             const fs::path copy = run.state->temp_dir / "old-a.txt";
             const fs::path other = run.state->temp_dir / "saved-as.txt";
             write(copy, edit);
             write(other, saved);
             sync_file(copy);
             sync_file(other);
             sync_directory(run.state->temp_dir);
             run.replacing["old-a.txt"] = edit;
             run.originals[copy] = edit;
             run.originals[other] = saved;
             run.adding["saved-as.txt"] = saved;
         },
         [](SweepRun& run) {
             try {
                 std::string id;
                 for (const Node& n : run.state->nodes())
                     if (n.name == "old-a.txt") id = n.id;
                 const std::vector<LeftFile> left = {
                     {run.state->temp_dir / "old-a.txt", id, std::nullopt, "old-a.txt"},
                     {run.state->temp_dir / "saved-as.txt", "", std::nullopt, ""}};
                 const BroughtBack back = bring_back(*run.state, left, {run.state->temp_dir});
                 return back.still_left.empty() && back.recovery.failed.empty() ? Said::success
                                                                                : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"moving a file whose folder is gone to the top", true,
         [](SweepRun& run) {
             // A file whose folder the list lost.
             const std::string content = "orphaned " + random_uuid();
             const std::string enc = random_uuid() + ".enc";
             const std::vector<std::uint8_t> bytes(content.begin(), content.end());
             seal_from_memory(run.dek, bytes, run.state->vault_dir / enc);
             run.state->add_node(file_node(random_uuid(), "lost-parent.txt", "gone-folder", enc,
                                           std::to_string(content.size()), std::nullopt));
             run.state->save_index();
             sync_directory(run.state->vault_dir);
             run.stored["lost-parent.txt"] = content;
         },
         [](SweepRun& run) {
             try {
                 std::vector<std::string> ids;
                 for (const Node& n : run.state->nodes())
                     if (n.name == "lost-parent.txt") ids.push_back(n.id);
                 return move_to_root(*run.state, ids).all_done() ? Said::success : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"removing entries whose container is gone", true,
         [](SweepRun& run) {
             run.state->add_node(
                 file_node(random_uuid(), "gone.txt", "root", random_uuid() + ".enc", "3", std::nullopt));
             run.state->save_index();
             sync_directory(run.state->vault_dir);
             run.deleting.insert("gone.txt");
             run.damaged.insert("gone.txt");
         },
         [](SweepRun& run) {
             try {
                 std::vector<std::string> ids;
                 for (const Node& n : run.state->nodes())
                     if (n.name == "gone.txt") ids.push_back(n.id);
                 return remove_missing_entries(*run.state, ids).all_done() ? Said::success : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"writing out the readable part of a file", true,
         [](SweepRun& run) {
             fs::create_directories(run.home / "out");
             sync_directory(run.home);
         },
         [](SweepRun& run) {
             try {
                 std::string id;
                 for (const Node& n : run.state->nodes())
                     if (n.name == "old-a.txt") id = n.id;
                 const PartialExtraction part =
                     extract_readable_part(*run.state, run.dek, id, run.home / "out");
                 // The readable part of a whole file is the file.
                 const auto found = part.path.empty() ? std::string() : read(part.path);
                 return found == run.stored.at("old-a.txt") ? Said::success : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         },
         true},
        {"removing what interrupted writes left", true,
         [](SweepRun& run) {
             // A temporary file of an index save that never finished.
             write(run.state->vault_dir / (".vault_index.enc." + random_uuid() + ".tmp"), "half");
             sync_directory(run.state->vault_dir);
         },
         [](SweepRun& run) {
             try {
                 std::vector<std::string> names;
                 for (const auto& e : fs::directory_iterator(run.state->vault_dir))
                     if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
                 return remove_leftovers(*run.state, names).all_done() ? Said::success : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
        {"the deletion of a file", true, [](SweepRun& run) { run.deleting.insert("old-b.txt"); },
         [](SweepRun& run) {
             try {
                 std::vector<std::string> ids;
                 for (const Node& n : run.state->nodes())
                     if (n.name == "old-b.txt") ids.push_back(n.id);
                 const DeleteOutcome outcome = delete_nodes(*run.state, ids);
                 return outcome.failed == 0 && outcome.deleted == 1 && outcome.containers_left == 0
                            ? Said::success
                            : Said::failure;
             } catch (const std::exception&) {
                 return Said::failure;
             }
         }},
    };
    return ops;
}

class FaultSweep : public ::testing::TestWithParam<Operation> {
protected:
    void TearDown() override {
        std::error_code ec;
        for (const auto& home : homes_) fs::remove_all(home, ec);
    }
    std::unique_ptr<SweepRun> prepared() {
        auto run = fresh_run(GetParam().made);
        run->writes_out = GetParam().writes_out;
        GetParam().prepare(*run);
        homes_.push_back(run->home);
        return run;
    }
    std::vector<fs::path> homes_;
};

TEST_P(FaultSweep, NothingIsLostWhateverCallFailsOrWhereverThePowerGoes) {
    const Operation& op = GetParam();
    std::vector<platform::FileCall> calls;
    {
        auto run = prepared();
        FaultyDisk disk(run->home);
        const Said said = op.act(*run);
        calls = disk.call_kinds();
        if (std::getenv("SWEEP_SHOW"))
            for (auto c : calls) std::cout << call_name(c) << "\n";
        ASSERT_EQ(said, Said::success) << op.name << " fails on a good disk";
        ASSERT_FALSE(calls.empty());
        run->watchers.reset();
        run->state.reset();
        const auto found = problems(*run, said, false, false);
        ASSERT_TRUE(found.empty()) << "on a good disk: " << found.front();
    }
    // Each problem with the first case that showed it.
    std::map<std::string, std::string> seen;
    const auto note = [&](const std::vector<std::string>& found, const std::string& what) {
        for (const auto& p : found) seen.emplace(p, what);
    };
    for (std::size_t i = 1; i <= calls.size(); ++i) {
        const std::string call = "call " + std::to_string(i) + " of " + std::to_string(calls.size()) + " (" +
                                 call_name(calls[i - 1]) + ")";
        for (const Fault fault : all_faults()) {
            auto run = prepared();
            Said said;
            bool struck;
            {
                FaultyDisk disk(run->home);
                disk.fail_call(i, fault);
                said = op.act(*run);
                struck = disk.struck();
            }
            run->watchers.reset();
            run->state.reset();
            note(problems(*run, said, struck, false), call + " fails with " + fault_name(fault));
        }
        {
            auto run = prepared();
            Said said;
            {
                FaultyDisk disk(run->home);
                disk.cut_power_after(i);
                said = op.act(*run);
                run->watchers.reset();
                run->state.reset();
                disk.apply_power_cut();
            }
            note(problems(*run, said, i < calls.size(), true), "the power is cut after " + call);
        }
        // The call fails, the operation goes on to its end, and then the
        // power goes: what it destroyed on the strength of the failed call
        // must not be lost (a folder flush that failed leaves a rename
        // undone by the cut).
        auto run = prepared();
        Said said;
        {
            FaultyDisk disk(run->home);
            disk.fail_call(i, Fault::io_error);
            said = op.act(*run);
            run->watchers.reset();
            run->state.reset();
            disk.apply_power_cut();
        }
        note(problems(*run, said, true, true), call + " fails with an I/O error, then the power is cut");
    }
    std::cout << op.name << ": " << calls.size() << " calls swept, each failed " << all_faults().size()
              << " ways, the power cut after it, and failed with the power cut at the end\n";
    for (const auto& [problem, first] : seen) ADD_FAILURE() << problem << " (first when " << first << ")";
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
                             return name;
                         });

}  // namespace
}  // namespace calcvault::testing
