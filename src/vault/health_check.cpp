/*
 * Reads an index's nodes, the key files and the sealed containers, and reports what does not fit,
 * changing nothing on the disk. check_vault first looks at parents and container names, making one
 * job for each distinct name, then at the vault folder, whose orphans become jobs behind the
 * listed ones. Worker threads draw jobs from a shared counter, each with its own cipher and
 * buffer, and check_with opens the chunks only to test them. Findings about containers are written
 * after the threads have joined, in job order, so thread timing does not change their order.
 */
#include "vault/health_check.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/files.h"
#include "vault/key_store.h"
#include "vault/random.h"
#include "vault/sealed_chunks.h"
#include "vault/sealed_stream.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;

using sealed::kBaseNonceSize;
using sealed::kLengthSize;
using sealed::kMaxCounter;
using sealed::kMaxSealedChunk;
using sealed::kSlot;
using sealed::kTagSize;
// Chunks read per system call: the buffer each worker holds (about 256 KiB).
constexpr std::size_t kChunksPerRead = 4;
// Must hold at least one length field with the largest chunk: check_with reads again from the
// start of a chunk that does not fit, and would otherwise never get past it.
constexpr std::size_t kWindow = kChunksPerRead * kSlot;

// A key of the wrong size is the caller's error and is thrown before any file is read, so it
// cannot pass for damage in the containers.
void check_key(std::span<const std::uint8_t> key) {
    if (key.size() != KEY_SIZE)
        throw std::invalid_argument("the key must be 32 bytes, not " + std::to_string(key.size()));
}

