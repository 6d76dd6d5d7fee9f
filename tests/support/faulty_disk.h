#pragma once

// A disk that fails: installed as the file layer's watch, it counts the
// calls that change the disk, fails call N with a chosen cause, or cuts the
// power after call N and then rewrites a folder tree to what a power cut
// would have left of it.
//
// The model of a power cut (what it assumes of a Linux file system, ext4 in
// its default data=ordered mode, and keeps to; each point is the worst that
// file system allows, never better):
// - A file's bytes reach the disk by a data flush (fdatasync/fsync/syncfs):
//   its content after a power cut is what it held at its last flush, with
//   that length; bytes written since are lost. A file never flushed since it
//   was made is empty. (ext4 may write some of them earlier; the model keeps
//   none of them.)
// - A folder's entries (names created, renamed, linked or removed in it)
//   reach the disk by a flush of that folder (fsync on it, or syncfs): after
//   a power cut it holds the names it had at its last flush, each naming the
//   file (inode) it named then. A folder never flushed since it was made is
//   empty. (ext4's journal may commit them with another call; the model
//   does not count on it.)
// - The folder tree as it was when the disk was made is on the disk.
// - After the cut no call changes the disk any more: each fails with an I/O
//   error, as for a process that died with the machine.
// Symbolic links and other special files are kept as they were at the start.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace calcvault::testing {

enum class Fault { io_error, no_space, no_permission, short_write };

inline const char* fault_name(Fault f) {
    switch (f) {
        case Fault::io_error:
            return "an I/O error";
        case Fault::no_space:
            return "a full disk";
        case Fault::no_permission:
            return "no permission";
        case Fault::short_write:
            return "a short write";
    }
    return "?";
}

inline const char* call_name(platform::FileCall c) {
    using platform::FileCall;
    switch (c) {
        case FileCall::create:
            return "create";
        case FileCall::write:
            return "write";
        case FileCall::truncate:
            return "truncate";
        case FileCall::sync_data:
            return "flush";
        case FileCall::sync_folder:
            return "folder flush";
        case FileCall::sync_file_system:
            return "file system flush";
        case FileCall::rename:
            return "rename";
        case FileCall::link:
            return "link";
        case FileCall::remove:
            return "remove";
        case FileCall::make_folder:
            return "make folder";
    }
    return "?";
}

inline const std::vector<Fault>& all_faults() {
    static const std::vector<Fault> faults = {Fault::io_error, Fault::no_space, Fault::no_permission,
                                              Fault::short_write};
    return faults;
}

class FaultyDisk : public platform::FileCallWatch {
public:
    // Watches the calls of this process and models the tree below `root`
    // (whose own entry and everything above it are taken to be durable).
    explicit FaultyDisk(std::filesystem::path root) : root_(std::move(root)) {
        snapshot_tree(root_, folders_, data_);
        platform::set_file_call_watch(this);
    }
    ~FaultyDisk() override { platform::set_file_call_watch(nullptr); }
    FaultyDisk(const FaultyDisk&) = delete;
    FaultyDisk& operator=(const FaultyDisk&) = delete;

    // Fails call `n` (counting from 1) with `fault`.
    void fail_call(std::size_t n, Fault fault) {
        fail_at_ = n;
        fault_ = fault;
    }
    // Lets call `n` happen, then fails every later call.
    void cut_power_after(std::size_t n) { cut_after_ = n; }

    std::size_t calls() const { return calls_.load(); }
    // Whether the chosen call was reached (and failed, or the power cut).
    bool struck() const { return struck_.load(); }

