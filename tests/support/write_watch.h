#pragma once

// Watches folders for files the program creates, writes or moves in, to show
// that something was done from memory only. Linux (inotify); recursive:
// folders created under a watched one are watched too, and what was made in
// them before their watch began is reported.
//
//   WriteWatch watch(WriteWatch::usual_places(home));
//   ... the work that must write nothing ...
//   EXPECT_EQ(watch.changes(), std::vector<std::filesystem::path>{});
//
// Only what happens after the watch is made counts. inotify cannot tell
// which process wrote, so the folders watched must be the test's own: a test
// run points HOME, TMPDIR and XDG_RUNTIME_DIR at private folders (see
// private_environment()) before anything reads them. Files of the test
// program's own that it writes while watching (none, normally) are the
// caller's to filter.

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace calcvault::testing {

class WriteWatch {
public:
    // Starts watching every folder under each root (roots that lie inside
    // another root are watched once). A root that does not exist is skipped.
    explicit WriteWatch(const std::vector<std::filesystem::path>& roots) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
        for (const auto& root : roots) {
            std::error_code ec;
            if (std::filesystem::is_directory(root, ec)) watch_tree(root, /*report=*/false);
        }
    }
    ~WriteWatch() { ::close(fd_); }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Every path created, written (modified or closed after writing) or
    // moved in since the watch began, each once, sorted. Folders made count
    // as created.
    std::vector<std::filesystem::path> changes() {
        drain();
        return {seen_.begin(), seen_.end()};
    }

    // Where a program's files would land: `home`, $XDG_RUNTIME_DIR and the
    // temporary folder ($TMPDIR, else /tmp).
    static std::vector<std::filesystem::path> usual_places(const std::filesystem::path& home) {
        std::vector<std::filesystem::path> out{home};
        if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) out.emplace_back(run);
        out.push_back(std::filesystem::temp_directory_path());
        return out;
    }

    // Points HOME, TMPDIR and XDG_RUNTIME_DIR at new private folders under
    // `base` (mode 0700), so that what the program writes there is the
    // test's to see; call before anything (Qt, GStreamer) reads them.
    static void private_environment(const std::filesystem::path& base) {
        namespace fs = std::filesystem;
        for (const char* name : {"home", "tmp", "run"}) {
            fs::create_directories(base / name);
            fs::permissions(base / name, fs::perms::owner_all, fs::perm_options::replace);
        }
        ::setenv("HOME", (base / "home").c_str(), 1);
        ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
    }

private:
    void watch_tree(const std::filesystem::path& root, bool report) {
        add_watch(root);
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (report) seen_.insert(it->path());
            if (it->is_directory(ec) && !it->is_symlink(ec)) add_watch(it->path());
        }
    }

    void add_watch(const std::filesystem::path& dir) {
        for (const auto& [wd, path] : dirs_)
            if (path == dir) return;
        const int wd = ::inotify_add_watch(fd_, dir.c_str(),
                                           IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
        if (wd >= 0) dirs_[wd] = dir;
    }

    void drain() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) seen_.insert("<inotify queue overflow: events lost>");
                const auto dir = dirs_.find(e->wd);
                if (dir == dirs_.end() || e->len == 0) continue;
                const std::filesystem::path path = dir->second / e->name;
                seen_.insert(path);
                if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO))) watch_tree(path, true);
            }
        }
    }

    int fd_ = -1;
    std::map<int, std::filesystem::path> dirs_;
    std::set<std::filesystem::path> seen_;
};

}  // namespace calcvault::testing