// Reads one container with a worker's cipher and buffer (kWindow bytes),
// wiping what the buffer held before returning.
ContainerCheck check_with(sealed::ChunkCipher& gcm, std::span<std::uint8_t> buf, const fs::path& path,
                          HealthProgress* progress) {
    // No line below sets the fault to none: a container read to its end with a single link keeps
    // the value `c` starts with.
    ContainerCheck c;
    // Never through a symbolic link, never waiting on a FIFO.
    platform::OpenOptions options;
    options.non_blocking = true;
    std::error_code ec;
    platform::File file = platform::File::open(path, options, ec);
    if (!file) {
        if (ec == std::errc::too_many_symbolic_link_levels) {
            c.fault = ContainerFault::symbolic_link;
        } else if (ec == std::errc::no_such_device_or_address) {  // a socket
            c.fault = ContainerFault::not_regular_file;
        } else {
            // The number is kept as well as the fault, because check_vault tells a missing
            // container from other read errors by it.
            c.fault = ContainerFault::read_error;
            c.error = ec.value();
        }
        return c;
    }
    // Asked of the open file, not of the path, so the answer is about the very file that is read
    // below, even if the name is replaced meanwhile.
    const auto info = file.info(ec);
    if (!info) {
        c.fault = ContainerFault::read_error;
        c.error = ec.value();
        return c;
    }
    if (!info->regular()) {
        c.fault = ContainerFault::not_regular_file;
        return c;
    }
    // A second link is still read: it may be a leftover name of an
    // interrupted write, and the content may be whole.
    const bool several_links = info->links != 1;
    file.advise_sequential();

    // The most bytes any read has put in the buffer. A later, shorter read must not lower it, or
    // plaintext from an earlier window would stay behind.
    std::size_t filled = 0;  // bytes of `buf` to wipe
    // Holds `filled` by reference, so the value at the time of leaving counts, and the wipe
    // happens on each return below and on an exception.
    struct Wipe {
        std::span<std::uint8_t> buf;
        const std::size_t& filled;
        ~Wipe() { OPENSSL_cleanse(buf.data(), filled); }
    } wipe{buf, filled};

    std::array<std::uint8_t, kBaseNonceSize> base{};
    const std::size_t head = sealed::read_at(file, base.data(), base.size(), 0, ec);
    if (ec) {
        c.fault = ContainerFault::read_error;
        c.error = ec.value();
        return c;
    }
    // Set before the size test so that describe can name the length found: a file of 5 bytes is
    // told as having 5.
    c.sealed_bytes = head;
    if (head < kBaseNonceSize) {
        // Sealing writes the nonce first: a shorter file has lost its end.
        c.fault = ContainerFault::cut_nonce;
        return c;
    }

    // The offset of the first byte not yet checked, which is the start of a chunk at every read.
    // `chunk` counts from 0 through the whole file and goes into the nonce, so a chunk moved to
    // another position does not open.
    std::uint64_t off = kBaseNonceSize;
    std::uint64_t chunk = 0;
    for (;;) {
        const std::size_t got = sealed::read_at(file, buf.data(), kWindow, off, ec);
        if (ec) {
            c.fault = ContainerFault::read_error;
            c.error = ec.value();
            return c;
        }
        filled = std::max(filled, got);
        // A read shorter than the window is taken as the end of the file; whether a partial chunk
        // is a fault or merely continues in the next read depends on this.
        const bool ended = got < kWindow;
        std::size_t pos = 0;
        // Ends the check at the current chunk. The sealed bytes then count all that was read,
        // including what follows the bad chunk in this window.
        const auto fail = [&](ContainerFault f) {
            c.fault = f;
            c.failed_chunk = chunk;
            c.sealed_bytes = off + got;
            return c;
        };
        for (;;) {
            const std::size_t left = got - pos;
            if (left == 0) break;
            // Also makes the subtraction from `left` further down unable to wrap round.
            if (left < kLengthSize) {
                if (ended) return fail(ContainerFault::cut_length_field);
                break;
            }
            const std::uint8_t* p = buf.data() + pos;
            const std::size_t len = sealed::read_le32(p);
            // Tested before the length is compared with what is left: a damaged length is then
            // told as such and not as a cut chunk, and a chunk put off to the next read is sure to
            // fit in the window.
            if (len > kMaxSealedChunk) return fail(ContainerFault::bad_length_field);
            if (len > left - kLengthSize) {
                if (ended) return fail(ContainerFault::cut_chunk);
                break;
            }
            // The counter's limit comes first, so no nonce is made for a chunk beyond it. Chunks
            // are opened in place: the plaintext overwrites the sealed bytes in `buf`, which is
            // why the buffer is wiped.
            if (chunk > kMaxCounter ||
                !gcm.open(detail::sealed_chunk_nonce(base, chunk), buf.data() + pos + kLengthSize, len,
                          buf.data() + pos + kLengthSize))
                return fail(ContainerFault::failed_tag);
            c.readable_bytes += len - kTagSize;
            pos += kLengthSize + len;
            ++chunk;
        }
        // Advances only past whole chunks, so an unfinished one is read again from its length
        // field. With a window of 1000 bytes and chunks taking 300 each, three are opened, `pos`
        // is 900, and the next read starts at the fourth, whose first 100 bytes had already been
        // read.
        off += pos;
        c.sealed_bytes = off;
        if (progress && pos) progress->add_bytes(pos);
        // A file ending exactly at a window's end needs one more read, which gets 0 bytes and
        // returns here. Several links are told only now, so a fault in the content takes
        // precedence.
        if (ended && pos == got) {
            if (several_links) c.fault = ContainerFault::several_links;
            return c;
        }
    }
}

