#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "vault/sealed_stream.h"
#include "vault/vault_index.h"

namespace calcvault {

class VaultState;

// How far a background task has come, read as one piece.
struct ProgressSnapshot {
    bool counted = false;  // the totals are known
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

struct ProgressTotals {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Shared between a task's worker, which reports each item it has handled and
// asks whether to stop, and the progress window, which reads it a few dozen
// times a second and may ask the task to stop. Lock-free: a report costs the
// worker a few atomic additions, whatever the number of items.
class TaskProgress {
public:
    // A cancellable task stops after the item in hand when asked to.
    explicit TaskProgress(bool cancellable = false) : cancellable_(cancellable) {}
    TaskProgress(const TaskProgress&) = delete;
    TaskProgress& operator=(const TaskProgress&) = delete;

    bool cancellable() const { return cancellable_; }

    // The totals, once known (until then the window's bar keeps moving).
    void set_totals(ProgressTotals totals);
    // One item handled, whether it succeeded or not, with its bytes.
    void item_done(std::uint64_t bytes);
    // Bytes of the item in hand, for a task that reports within one item.
    void add_bytes(std::uint64_t bytes);

    // Asks a cancellable task to stop after the item in hand; ignored by the
    // others.
    void request_cancel();
    // Asks any task to stop at once, cancellable or not (a lock nobody
    // answers, the session's end): an item worked through with ItemProgress
    // is left in the middle (its byte reports throw TaskStopped), and the
    // task stops before the next item as after a cancel. A task that checks
    // nothing runs to its end.
    void request_stop_now() {
        stop_now_.store(true, std::memory_order_release);
        cancel_.store(true, std::memory_order_release);
    }
    bool cancel_requested() const { return cancel_.load(std::memory_order_acquire); }
    bool stop_now_requested() const { return stop_now_.load(std::memory_order_acquire); }

    ProgressSnapshot snapshot() const;
    // How many reports came from within items (add_bytes), for a check that
    // a long item moves the bar on its way.
    std::uint64_t byte_reports() const { return byte_reports_.load(std::memory_order_relaxed); }

private:
    const bool cancellable_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> stop_now_{false};
    std::atomic<bool> counted_{false};
    std::atomic<std::uint64_t> files_done_{0};
    std::atomic<std::uint64_t> files_total_{0};
    std::atomic<std::uint64_t> bytes_done_{0};
    std::atomic<std::uint64_t> bytes_total_{0};
    std::atomic<std::uint64_t> byte_reports_{0};
};

// For operations whose progress is optional (null: nothing reported).
inline bool cancel_requested(const TaskProgress* progress) {
    return progress && progress->cancel_requested();
}
inline void report_item(TaskProgress* progress, std::uint64_t bytes) {
    if (progress) progress->item_done(bytes);
}

// Thrown from an item's byte reports once its task is asked to stop at once
// (TaskProgress::request_stop_now): the sealed stream stops where it is, and
// the operation removes what it had made of the item, which stays where it
// was, and stops. A stop, not a failure: nothing of it is shown to the user.
class TaskStopped : public std::exception {
public:
    const char* what() const noexcept override { return "the task was asked to stop at once"; }
};

// The bytes of one item, reported while a sealed stream works through it (so
// that one large file moves the bar) and completed when the item is done: the
// item then counts for exactly the bytes it was counted for, whatever was
// reported on the way. Without a TaskProgress nothing is reported.
class ItemProgress {
public:
    ItemProgress(TaskProgress* progress, std::uint64_t bytes) : progress_(progress), bytes_(bytes) {}
    ItemProgress(const ItemProgress&) = delete;
    ItemProgress& operator=(const ItemProgress&) = delete;

    // For the sealed-stream functions; empty without a TaskProgress. Throws
    // TaskStopped once the task is asked to stop at once; a report of 0
    // bytes only asks that (for work on the item that adds no bytes, such as
    // reading back what was written).
    ByteProgress on_bytes();
    // The item is done (whether it succeeded or not).
    void done();

private:
    TaskProgress* progress_;
    std::uint64_t bytes_;
    std::atomic<std::uint64_t> reported_{0};
};

// The bytes one path on disk counts for: a regular file's size (a link is
// not followed), otherwise 0.
std::uint64_t file_bytes(const std::filesystem::path& path);

// What importing `files` will go through: one item each, with its bytes.
ProgressTotals count_files(const std::vector<std::filesystem::path>& files);

// What importing `folder` will go through: every entry below it that is not
// a folder counts as one item (links to folders are not entered, unreadable
// folders are skipped). The walk holds one listing per level, never a list of
// the tree; it stops early (partial totals) when `progress` asks to.
ProgressTotals count_folder(const std::filesystem::path& folder, const TaskProgress* progress = nullptr);

// The bytes a file node counts for: the size of its container.
std::uint64_t container_bytes(const VaultState& state, const Node& node);

// What extracting or deleting `node_ids` will go through: the file nodes at
// and below them, with their containers' sizes (bytes only when with_bytes).
ProgressTotals count_nodes(const VaultState& state, const std::vector<std::string>& node_ids,
                           bool with_bytes);

// The line under the progress window's message, e.g.
// "12 מתוך 340 קבצים · 1.2 GB מתוך 4.0 GB" (each size led by a
// left-to-right mark); empty until the totals are known.
std::string progress_detail_text(const ProgressSnapshot& snapshot);

// How full the bar is, in thousandths; -1 while the totals are unknown (the
// bar keeps moving).
int progress_permille(const ProgressSnapshot& snapshot);

}  // namespace calcvault
