#include "operations/progress.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "operations/common.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;

namespace calcvault {

void TaskProgress::set_totals(ProgressTotals totals) {
    files_total_.store(totals.files, std::memory_order_relaxed);
    bytes_total_.store(totals.bytes, std::memory_order_relaxed);
    counted_.store(true, std::memory_order_release);
}

void TaskProgress::item_done(std::uint64_t bytes) {
    bytes_done_.fetch_add(bytes, std::memory_order_relaxed);
    files_done_.fetch_add(1, std::memory_order_release);
}

void TaskProgress::add_bytes(std::uint64_t bytes) {
    bytes_done_.fetch_add(bytes, std::memory_order_release);
    byte_reports_.fetch_add(1, std::memory_order_relaxed);
}

void TaskProgress::request_cancel() {
    if (cancellable_) cancel_.store(true, std::memory_order_release);
}

ProgressSnapshot TaskProgress::snapshot() const {
    ProgressSnapshot s;
    s.counted = counted_.load(std::memory_order_acquire);
    s.files_done = files_done_.load(std::memory_order_acquire);
    s.bytes_done = bytes_done_.load(std::memory_order_acquire);
    s.files_total = files_total_.load(std::memory_order_relaxed);
    s.bytes_total = bytes_total_.load(std::memory_order_relaxed);
    return s;
}

ByteProgress ItemProgress::on_bytes() {
    if (!progress_) return {};
    return [this](std::uint64_t n) {
        if (progress_->stop_now_requested()) throw TaskStopped();
        // Never beyond what the item was counted for (a file that grew).
        std::uint64_t before = reported_.load(std::memory_order_relaxed);
        std::uint64_t now;
        do {
            now = std::min(bytes_, before + n);
        } while (!reported_.compare_exchange_weak(before, now, std::memory_order_relaxed));
        if (now > before) progress_->add_bytes(now - before);
    };
}

void ItemProgress::done() {
    if (progress_) progress_->item_done(bytes_ - reported_.load(std::memory_order_relaxed));
}

std::uint64_t file_bytes(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return 0;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

ProgressTotals count_files(const std::vector<fs::path>& files) {
    ProgressTotals totals;
    for (const auto& f : files) {
        ++totals.files;
        totals.bytes += file_bytes(f);
    }
    return totals;
}

ProgressTotals count_folder(const fs::path& folder, const TaskProgress* progress) {
    ProgressTotals totals;
    std::error_code ec;
    // recursive_directory_iterator keeps one open listing per level and does
    // not follow links to folders below the top.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (cancel_requested(progress)) break;
        std::error_code e2;
        // A link to a folder is imported as a folder, not as an item.
        if (it->is_directory(e2)) continue;
        ++totals.files;
        if (!it->is_symlink(e2) && it->is_regular_file(e2)) {
            const auto size = it->file_size(e2);
            if (!e2) totals.bytes += size;
        }
    }
    return totals;
}

std::uint64_t container_bytes(const VaultState& state, const Node& node) {
    const auto container = container_path(state, node);
    return container ? file_bytes(*container) : 0;
}

ProgressTotals count_nodes(const VaultState& state, const std::vector<std::string>& node_ids,
                           bool with_bytes) {
    std::unordered_set<std::string> files;
    std::vector<fs::path> containers;
    state.read_index([&](const VaultIndex& index) {
        // Each node once, also when it is named twice or sits in a loop of
        // "parent" links.
        std::unordered_set<std::string> seen;
        std::vector<std::string> stack(node_ids.rbegin(), node_ids.rend());
        std::vector<std::string> children;
        while (!stack.empty()) {
            const std::string id = std::move(stack.back());
            stack.pop_back();
            if (!seen.insert(id).second) continue;
            const auto node = index.view(id);
            if (!node) continue;
            if (node->is_folder()) {
                if (id.empty()) continue;  // "" is the top level, never a folder's children
                children.clear();
                index.for_each_child(id, [&](NodeView c) { children.emplace_back(c.id()); });
                stack.insert(stack.end(), std::make_move_iterator(children.rbegin()),
                             std::make_move_iterator(children.rend()));
            } else {
                files.insert(id);
                if (with_bytes)
                    if (auto c = container_path(state, node->text(Field::enc_file)))
                        containers.push_back(std::move(*c));
            }
        }
    });
    ProgressTotals totals;
    totals.files = files.size();
    for (const auto& c : containers) totals.bytes += file_bytes(c);
    return totals;
}

namespace {

// Both counts of bytes are shown in the unit chosen for the total, so that
// they compare at a glance; above bytes with one decimal, to the nearest
// tenth.
struct SizeUnit {
    int shift;
    const char* name;
};

SizeUnit unit_for(std::uint64_t total) {
    if (total < (std::uint64_t{1} << 10)) return {0, "B"};
    if (total < (std::uint64_t{1} << 20)) return {10, "KB"};
    if (total < (std::uint64_t{1} << 30)) return {20, "MB"};
    return {30, "GB"};
}

// Each size begins with a LEFT-TO-RIGHT MARK: in the right-to-left line the
// number and its unit then stay together in their own order ("1.2 GB", not
// "GB 1.2").
const char* const kLeftToRight = "\u200E";

std::string in_unit(std::uint64_t n, SizeUnit unit) {
    if (unit.shift == 0) return kLeftToRight + std::to_string(n) + " B";
    const std::uint64_t one = std::uint64_t{1} << unit.shift;
    std::uint64_t whole = n >> unit.shift;
    // The remainder is below 2^30, so ten times it cannot overflow.
    std::uint64_t tenths = ((n & (one - 1)) * 10 + one / 2) >> unit.shift;
    if (tenths == 10) {
        ++whole;
        tenths = 0;
    }
    return kLeftToRight + std::to_string(whole) + "." + std::to_string(tenths) + " " + unit.name;
}

// Below this average size a file costs more in opening, flushing and
// removing than in sealing its bytes, so the bar counts files instead.
constexpr std::uint64_t kSmallFile = 256 << 10;

bool fill_by_files(const ProgressSnapshot& s) {
    return s.bytes_total == 0 || (s.files_total > 0 && s.bytes_total / s.files_total < kSmallFile);
}

}  // namespace

std::string progress_detail_text(const ProgressSnapshot& s) {
    if (!s.counted) return {};
    std::string files, bytes;
    // A single file says everything through its bytes.
    if (s.files_total >= 2 || (s.files_total == 1 && s.bytes_total == 0))
        files = std::to_string(std::min(s.files_done, s.files_total)) + " מתוך " +
                std::to_string(s.files_total) + " קבצים";
    if (s.bytes_total > 0) {
        const SizeUnit unit = unit_for(s.bytes_total);
        bytes =
            in_unit(std::min(s.bytes_done, s.bytes_total), unit) + " מתוך " + in_unit(s.bytes_total, unit);
    }
    if (!files.empty() && !bytes.empty()) return files + " · " + bytes;
    return files.empty() ? bytes : files;
}

int progress_permille(const ProgressSnapshot& s) {
    if (!s.counted) return -1;
    std::uint64_t done = s.bytes_done, total = s.bytes_total;
    if (fill_by_files(s)) {
        done = s.files_done;
        total = s.files_total;
    }
    if (total == 0) return 1000;  // nothing to go through
    done = std::min(done, total);
    // Scaled down first where done * 1000 would not fit.
    while (total > std::numeric_limits<std::uint64_t>::max() / 1000) {
        total >>= 10;
        done >>= 10;
    }
    return total == 0 ? 1000 : static_cast<int>(done * 1000 / total);
}

}  // namespace calcvault