// Chunks are numbered from 0: when two chunks of 1000 plaintext bytes open and the next does not,
// the text says chunk 2 fails, with 2000 bytes before it read back.
std::string describe(const ContainerCheck& c) {
    const std::string chunk = "chunk " + std::to_string(c.failed_chunk);
    const std::string readable = "; " + std::to_string(c.readable_bytes) + " bytes before it read back";
    switch (c.fault) {
        case ContainerFault::none:
            return "reads back whole (" + std::to_string(c.readable_bytes) + " bytes)";
        case ContainerFault::failed_tag:
            return chunk + " fails authentication" + readable;
        case ContainerFault::cut_chunk:
            return chunk + " is cut short by the end of the file" + readable;
        case ContainerFault::cut_length_field:
            return "the length field of " + chunk + " is cut short by the end of the file" + readable;
        case ContainerFault::bad_length_field:
            return chunk + " has a length field no sealing writes" + readable;
        case ContainerFault::cut_nonce:
            return "the file has " + std::to_string(c.sealed_bytes) + " bytes, fewer than its 8-byte nonce";
        case ContainerFault::symbolic_link:
            return "a symbolic link, not a container";
        case ContainerFault::not_regular_file:
            return "not a regular file";
        case ContainerFault::several_links:
            return "a regular file with more than one link (its " + std::to_string(c.readable_bytes) +
                   " bytes read back)";
        case ContainerFault::read_error:
            return std::string("cannot be read: ") + std::strerror(c.error);
    }
    return {};
}

// Serves orphans too, which are reported whatever their check gave; `readable` tells those that
// read back from the others.
HealthFinding container_finding(HealthIssue issue, std::string node_id, std::string container,
                                const ContainerCheck& c) {
    HealthFinding f;
    f.issue = issue;
    f.node_id = std::move(node_id);
    f.container = std::move(container);
    f.detail = describe(c);
    f.fault = c.fault;
    f.failed_chunk = c.failed_chunk;
    f.readable_bytes = c.readable_bytes;
    f.readable = c.whole();
    return f;
}

// For issues told without a container's check: the fault and byte fields keep their defaults.
HealthFinding finding(HealthIssue issue, std::string node_id, std::string container, std::string detail) {
    HealthFinding f;
    f.issue = issue;
    f.node_id = std::move(node_id);
    f.container = std::move(container);
    f.detail = std::move(detail);
    return f;
}

// "salt.bin" and "master.key": there, regular, and of their size.
void check_key_file(const fs::path& path, std::size_t size, HealthIssue issue,
                    std::vector<HealthFinding>& out) {
    // Looks at the entry alone and never opens the file, so a file of the right size with wrong
    // content gives no finding. The tests exclude one another: at most one finding for each file.
    std::error_code ec;
    const auto info = platform::info_of(path, ec);  // a link is not followed
    const std::string name = platform::path_to_utf8(path.filename());
    if (!info) {
        out.push_back(finding(
            issue, "", name,
            name + (ec == std::errc::no_such_file_or_directory ? " is missing"
                                                               : " cannot be read: " + ec.message())));
    } else if (!info->regular()) {
        out.push_back(finding(issue, "", name, name + " is not a regular file"));
    } else if (static_cast<std::uint64_t>(info->size) != size) {
        out.push_back(
            finding(issue, "", name,
                    name + " has " + std::to_string(info->size) + " bytes, not " + std::to_string(size)));
    }
}

