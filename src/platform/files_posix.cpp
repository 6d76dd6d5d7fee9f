// The file layer's POSIX side (Linux first; the calls Linux alone has are
// marked and fall back elsewhere).

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.h"

namespace calcvault::platform {
namespace {

// Turns file, folder and memory requests into POSIX calls and reports failures through a
// std::error_code that a successful call clears. File and Folder each own one descriptor in
// handle_; a Folder resolves names against that descriptor, so its path_ is only a label. Calls
// that change the disk first ask the shared g_watch pointer through allowed(), and successful
// flushes are reported back through tell_flushed(). Both conversions of errno, here and in
// check(), must come directly after the failed call, before anything else can overwrite it.
std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

// Folder::info_of and the non-following path lookup use calls that do not follow links, so the
// link case is reached there; after a following stat the type is the target's.
EntryType type_of(mode_t mode) noexcept {
    if (S_ISREG(mode)) return EntryType::regular;
    if (S_ISDIR(mode)) return EntryType::folder;
    if (S_ISLNK(mode)) return EntryType::link;
    return EntryType::other;
}

FileInfo info_from(const struct stat& st) noexcept {
    FileInfo info;
    info.type = type_of(st.st_mode);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.size = static_cast<std::int64_t>(st.st_size);
    // Seconds and nanoseconds become one signed count since 1970. A time half a second before 1970
    // is stored as tv_sec -1 and tv_nsec 500000000, which gives -500000000, so order is kept
    // across zero.
    info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    info.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    // The effective user id, asked once: the program never changes it, and
    // a stat per file must not cost a second call.
    static const uid_t user = ::geteuid();
    info.owned_by_user = st.st_uid == user;
    return info;
}

// Shared by File::open and File::open_in, so both read the options alike. O_CLOEXEC is set in the
// open itself; adding it afterwards would leave a moment in which another thread's fork and exec
// could inherit the descriptor.
int open_flags(const OpenOptions& o) noexcept {
    int flags = O_CLOEXEC;
    switch (o.access) {
        case Access::read:
            flags |= O_RDONLY;
            break;
        case Access::write:
            flags |= O_WRONLY;
            break;
        case Access::read_write:
            flags |= O_RDWR;
            break;
        case Access::none:
#ifdef O_PATH
            // O_PATH opens without needing the right to read the file. Such a descriptor serves
            // for fstat and as a reference, but read and write on it fail.
            flags |= O_PATH;
#else
            flags |= O_RDONLY;
#endif
            break;
    }
    switch (o.create) {
        case Create::no:
            break;
        case Create::if_missing:
            flags |= O_CREAT;
            break;
        case Create::exclusive:
            // O_EXCL makes an existing name an error (file_exists), links included, so success
            // means this very call made the file.
            flags |= O_CREAT | O_EXCL;
            break;
    }
    if (o.truncate) flags |= O_TRUNC;
    if (!o.follow_links) flags |= O_NOFOLLOW;
    if (o.non_blocking) flags |= O_NONBLOCK;
    return flags;
}

int fd_of(std::intptr_t h) noexcept { return static_cast<int>(h); }

// For calls that return 0 on success and set errno otherwise. The result must be passed straight
// in, with no other call between that could change errno.
bool check(int rc, std::error_code& ec) noexcept {
    if (rc == 0) {
        ec.clear();
        return true;
    }
    ec = last_error();
    return false;
}

// A name inside a folder: one name, never a path or a step up (which would
// leave the folder, or follow a link on the way). The Windows side refuses
// the same.
bool valid_name(const std::string& name, std::error_code& ec) noexcept {
    // The length 2 puts the zero byte into the set searched for; without it the literal would end
    // at the slash. A zero byte has to be refused because c_str() hands the system only the part
    // before it: "a\0b" would act on "a". A name such as "..." or ".x" passes.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return true;
}

const char* c_name(const std::string& name) noexcept { return name.c_str(); }

// The error of a folder's open that failed: O_DIRECTORY tells a link at the
// name as "not a folder"; it is reported as the link refused, as everywhere.
std::error_code folder_open_error(int dirfd, const char* name) noexcept {
    // Kept before fstatat below, which overwrites errno when it fails itself.
    const int err = errno;
    struct stat st {};
    // Only ENOTDIR is looked into further, and the entry is examined without following it. A plain
    // file at the name keeps ENOTDIR, and so does an entry that can no longer be examined.
    if (err == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return {err, std::generic_category()};
}

// Not owned here. The release store in set_file_call_watch and the acquire loads make a watch's
// contents visible to a thread that sees its pointer; whoever installs one must keep it alive
// while file calls may still be using it.
std::atomic<FileCallWatch*> g_watch{nullptr};

// Asks the test's watch, if one is installed, whether `call` may be made;
// false (and `ec`) when it is to fail. `partial`: what a failed write writes
// first.
bool allowed(FileCall call, std::error_code& ec, std::size_t bytes = 0,
             std::size_t* partial = nullptr) noexcept {
    // Loaded once into a local, so the pointer tested and the pointer called are the same even if
    // the watch is removed meanwhile. With no watch ec is left untouched; callers rely on the real
    // call to set it.
    FileCallWatch* watch = g_watch.load(std::memory_order_acquire);
    if (watch == nullptr) return true;
    const FileCallWatch::Verdict verdict = watch->before(call, bytes);
    if (!verdict.error) return true;
    ec = verdict.error;
    // Never more than the caller's buffer holds: a verdict of 10 for a write of 4 bytes gives 4.
    if (partial != nullptr) *partial = verdict.partial < bytes ? verdict.partial : bytes;
    return false;
}

// Called only after a flush succeeded, so a watch can take everything written before it as
// flushed.
void tell_flushed(FileCall call, int fd) noexcept {
    if (FileCallWatch* watch = g_watch.load(std::memory_order_acquire)) watch->flushed(call, fd);
}

// Opening a file that must exist, without cutting it, makes no change by itself and is not put to
// the watch.
bool changes_disk(const OpenOptions& o) noexcept { return o.create != Create::no || o.truncate; }

// Writes the first `n` bytes of a failed write (a short write) at the
// current position or at `offset` (>= 0), errors ignored: the call fails
// with the watch's error either way.
void write_partial(int fd, const unsigned char* p, std::size_t n, long long offset) noexcept {
    std::size_t done = 0;
    while (done < n) {
        // A negative offset selects write at the descriptor's position, which moves it; otherwise
        // pwrite is used and the position stays. After 3 of 8 bytes at offset 100, the next round
        // writes 5 bytes at 103.
        const ssize_t w = offset < 0 ? ::write(fd, p + done, n - done)
                                     : ::pwrite(fd, p + done, n - done,
                                                static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

}  // namespace

// Pass nullptr to remove the watch. Calls already past their load of the pointer may still use the
// old one.
void set_file_call_watch(FileCallWatch* watch) noexcept { g_watch.store(watch, std::memory_order_release); }

// ---- File -----------------------------------------------------------------

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

// Without the self check, assigning a File to itself would close its descriptor and leave it
// closed.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
}

// The watch is asked once, before the loop, so a retry after a signal is not counted as a second
// creation. The mode matters only when the file is created, and the process umask is taken from
// it. On failure the File returned is closed and ec says why.
File File::open(const std::filesystem::path& path, const OpenOptions& options, std::error_code& ec) noexcept {
    if (changes_disk(options) && !allowed(FileCall::create, ec)) return File();
    int fd;
    do {
        fd = ::open(path.c_str(), open_flags(options), static_cast<mode_t>(options.mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = last_error();
        return File();
    }
    ec.clear();
    return File(fd);
}

File File::open_in(const Folder& folder, const std::string& name, const OpenOptions& options,
                   std::error_code& ec) noexcept {
    // The name is checked before the watch is asked: a refused name never counts as an attempted
    // creation.
    if (!valid_name(name, ec)) return File();
    if (changes_disk(options) && !allowed(FileCall::create, ec)) return File();
    int fd;
    do {
        // Resolved against the open descriptor, so renaming or replacing the folder's path
        // meanwhile does not redirect the call. O_NOFOLLOW, when asked for, covers the last
        // component, which here is the whole name.
        fd = ::openat(fd_of(folder.handle_), c_name(name), open_flags(options),
                      static_cast<mode_t>(options.mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = last_error();
        return File();
    }
    ec.clear();
    return File(fd);
}

// One read, repeated only when a signal interrupts it. The count may be short of n; 0 with ec
// clear is the end of the file (or n was 0), 0 with ec set is a failure.
std::size_t File::read(void* buf, std::size_t n, std::error_code& ec) noexcept {
    for (;;) {
        const ssize_t r = ::read(fd_of(handle_), buf, n);
        if (r >= 0) {
            ec.clear();
            return static_cast<std::size_t>(r);
        }
        if (errno == EINTR) continue;
        ec = last_error();
        return 0;
    }
}

// Like read, but pread neither uses nor moves the descriptor's position, so calls at different
// offsets do not disturb each other.
std::size_t File::read_at(void* buf, std::size_t n, std::uint64_t offset, std::error_code& ec) noexcept {
    for (;;) {
        const ssize_t r = ::pread(fd_of(handle_), buf, n, static_cast<off_t>(offset));
        if (r >= 0) {
            ec.clear();
            return static_cast<std::size_t>(r);
        }
        if (errno == EINTR) continue;
        ec = last_error();
        return 0;
    }
}

// Loops because one read may give less than asked. A result below n with ec clear means the file
// ended; with ec set, the count is what arrived before the failure and those bytes are in the
// buffer.
std::size_t File::read_full(void* buf, std::size_t n, std::error_code& ec) noexcept {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const std::size_t got = read(p + done, n - done, ec);
        if (ec) return done;
        if (got == 0) break;
        done += got;
    }
    // Needed for n of 0, where the loop never runs and an old error would otherwise remain in ec.
    ec.clear();
    return done;
}

// Either all n bytes are handed to the system or the call fails; after a failure an unknown
// leading part may have been written and the position has moved past it. Success does not mean the
// data is on the disk: that takes sync_data or sync_all.
bool File::write_all(const void* buf, std::size_t n, std::error_code& ec) noexcept {
    const auto* p = static_cast<const unsigned char*>(buf);
    // Asked once for the whole buffer, however many system calls follow. A refused write still
    // puts down the first partial bytes, imitating a write cut off midway; -1 tells write_partial
    // to use the current position.
    if (std::size_t partial = 0; !allowed(FileCall::write, ec, n, &partial)) {
        write_partial(fd_of(handle_), p, partial, -1);
        return false;
    }
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd_of(handle_), p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            return false;
        }
        // No progress and no errno to report: treated as an I/O error, since trying again could
        // loop forever.
        if (w == 0) {
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    ec.clear();
    return true;
}

bool File::write_all_at(const void* buf, std::size_t n, std::uint64_t offset, std::error_code& ec) noexcept {
    const auto* p = static_cast<const unsigned char*>(buf);
    if (std::size_t partial = 0; !allowed(FileCall::write, ec, n, &partial)) {
        write_partial(fd_of(handle_), p, partial, static_cast<long long>(offset));
        return false;
    }
    std::size_t done = 0;
    while (done < n) {
        // Both the source and the target move by done. With n of 10 at offset 50 and a first write
        // of 4, the second writes 6 bytes from p + 4 at offset 54.
        const ssize_t w = ::pwrite(fd_of(handle_), p + done, n - done, static_cast<off_t>(offset + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            return false;
        }
        if (w == 0) {
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    ec.clear();
    return true;
}

namespace {

// Slices handed to one readv / pwritev: a batch of the vault's chunks fits
// in one call, and the copy stays on the stack.
constexpr std::size_t kSlicesPerCall = 16;

// Copies at most kSlicesPerCall entries and returns how many it took; callers must work with that
// number, not with count. For 20 slices it returns 16.
std::size_t to_iovecs(const IoSlice* slices, std::size_t count, iovec* out) noexcept {
    const std::size_t n = count < kSlicesPerCall ? count : kSlicesPerCall;
    for (std::size_t i = 0; i < n; ++i) out[i] = iovec{slices[i].data, slices[i].size};
    return n;
}

}  // namespace

// A single readv over at most the first 16 slices, filled in order. The total may therefore be
// short of the sum of the sizes even in the middle of a file, and the caller has to go on from the
// byte count returned.
std::size_t File::read_scattered(const IoSlice* slices, std::size_t count, std::error_code& ec) noexcept {
    iovec v[kSlicesPerCall];
    const int n = static_cast<int>(to_iovecs(slices, count, v));
    for (;;) {
        const ssize_t r = ::readv(fd_of(handle_), v, n);
        if (r >= 0) {
            ec.clear();
            return static_cast<std::size_t>(r);
        }
        if (errno == EINTR) continue;
        ec = last_error();
        return 0;
    }
}

bool File::write_all_gathered_at(const IoSlice* slices, std::size_t count, std::uint64_t offset,
                                 std::error_code& ec) noexcept {
    // The sum is needed only for the watch, so it is skipped when none is installed. All slices
    // count as one write, whatever number of pwritev calls is made below.
    if (g_watch.load(std::memory_order_acquire) != nullptr) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) total += slices[i].size;
        if (std::size_t partial = 0; !allowed(FileCall::write, ec, total, &partial)) {
            // Spreads the partial length over the slices in order. With slices of 4 and 6 bytes
            // and a partial of 7, 4 bytes go to offset and 3 to offset + 4.
            for (std::size_t i = 0; i < count && partial > 0; ++i) {
                const std::size_t n = slices[i].size < partial ? slices[i].size : partial;
                write_partial(fd_of(handle_), static_cast<const unsigned char*>(slices[i].data), n,
                              static_cast<long long>(offset));
                offset += n;
                partial -= n;
            }
            return false;
        }
    }
    iovec v[kSlicesPerCall];
    // Each round takes the next batch: 20 slices go as 16 and then 4. The inner loop finishes one
    // batch before the next is copied over v.
    while (count > 0) {
        const std::size_t taken = to_iovecs(slices, count, v);
        slices += taken;
        count -= taken;
        iovec* p = v;
        int left = static_cast<int>(taken);
        while (left > 0) {
            const ssize_t w = ::pwritev(fd_of(handle_), p, left, static_cast<off_t>(offset));
            if (w < 0) {
                if (errno == EINTR) continue;
                ec = last_error();
                return false;
            }
            // Zero bytes is an error only if the first remaining slice has something to write. An
            // empty slice in front is dropped by the loop below, and the call is made again for
            // what follows.
            if (w == 0 && p->iov_len > 0) {
                ec = std::make_error_code(std::errc::io_error);
                return false;
            }
            offset += static_cast<std::uint64_t>(w);
            std::size_t done = static_cast<std::size_t>(w);
            // Drops the slices written in full, and empty ones too, since done >= 0 holds for
            // them. With slices of 4 and 6 bytes and 7 written, the first goes and done becomes 3.
            while (left > 0 && done >= p->iov_len) {
                done -= p->iov_len;
                ++p;
                --left;
            }
            if (left > 0) {
                // The slice cut in the middle goes on after its written part: in that example 3
                // bytes further, with 3 left. Only the copy in v is changed, never the caller's
                // slices.
                p->iov_base = static_cast<unsigned char*>(p->iov_base) + done;
                p->iov_len -= done;
            }
        }
    }
    ec.clear();
    return true;
}

// Sets the position used by read, read_full, read_scattered and write_all. The _at calls ignore
// it.
bool File::seek(std::uint64_t offset, std::error_code& ec) noexcept {
    if (::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

std::optional<FileInfo> File::info(std::error_code& ec) const noexcept {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return info_from(st);
}

// A larger size extends the file with zero bytes; the descriptor's position is not moved in either
// case.
bool File::truncate(std::uint64_t size, std::error_code& ec) noexcept {
    if (!allowed(FileCall::truncate, ec)) return false;
    int rc;
    do {
        rc = ::ftruncate(fd_of(handle_), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return check(rc, ec);
}

bool File::sync_data(std::error_code& ec) noexcept {
    if (!allowed(FileCall::sync_data, ec)) return false;
#ifdef __APPLE__
    const bool ok = check(::fsync(fd_of(handle_)), ec);
#else
    // fdatasync writes the data and the metadata needed to read it back, such as a new size, but
    // may leave out the times. sync_all writes those as well.
    const bool ok = check(::fdatasync(fd_of(handle_)), ec);
#endif
    if (ok) tell_flushed(FileCall::sync_data, fd_of(handle_));
    return ok;
}

bool File::sync_all(std::error_code& ec) noexcept {
    if (!allowed(FileCall::sync_data, ec)) return false;
    const bool ok = check(::fsync(fd_of(handle_)), ec);
    // Reported under the same FileCall as sync_data, so a watch sees no difference between the
    // two.
    if (ok) tell_flushed(FileCall::sync_data, fd_of(handle_));
    return ok;
}

bool File::sync_file_system(std::error_code& ec) noexcept {
#ifdef __linux__
    // syncfs flushes the whole file system that holds this file, with other files' changes too.
    // One call can stand for many single flushes, at the price of waiting for unrelated data.
    if (!allowed(FileCall::sync_file_system, ec)) return false;
    const bool ok = check(::syncfs(fd_of(handle_)), ec);
    if (ok) tell_flushed(FileCall::sync_file_system, fd_of(handle_));
    return ok;
#else
    ec = std::make_error_code(std::errc::function_not_supported);
    return false;
#endif
}

void File::advise_sequential() const noexcept {
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

// A hint whose result is ignored. Linux drops only pages already written back, so dirty ones stay
// until they are flushed; a length of 0 means up to the end of the file.
void File::drop_cached(std::uint64_t offset, std::uint64_t length) const noexcept {
#ifdef POSIX_FADV_DONTNEED
    ::posix_fadvise(fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                    POSIX_FADV_DONTNEED);
#else
    (void)offset;
    (void)length;
#endif
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) const noexcept {
#ifdef __linux__
    // To sync_file_range a length of 0 means everything up to the end of the file, so an empty
    // range must not reach it. The call only starts the writing: it neither waits for it nor
    // writes metadata, and cannot replace sync_data.
    if (length > 0)
        ::sync_file_range(fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

// The new descriptor shares the open file with this one, position included: a read or seek through
// either moves both. Each is closed on its own.
File File::duplicate(std::error_code& ec) const noexcept {
    const int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        ec = last_error();
        return File();
    }
    ec.clear();
    return File(fd);
}

File File::reopen_writable_own(std::error_code& ec) const noexcept {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) {
        ec = last_error();
        return File();
    }
    // Asked of the open descriptor, before any permission is changed. The superuser too is refused
    // a file that belongs to someone else.
    if (st.st_uid != ::geteuid()) {
        ec = std::make_error_code(std::errc::permission_denied);
        return File();
    }
#ifdef __linux__
    // Through the descriptor's own entry: the file checked, never what its
    // name leads to now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_of(handle_));
    // Keeps the permission bits and adds the owner's right to write: 0444 becomes 0644. The bit
    // stays on the file afterwards.
    if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
        ec = last_error();
        return File();
    }
    // O_NONBLOCK keeps the open from waiting should the descriptor hold a FIFO without a reader.
    // Unlike duplicate(), this makes a new open file with its own position, starting at 0.
    const int fd = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ec = last_error();
        return File();
    }
    struct stat again {};
    // Device and inode together name a file; if either differs, the new descriptor holds something
    // else and is given up.
    if (::fstat(fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
        ::close(fd);
        ec = std::make_error_code(std::errc::permission_denied);
        return File();
    }
    ec.clear();
    return File(fd);
#else
    ec = std::make_error_code(std::errc::function_not_supported);
    return File();
#endif
}

// Closing a closed File succeeds. Use this form after writing, as some file systems report a write
// error only here.
bool File::close(std::error_code& ec) noexcept {
    if (handle_ == kClosed) {
        ec.clear();
        return true;
    }
    // Marked closed before the system call, so that neither a failure nor the destructor leads to
    // a second close, which could hit a descriptor another thread has since been given.
    const int fd = fd_of(std::exchange(handle_, kClosed));
    // EINTR: the descriptor is closed all the same on Linux; never retried.
    return check(::close(fd), ec);
}

void File::close() noexcept {
    if (handle_ != kClosed) ::close(fd_of(std::exchange(handle_, kClosed)));
}

// ---- Folder ---------------------------------------------------------------

Folder::~Folder() {
    // A default or moved-from Folder holds -1 and has nothing to close.
    if (handle_ != -1) ::close(fd_of(handle_));
}

Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

// The old descriptor is closed before the new one is taken over; the self check keeps that from
// closing the one about to be kept.
Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) ::close(fd_of(handle_));
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Folder Folder::open(const std::filesystem::path& path, std::error_code& ec, bool follow_links) noexcept {
    Folder folder;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // With links followed, the plain error is enough. Without, a link at the last name shows
        // up as ENOTDIR and needs the closer look of folder_open_error.
        ec = follow_links ? last_error() : folder_open_error(AT_FDCWD, path.c_str());
        return folder;
    }
    // Copying the path may throw, and this method is noexcept. The descriptor does not belong to
    // folder yet, so it is closed by hand; handle_ is set last, which means a Folder returned
    // after a failure is never open.
    try {
        folder.path_ = path;
    } catch (...) {
        ::close(fd);
        ec = std::make_error_code(std::errc::not_enough_memory);
        return folder;
    }
    folder.handle_ = fd;
    ec.clear();
    return folder;
}

Folder Folder::open_in(const Folder& parent, const std::string& name, std::error_code& ec,
                       bool pass_through) noexcept {
    Folder folder;
    if (!valid_name(name, ec)) return folder;
    int access = O_RDONLY;
#ifdef O_PATH
    // With O_PATH a folder the user may enter but not read can still be opened, for its info and
    // for names inside it. Listing or syncing it needs a descriptor opened without pass_through.
    if (pass_through) access = O_PATH;
#else
    (void)pass_through;
#endif
    const int fd =
        ::openat(fd_of(parent.handle_), c_name(name), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ec = folder_open_error(fd_of(parent.handle_), c_name(name));
        return folder;
    }
    try {
        // Only joined text from the time of opening; it does not follow a later rename, while
        // handle_ does.
        folder.path_ = parent.path_ / name;
    } catch (...) {
        ::close(fd);
        ec = std::make_error_code(std::errc::not_enough_memory);
        return folder;
    }
    folder.handle_ = fd;
    ec.clear();
    return folder;
}

std::optional<FileInfo> Folder::info(std::error_code& ec) const noexcept {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return info_from(st);
}

// Describes a link itself, never its target.
std::optional<FileInfo> Folder::info_of(const std::string& name, std::error_code& ec) const noexcept {
    struct stat st {};
    if (!valid_name(name, ec)) return std::nullopt;
    if (::fstatat(fd_of(handle_), c_name(name), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return info_from(st);
}

std::vector<FolderEntry> Folder::list(std::error_code& ec) const noexcept {
    std::vector<FolderEntry> entries;
    // closedir closes the descriptor it was given, so a copy is handed over and the Folder stays
    // open. The copy shares its reading position with handle_, hence the rewind before reading:
    // without it a second list() would start at the end and find nothing. For the same reason, two
    // lists of one Folder must not run at once.
    const int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        ec = last_error();
        return entries;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ec = last_error();
        ::close(fd);
        return entries;
    }
    ::rewinddir(dir);
    ec.clear();
    try {
        for (;;) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (e == nullptr) {
                if (errno != 0) ec = last_error();
                break;
            }
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            FolderEntry entry;
            entry.name = e->d_name;
            switch (e->d_type) {
                case DT_REG:
                    entry.type = EntryType::regular;
                    break;
                case DT_DIR:
                    entry.type = EntryType::folder;
                    break;
                case DT_LNK:
                    entry.type = EntryType::link;
                    break;
                // Some file systems do not give the type with the name. EntryType::none means not
                // known here; info_of(name) finds it out.
                case DT_UNKNOWN:
                    entry.type = EntryType::none;
                    break;
                default:
                    entry.type = EntryType::other;
                    break;
            }
            entries.push_back(std::move(entry));
        }
    } catch (...) {
        // The entries gathered so far are still returned, here as after a failed readdir. A caller
        // must look at ec before taking the list as complete.
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    ::closedir(dir);
    return entries;
}

// The system takes the process umask from mode. An existing entry at the name is an error, even if
// it is a folder.
bool Folder::make_folder(const std::string& name, unsigned mode, std::error_code& ec) const noexcept {
    if (!valid_name(name, ec) || !allowed(FileCall::make_folder, ec)) return false;
    return check(::mkdirat(fd_of(handle_), c_name(name), static_cast<mode_t>(mode)), ec);
}

bool Folder::remove(const std::string& name, std::error_code& ec) const noexcept {
    if (!valid_name(name, ec) || !allowed(FileCall::remove, ec)) return false;
    // Flag 0 removes a name that is not a folder; a link is removed itself, its target left alone.
    // The data goes once no name and no open descriptor refers to it.
    return check(::unlinkat(fd_of(handle_), c_name(name), 0), ec);
}

bool Folder::remove_folder(const std::string& name, std::error_code& ec) const noexcept {
    if (!valid_name(name, ec) || !allowed(FileCall::remove, ec)) return false;
    // Succeeds only for an empty folder.
    return check(::unlinkat(fd_of(handle_), c_name(name), AT_REMOVEDIR), ec);
}

// An existing file at the target name is replaced in one step, so the name leads to the old or the
// new file and never to nothing. Both folders must be on one file system. Folder::sync makes the
// change of names last through a crash.
bool Folder::rename(const std::string& from, const Folder& target, const std::string& to,
                    std::error_code& ec) const noexcept {
    if (!valid_name(from, ec) || !valid_name(to, ec) || !allowed(FileCall::rename, ec)) return false;
    return check(::renameat(fd_of(handle_), c_name(from), fd_of(target.handle_), c_name(to)), ec);
}

bool Folder::link(const std::string& from, const Folder& target, const std::string& to,
                  std::error_code& ec) const noexcept {
    if (!valid_name(from, ec) || !valid_name(to, ec) || !allowed(FileCall::link, ec)) return false;
    // Unlike rename, this fails if the new name exists. With flag 0 a symbolic link at from gets
    // the second name itself rather than its target.
    return check(::linkat(fd_of(handle_), c_name(from), fd_of(target.handle_), c_name(to), 0), ec);
}

bool Folder::sync(std::error_code& ec) const noexcept {
    if (!allowed(FileCall::sync_folder, ec)) return false;
    // Flushes the folder's own entries: names created, renamed or removed in it. The contents of
    // the files need their own sync.
    const bool ok = check(::fsync(fd_of(handle_)), ec);
    if (ok) tell_flushed(FileCall::sync_folder, fd_of(handle_));
    return ok;
}

bool Folder::keep_to_owner(std::error_code& ec) const noexcept {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) {
        ec = last_error();
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        ec = std::make_error_code(std::errc::permission_denied);
        return false;
    }
    // Through the descriptor: the folder opened, never what its name leads to now.
    const mode_t mode = st.st_mode & 07777;
    // Nothing for group, others or the special bits: 0700 and also 0500 are left as they are,
    // without a write.
    if ((mode & ~mode_t{0700}) == 0) {
        ec.clear();
        return true;
    }
    // Only takes rights away: 0755 becomes 0700, 0550 becomes 0500. An owner's bit that was
    // missing is not added.
    return check(::fchmod(fd_of(handle_), mode & 0700), ec);
}

bool Folder::sync_file_system(std::error_code& ec) const noexcept {
#ifdef __linux__
    if (!allowed(FileCall::sync_file_system, ec)) return false;
    const bool ok = check(::syncfs(fd_of(handle_)), ec);
    if (ok) tell_flushed(FileCall::sync_file_system, fd_of(handle_));
    return ok;
#else
    ec = std::make_error_code(std::errc::function_not_supported);
    return false;
#endif
}

// ---- By path --------------------------------------------------------------

std::optional<FileInfo> info_of(const std::filesystem::path& path, std::error_code& ec,
                                bool follow_links) noexcept {
    struct stat st {};
    // stat describes what a link leads to, and fails if that is gone; lstat describes the link at
    // the last name. Links earlier in the path are followed in both cases.
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return info_from(st);
}

bool remove_file(const std::filesystem::path& path, std::error_code& ec) noexcept {
    if (!allowed(FileCall::remove, ec)) return false;
    return check(::unlink(path.c_str()), ec);
}

bool remove_folder(const std::filesystem::path& path, std::error_code& ec) noexcept {
    if (!allowed(FileCall::remove, ec)) return false;
    return check(::rmdir(path.c_str()), ec);
}

bool rename(const std::filesystem::path& from, const std::filesystem::path& to,
            std::error_code& ec) noexcept {
    if (!allowed(FileCall::rename, ec)) return false;
    return check(::rename(from.c_str(), to.c_str()), ec);
}

bool link(const std::filesystem::path& existing, const std::filesystem::path& new_name,
          std::error_code& ec) noexcept {
    if (!allowed(FileCall::link, ec)) return false;
    return check(::link(existing.c_str(), new_name.c_str()), ec);
}

bool make_folder(const std::filesystem::path& path, unsigned mode, std::error_code& ec) noexcept {
    if (!allowed(FileCall::make_folder, ec)) return false;
    return check(::mkdir(path.c_str(), static_cast<mode_t>(mode)), ec);
}

// For callers without an open Folder: opens the folder just for the flush. The watch is asked
// before the open, so a refusal touches nothing. A link at the path is followed, unlike in
// Folder::open_in.
bool sync_folder(const std::filesystem::path& path, std::error_code& ec) noexcept {
    if (!allowed(FileCall::sync_folder, ec)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec = last_error();
        return false;
    }
    const bool ok = check(::fsync(fd), ec);
    if (ok) tell_flushed(FileCall::sync_folder, fd);
    ::close(fd);
    return ok;
}

bool may_remove_names_in(const std::filesystem::path& folder) noexcept {
    // Removing a name takes both the right to write to the folder and the right to enter it.
    // AT_EACCESS asks for the effective user, the one the removal would run as; the plain check
    // would use the real one.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Matches the Linux branches of both sync_file_system methods, so a caller can choose its way of
// flushing beforehand. It says nothing about whether a given call will succeed.
bool can_sync_file_systems() noexcept {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

bool can_start_writeback() noexcept {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

// POSIX names are plain bytes, so the text is taken over unchanged and unchecked, and path_to_utf8
// gives the same bytes back.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

[[noreturn]] void throw_file_error(const std::error_code& ec, const std::string& what,
                                   const std::filesystem::path& path) {
    throw std::system_error(ec, what + " " + path.string());
}

// ---- Memory ---------------------------------------------------------------

std::size_t page_size() noexcept {
    // The page size cannot change while the program runs, so the system is asked once.
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

namespace {

// Advice only: results are ignored and the memory works the same without it. MADV_DONTDUMP keeps
// the pages' contents out of core dumps.
void advise_private(void* p, std::size_t bytes, bool large) noexcept {
#ifdef MADV_DONTDUMP
    ::madvise(p, bytes, MADV_DONTDUMP);
#endif
#ifdef MADV_HUGEPAGE
    // Tens of megabytes faulted in 4 KiB at a time cost more than writing
    // them; large pages where the system offers them on request.
    if (large) ::madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)large;
#endif
}

}  // namespace

// The pages come filled with zeros and start on a page boundary. Returns null on failure, which
// includes a size of 0; release them with unmap_private_pages and the same size.
void* map_private_pages(std::size_t bytes, bool large) noexcept {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not a null pointer, so it is translated for the
    // callers.
    if (p == MAP_FAILED) return nullptr;
    advise_private(p, bytes, large);
    return p;
}

void* remap_private_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes) noexcept {
#ifdef __linux__
    // The pages move; none is copied or left behind.
    void* p = ::mremap(pages, old_bytes, new_bytes, MREMAP_MAYMOVE);
    // On failure the old mapping is untouched and still the caller's. After success only the
    // returned address may be used, as the pages may have moved.
    if (p == MAP_FAILED) return nullptr;
    // Advised again for the whole new length. Large pages are asked for from 4 << 20, that is
    // 4194304 bytes (4 MiB), on.
    advise_private(p, new_bytes, new_bytes >= (std::size_t{4} << 20));
    return p;
#else
    void* p = map_private_pages(new_bytes, new_bytes >= (std::size_t{4} << 20));
    if (p == nullptr) return nullptr;
    std::memcpy(p, pages, old_bytes);
    // Through volatile, because the compiler could otherwise leave out writes to memory that is
    // unmapped right after, and the old contents would remain in the freed pages.
    volatile unsigned char* v = static_cast<volatile unsigned char*>(pages);
    for (std::size_t i = 0; i < old_bytes; ++i) v[i] = 0;
    ::munmap(pages, old_bytes);
    return p;
#endif
}

// The size must be the current one: after remap_private_pages, the new size.
void unmap_private_pages(void* pages, std::size_t bytes) noexcept { ::munmap(pages, bytes); }

// On Linux through the system calls themselves: AddressSanitizer's mlock
// and munlock lock nothing and say they did.
bool lock_pages(void* pages, std::size_t bytes) noexcept {
#ifdef __linux__
    // Locked pages are not written to swap. The system limits how much an unprivileged process may
    // lock, so false is an ordinary outcome; the pages stay usable, only unlocked.
    return ::syscall(SYS_mlock, pages, bytes) == 0;
#else
    return ::mlock(pages, bytes) == 0;
#endif
}

void unlock_pages(void* pages, std::size_t bytes) noexcept {
#ifdef __linux__
    ::syscall(SYS_munlock, pages, bytes);
#else
    ::munlock(pages, bytes);
#endif
}

}  // namespace calcvault::platform