    // Stops watching and rewrites the tree below the root to what the power
    // cut left of it.
    void apply_power_cut() {
        platform::set_file_call_watch(nullptr);
        std::lock_guard guard(lock_);
        struct stat st {};
        if (::lstat(root_.c_str(), &st) != 0) throw std::runtime_error("the modelled folder is gone");
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_))
            std::filesystem::remove_all(e.path(), ec);
        std::map<Id, std::filesystem::path> made;
        rebuild(root_, id_of(st), made);
    }

    // The calls made so far, in order.
    std::vector<platform::FileCall> call_kinds() {
        std::lock_guard guard(lock_);
        return kinds_;
    }

    Verdict before(platform::FileCall call, std::size_t bytes) noexcept override {
        const std::size_t n = ++calls_;
        try {
            std::lock_guard guard(lock_);
            kinds_.push_back(call);
        } catch (...) {
        }
        if (cut_after_ != 0 && n > cut_after_) {
            struck_ = true;
            return {std::make_error_code(std::errc::io_error), 0};
        }
        if (n != fail_at_) return {};
        struck_ = true;
        switch (fault_) {
            case Fault::io_error:
                return {std::make_error_code(std::errc::io_error), 0};
            case Fault::no_space:
                return {std::make_error_code(std::errc::no_space_on_device), 0};
            case Fault::no_permission:
                return {std::make_error_code(std::errc::permission_denied), 0};
            case Fault::short_write:
                // Half of a write, then the error a full disk gives; for the
                // other calls a full disk.
                if (call == platform::FileCall::write)
                    return {std::make_error_code(std::errc::no_space_on_device), bytes / 2};
                return {std::make_error_code(std::errc::no_space_on_device), 0};
        }
        return {};
    }

    void flushed(platform::FileCall call, std::intptr_t native) noexcept override {
        try {
            std::lock_guard guard(lock_);
            const int fd = static_cast<int>(native);
            struct stat st {};
            if (::fstat(fd, &st) != 0) return;
            if (call == platform::FileCall::sync_file_system) {
                folders_.clear();
                data_.clear();
                snapshot_tree(root_, folders_, data_);
            } else if (S_ISDIR(st.st_mode)) {
                folders_[id_of(st)] = entries_of(fd_path(fd));
            } else if (S_ISREG(st.st_mode)) {
                // Read through a descriptor of its own: the one flushed may
                // be open for writing only.
                const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
                if (own < 0) return;
                data_[id_of(st)] = content_of(own, st.st_size);
                ::close(own);
            }
        } catch (...) {
        }
    }

private:
    using Id = std::pair<std::uint64_t, std::uint64_t>;
    struct Entry {
        char type;  // 'f' file, 'd' folder, 'o' other (kept as a copy of how it was)
        Id id;
        std::filesystem::path original;  // for 'o': where it was at the start
    };
    using Entries = std::map<std::string, Entry>;

    static Id id_of(const struct stat& st) {
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
    static std::filesystem::path fd_path(int fd) {
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    }
    static std::string content_of(int fd, off_t size) {
        std::string s(static_cast<std::size_t>(size), '\0');
        std::size_t done = 0;
        while (done < s.size()) {
            const ssize_t r = ::pread(fd, s.data() + done, s.size() - done, static_cast<off_t>(done));
            if (r <= 0) break;
            done += static_cast<std::size_t>(r);
        }
        s.resize(done);
        return s;
    }
    static Entries entries_of(const std::filesystem::path& dir) {
        Entries out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) != 0) continue;
            const char type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
            out[e.path().filename().string()] = Entry{type, id_of(st), {}};
        }
        return out;
    }
    static void snapshot_tree(const std::filesystem::path& dir, std::map<Id, Entries>& folders,
                              std::map<Id, std::string>& data) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) return;
        Entries entries = entries_of(dir);
        for (auto& [name, e] : entries) {
            const auto p = dir / name;
            if (e.type == 'd') {
                snapshot_tree(p, folders, data);
            } else if (e.type == 'f') {
                const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    struct stat fst {};
                    if (::fstat(fd, &fst) == 0) data[e.id] = content_of(fd, fst.st_size);
                    ::close(fd);
                }
            } else {
                e.original = p;
            }
        }
        folders[id_of(st)] = std::move(entries);
    }

    // Makes the folder `dir` (already there) hold what survived of folder
    // `id`; `made` maps each file written to its first path (a second name
    // becomes a hard link again).
    void rebuild(const std::filesystem::path& dir, const Id& id, std::map<Id, std::filesystem::path>& made) {
        const auto it = folders_.find(id);
        if (it == folders_.end()) return;  // never flushed since it was made: empty
        for (const auto& [name, e] : it->second) {
            const auto p = dir / name;
            if (e.type == 'd') {
                std::filesystem::create_directory(p);
                rebuild(p, e.id, made);
            } else if (e.type == 'f') {
                if (const auto m = made.find(e.id); m != made.end()) {
                    std::filesystem::create_hard_link(m->second, p);
                    continue;
                }
                std::ofstream f(p, std::ios::binary | std::ios::trunc);
                if (const auto d = data_.find(e.id); d != data_.end()) f << d->second;
                made[e.id] = p;
            }
        }
    }

    std::filesystem::path root_;
    std::mutex lock_;
    std::map<Id, Entries> folders_;   // durable entries of each folder
    std::map<Id, std::string> data_;  // durable content of each file
    std::atomic<std::size_t> calls_{0};
    std::vector<platform::FileCall> kinds_;
    std::atomic<bool> struck_{false};
    std::size_t fail_at_ = 0;
    Fault fault_ = Fault::io_error;
    std::size_t cut_after_ = 0;
};

}  // namespace calcvault::testing