// "parent" links: a parent that is not there or not a folder, and loops
// (each reported once, from its earliest node in the index).
void check_parents(const std::vector<Node>& nodes, std::vector<HealthFinding>& out) {
    // The keys are views into the nodes' own ids, so `nodes` must stay unchanged while the map is
    // used. Of nodes with the same id, the first is the one found.
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) at.emplace(nodes[i].id, i);

    // An index no node can have, marking the end of a walk. Nodes whose parent is lost keep it
    // too, so they are reported once here and do not disturb the search for loops.
    constexpr std::size_t kTop = static_cast<std::size_t>(-1);
    std::vector<std::size_t> parent(nodes.size(), kTop);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& p = nodes[i].parent;
        if (!p || p->empty() || *p == "root") continue;
        const auto it = at.find(*p);
        if (it == at.end()) {
            out.push_back(finding(HealthIssue::lost_parent, nodes[i].id, "",
                                  "its parent " + *p + " is not in the index"));
            continue;
        }
        // Set even when the parent turns out not to be a folder, so a loop that passes through a
        // file is still found.
        parent[i] = it->second;
        if (!nodes[it->second].is_folder())
            out.push_back(finding(HealthIssue::parent_not_folder, nodes[i].id, "",
                                  "its parent " + *p + " is not a folder"));
    }

    // Each node has at most one parent: a walk from a node either reaches
    // the top, a node walked before, or a node of its own walk (a loop).
    enum : std::uint8_t { unseen, on_walk, done };
    // Nodes of the current walk are told from those of finished walks: meeting the first kind
    // closes a loop, meeting the second leads to ground already covered.
    std::vector<std::uint8_t> state(nodes.size(), unseen);
    std::vector<std::size_t> walk;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        walk.clear();
        std::size_t j = i;
        while (j != kTop && state[j] == unseen) {
            state[j] = on_walk;
            walk.push_back(j);
            j = parent[j];
        }
        if (j != kTop && state[j] == on_walk) {
            // The walk may have entered the loop from outside, and those nodes are left out. With
            // links 0 to 2, 2 to 1 and 1 to 2, the walk is 0, 2, 1 and stops at 2 again; the loop
            // is 2, 1, which the rotation turns into 1, 2 so that the report starts at the
            // earliest node.
            auto first = std::find(walk.begin(), walk.end(), j);
            std::vector<std::size_t> loop(first, walk.end());
            std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()), loop.end());
            HealthFinding f = finding(HealthIssue::parent_cycle, nodes[loop.front()].id, "", "");
            f.detail = "\"parent\" links close a loop:";
            for (std::size_t k : loop) {
                f.related_ids.push_back(nodes[k].id);
                f.detail += " " + nodes[k].id;
            }
            out.push_back(std::move(f));
        }
        // Marks the nodes leading into a loop as well as the loop itself. Later walks stop at
        // them, so a loop is not reported twice and each node is walked once.
        for (std::size_t k : walk) state[k] = done;
    }
}

// One container to read, however many nodes name it. `nodes` holds positions in the index's
// vector, not ids.
struct Job {
    std::string name;
    std::vector<std::size_t> nodes;  // the file nodes listing it; none for an orphan
    std::uint64_t size = 0;
};

}  // namespace

// The name gets joined to the vault folder, so it must not lead out of it or to one of the vault's
// own files. The view of forbidden characters is given its length, 4, because it contains a NUL:
// without it the view would end there and the colon would be let through.
bool is_safe_container_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0:", 4)) != std::string_view::npos)
        return false;
    // "instance.lock": the lock a running program holds on the vault folder.
    for (std::string_view own :
         {"salt.bin", "master.key", "vault_index.enc", "vault_index.prev.enc", "SecureTemp", "instance.lock"})
        if (name == own) return false;
    return true;
}

// A UUID's 36 characters and the 4 of ".enc" make 40. Other files ending in ".enc", such as the
// index, are thereby not taken for orphans.
bool looks_like_container(std::string_view name) {
    return name.size() == 40 && name.ends_with(".enc") && is_uuid_text(name.substr(0, 36));
}

HealthGroup health_group(HealthIssue issue) {
    switch (issue) {
        case HealthIssue::damaged_container:
            return HealthGroup::damaged;
        case HealthIssue::missing_container:
            return HealthGroup::missing;
        case HealthIssue::orphan_container:
            return HealthGroup::orphan;
        case HealthIssue::crash_leftover:
        case HealthIssue::bad_salt:
        case HealthIssue::bad_master_key:
            return HealthGroup::leftover;
        // The remaining issues concern the index itself: parents and container names. An issue
        // added without a case of its own lands here too.
        default:
            return HealthGroup::structure;
    }
}

std::string_view health_issue_name(HealthIssue issue) {
    switch (issue) {
        case HealthIssue::damaged_container:
            return "damaged_container";
        case HealthIssue::missing_container:
            return "missing_container";
        case HealthIssue::orphan_container:
            return "orphan_container";
        case HealthIssue::lost_parent:
            return "lost_parent";
        case HealthIssue::parent_not_folder:
            return "parent_not_folder";
        case HealthIssue::parent_cycle:
            return "parent_cycle";
        case HealthIssue::no_container_name:
            return "no_container_name";
        case HealthIssue::shared_container:
            return "shared_container";
        case HealthIssue::unsafe_container_name:
            return "unsafe_container_name";
        case HealthIssue::crash_leftover:
            return "crash_leftover";
        case HealthIssue::bad_salt:
            return "bad_salt";
        case HealthIssue::bad_master_key:
            return "bad_master_key";
    }
    // Reached by a value with no case above, such as an issue added without a name.
    return "unknown";
}

