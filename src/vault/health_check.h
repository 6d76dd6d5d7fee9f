#pragma once

// The vault's health check: reads the vault folder and the index and names
// what is wrong with them, changing nothing on the disk. Containers are
// authenticated chunk by chunk on several threads; their plaintext exists
// only in a few wiped buffers in memory, never in a file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault/vault_index.h"

namespace calcvault {

class VaultState;

// What a finding is about, in the groups the report shows.
enum class HealthGroup : std::uint8_t {
    damaged,    // a listed container that does not read back whole
    missing,    // a listed container that is not there
    orphan,     // a container that no node lists
    structure,  // the index's own links and names
    leftover,   // what an interrupted write left, and a damaged key store
};

enum class HealthIssue : std::uint8_t {
    damaged_container,      // group damaged: `fault` says how
    missing_container,      // group missing
    orphan_container,       // group orphan: `readable` says whether it reads back whole
    lost_parent,            // group structure: the "parent" names no node
    parent_not_folder,      // the "parent" names a node that is not a folder
    parent_cycle,           // "parent" links that close a loop: `related_ids` holds it
    no_container_name,      // a file node without "enc_file" (or with "")
    shared_container,       // a container named by an earlier node too (`related_ids`)
    unsafe_container_name,  // "enc_file" is not a plain name of a container in the vault folder
    crash_leftover,         // a temporary file of an interrupted write (`container` names it), by the
                            // rule of is_crash_leftover() (vault/vault_state.h)
    bad_salt,               // "salt.bin" missing, not a regular file or not 16 bytes
    bad_master_key,         // "master.key" missing, not a regular file or not 60 bytes
};

HealthGroup health_group(HealthIssue issue);

// A container name that names a file of its own in the vault folder: a plain
// name (no separator, no ":", not "." or ".."), and none of the vault's own
// files ("salt.bin", "master.key", the index and its previous generation,
// "SecureTemp", "instance.lock"). Anything else in a node's "enc_file" is
// never opened, written or removed.
bool is_safe_container_name(std::string_view name);
// A name as the vault gives containers ("<uuid>.enc"): a file of that name
// that no node lists is an orphan.
bool looks_like_container(std::string_view name);
// "damaged_container", "lost_parent", ...: for logs and tests.
std::string_view health_issue_name(HealthIssue issue);

// How a container fails to read back.
enum class ContainerFault : std::uint8_t {
    none,              // every chunk authenticates
    failed_tag,        // chunk `failed_chunk` does not authenticate (wrong key or damaged data)
    cut_chunk,         // the file ends inside chunk `failed_chunk`
    cut_length_field,  // the file ends inside the length field of chunk `failed_chunk`
    bad_length_field,  // chunk `failed_chunk` has a length field no sealing writes
    cut_nonce,         // the file is shorter than its 8-byte nonce (it has 1 to 7 bytes)
    symbolic_link,     // the name is a symbolic link (never followed)
    not_regular_file,  // a folder, device, pipe or socket
    several_links,     // a regular file with more than one hard link, whose content reads back
                       // whole (a fault of the content is given before this one)
    read_error,        // it could not be opened or read (`error` holds the error number)
};
std::string_view container_fault_name(ContainerFault fault);

// The result of reading one container.
struct ContainerCheck {
    ContainerFault fault = ContainerFault::none;
    std::uint64_t failed_chunk = 0;    // the 0-based chunk that failed (chunk faults only)
    std::uint64_t readable_bytes = 0;  // leading plaintext bytes that authenticate (all, when whole)
    std::uint64_t sealed_bytes = 0;    // bytes of the container read
    int error = 0;                     // for read_error: errno's number (std::errc)
    bool whole() const { return fault == ContainerFault::none; }
};

// Reads the container at `path` (never through a symbolic link, never
// blocking on a pipe) and authenticates it chunk by chunk, without writing
// anything. Gives how many leading plaintext bytes authenticate, which a
// recovery of a damaged container can bring back. A container that is not
// there gives read_error with ENOENT. Throws std::invalid_argument for a key
// that is not 32 bytes.
ContainerCheck check_container(std::span<const std::uint8_t> key, const std::filesystem::path& path);

struct HealthFinding {
    HealthIssue issue{};
    std::string node_id;    // the node concerned ("" for none)
    std::string container;  // the container or file name in the vault folder ("" for none)
    std::string detail;     // one line in English, for logs
    // Containers (damaged and orphans): how they read.
    ContainerFault fault = ContainerFault::none;
    std::uint64_t failed_chunk = 0;
    std::uint64_t readable_bytes = 0;
    bool readable = false;  // the whole container authenticates (an orphan that can be brought back)
    // A cycle: its nodes in "parent" order, starting at the earliest in the
    // index; a shared container: the node that named it first.
    std::vector<std::string> related_ids;
    HealthGroup group() const { return health_group(issue); }
};

struct HealthReport {
    // Structure and leftovers first, then the containers in index order,
    // then the orphans by name.
    std::vector<HealthFinding> findings;
    std::uint64_t files_checked = 0;  // file nodes whose container was read
    std::uint64_t files_whole = 0;    // of those, the ones whose container is whole
    std::uint64_t bytes_checked = 0;  // container bytes read (orphans included)
    bool cancelled = false;           // stopped before every container was read
    bool healthy() const { return findings.empty() && !cancelled; }
};

// Told how the check advances and asked whether to stop. Called from the
// check's worker threads, several at once: implementations are thread-safe
// and do not throw.
class HealthProgress {
public:
    virtual ~HealthProgress() = default;
    // Once, before any container is read: the containers and their bytes.
    virtual void set_totals(std::uint64_t files, std::uint64_t bytes) = 0;
    // Bytes of the container in hand, a few times per megabyte.
    virtual void add_bytes(std::uint64_t bytes) = 0;
    // One container read, whatever it held.
    virtual void file_done() = 0;
    // Asked before each container: true stops the check there.
    virtual bool stop_requested() const = 0;
};

// Checks the vault: `nodes` is the index (VaultState::nodes()), `key` the
// DEK. Reads the vault folder and the containers, on
// std::thread::hardware_concurrency() threads (at least one), each holding a
// few chunks whatever the file sizes; writes nothing anywhere. Throws
// std::invalid_argument for a key that is not 32 bytes and
// std::filesystem::filesystem_error when the vault folder cannot be listed.
HealthReport check_vault(const VaultState& state, std::span<const std::uint8_t> key,
                         const std::vector<Node>& nodes, HealthProgress* progress = nullptr);

}  // namespace calcvault