std::string_view container_fault_name(ContainerFault fault) {
    switch (fault) {
        case ContainerFault::none:
            return "none";
        case ContainerFault::failed_tag:
            return "failed_tag";
        case ContainerFault::cut_chunk:
            return "cut_chunk";
        case ContainerFault::cut_length_field:
            return "cut_length_field";
        case ContainerFault::bad_length_field:
            return "bad_length_field";
        case ContainerFault::cut_nonce:
            return "cut_nonce";
        case ContainerFault::symbolic_link:
            return "symbolic_link";
        case ContainerFault::not_regular_file:
            return "not_regular_file";
        case ContainerFault::several_links:
            return "several_links";
        case ContainerFault::read_error:
            return "read_error";
    }
    return "unknown";
}

// Checks a single container on the calling thread, with a cipher and buffer made for this call and
// no progress told.
ContainerCheck check_container(std::span<const std::uint8_t> key, const fs::path& path) {
    check_key(key);
    sealed::ChunkCipher gcm(key, /*encrypt=*/false);
    std::vector<std::uint8_t> buf(kWindow);
    return check_with(gcm, buf, path, nullptr);
}

// `state` supplies only the paths; the nodes come separately. Throws for a key of the wrong size,
// a vault folder that cannot be listed, or an error in a worker, whereas faults of single
// containers are returned as findings.
HealthReport check_vault(const VaultState& state, std::span<const std::uint8_t> key,
                         const std::vector<Node>& nodes, HealthProgress* progress) {
    check_key(key);
    HealthReport report;
    auto& out = report.findings;

    // ---- The index's structure.
    check_parents(nodes, out);
    std::vector<Job> jobs;
    std::unordered_map<std::string, std::size_t> listed;  // container name -> job
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        if (!n.is_file()) continue;
        if (!n.enc_file || n.enc_file->empty()) {
            out.push_back(
                finding(HealthIssue::no_container_name, n.id, "", "a file without a container name"));
            continue;
        }
        const std::string& name = *n.enc_file;
        // Such a name never becomes a job, so an index cannot make the check open a file outside
        // the vault folder.
        if (!is_safe_container_name(name)) {
            out.push_back(
                finding(HealthIssue::unsafe_container_name, n.id, name,
                        "the container name is not a plain name of a container in the vault folder"));
            continue;
        }
        // The job's future position is entered along with the name, so the new job must be
        // appended right away for the two to agree.
        const auto [it, added] = listed.emplace(name, jobs.size());
        if (added) {
            jobs.push_back(Job{name, {i}, 0});
            continue;
        }
        Job& job = jobs[it->second];
        // Compared with the first node naming the container: if A, B and C share one, B and C each
        // give a finding that refers to A, and the container is still read once.
        HealthFinding f = finding(HealthIssue::shared_container, n.id, name,
                                  "the container is named by " + nodes[job.nodes.front()].id + " too");
        f.related_ids.push_back(nodes[job.nodes.front()].id);
        out.push_back(std::move(f));
        job.nodes.push_back(i);
    }
    // Jobs before this position come from the index, those from it on are orphans; the results are
    // told apart by it.
    const std::size_t listed_jobs = jobs.size();

    // ---- The vault folder: the key store, leftovers and orphans.
    check_key_file(state.salt_file, SALT_SIZE, HealthIssue::bad_salt, out);
    check_key_file(state.master_key_file, MASTER_KEY_FILE_SIZE, HealthIssue::bad_master_key, out);
    std::vector<std::string> leftovers, orphans;
    for (const auto& entry : fs::directory_iterator(state.vault_dir)) {
        std::string name = platform::path_to_utf8(entry.path().filename());
        // Leftovers are tested first, so a temporary file is not also reported as an orphan.
        if (is_crash_leftover(name))
            leftovers.push_back(std::move(name));
        else if (looks_like_container(name) && !listed.contains(name))
            orphans.push_back(std::move(name));
    }
    // A folder's listing has no defined order; sorting gives the same report for the same folder.
    std::sort(leftovers.begin(), leftovers.end());
    std::sort(orphans.begin(), orphans.end());
    for (auto& name : leftovers)
        out.push_back(
            finding(HealthIssue::crash_leftover, "", name, "a temporary file of an interrupted write"));
    for (auto& name : orphans) jobs.push_back(Job{std::move(name), {}, 0});

    // ---- The containers, on several threads.
    std::uint64_t total_bytes = 0;
    // Sizes serve the progress totals only. A container that is missing or not a regular file
    // counts 0 and keeps its job, so that its check can tell the fault.
    for (Job& job : jobs) {
        std::error_code ec;
        const auto info = platform::info_of(state.vault_dir / job.name, ec);
        if (info && info->regular()) job.size = static_cast<std::uint64_t>(info->size);
        total_bytes += job.size;
    }
    if (progress) progress->set_totals(jobs.size(), total_bytes);

    // An entry still empty after the join means the container was not checked because of a stop.
    std::vector<std::optional<ContainerCheck>> results(jobs.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::mutex error_lock;
    const auto work = [&] {
        // An exception leaving a thread's function would end the whole program, so it is kept here
        // and rethrown on the calling thread.
        try {
            sealed::ChunkCipher gcm(key, /*encrypt=*/false);
            std::vector<std::uint8_t> buf(kWindow);
            // Looked at between containers only: one already begun is read to its end or its first
            // fault, even after a stop.
            while (!stop.load(std::memory_order_relaxed)) {
                if (progress && progress->stop_requested()) {
                    stop = true;
                    break;
                }
                // Hands each position to one worker, so the workers write to different entries of
                // `results` and need no lock for them.
                const std::size_t i = next.fetch_add(1);
                if (i >= jobs.size()) break;
                results[i] = check_with(gcm, buf, state.vault_dir / jobs[i].name, progress);
                if (progress) progress->file_done();
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(error_lock);
            if (!error) error = std::current_exception();
            stop = true;
        }
    };
    // hardware_concurrency() may return 0, hence the floor of 1. With 8 processors and 3 jobs
    // there are 3 threads; with no jobs, 1.
    const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                      std::max<std::size_t>(1, jobs.size()));
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread works too: of 3 threads, 2 are started here.
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    // Only after the joins: destroying a thread that has not been joined ends the program.
    if (error) std::rethrow_exception(error);

    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const Job& job = jobs[j];
        // A cancelled check still reports on the containers that were finished.
        if (!results[j]) {
            report.cancelled = true;
            continue;
        }
        const ContainerCheck& c = *results[j];
        report.bytes_checked += c.sealed_bytes;
        // An orphan is a finding even when it reads back whole, and belongs to no file, so the
        // file counts leave it out.
        if (j >= listed_jobs) {
            out.push_back(container_finding(HealthIssue::orphan_container, "", job.name, c));
            continue;
        }
        // Counts files, not containers: one container shared by two nodes adds 2.
        report.files_checked += job.nodes.size();
        if (c.whole()) {
            report.files_whole += job.nodes.size();
            continue;
        }
        const bool missing = c.fault == ContainerFault::read_error &&
                             c.error == static_cast<int>(std::errc::no_such_file_or_directory);
        // Each file naming the container gets its own finding, though the container was read once.
        for (std::size_t n : job.nodes) {
            if (missing)
                out.push_back(finding(HealthIssue::missing_container, nodes[n].id, job.name,
                                      "the container is not there"));
            else
                out.push_back(container_finding(HealthIssue::damaged_container, nodes[n].id, job.name, c));
        }
    }
    return report;
}

}  // namespace calcvault
