#pragma once

#if !defined(_WIN32)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace calcvault::testing {

#if defined(_WIN32)

// Windows has no file modes to obey (and no root): cases that need them skip
// there (support/this_system.h, kNeedsFileModes).
inline bool running_as_root() { return false; }

class ObeyFileModes {
public:
    ObeyFileModes() = default;
    ObeyFileModes(const ObeyFileModes&) = delete;
    ObeyFileModes& operator=(const ObeyFileModes&) = delete;
    bool active() const { return false; }
};

#else

inline bool running_as_root() { return ::geteuid() == 0; }

// While alive, the calling thread obeys file modes as an ordinary user does:
// root's overrides of read, write and search permissions are taken out of its
// effective capabilities (and put back afterwards), so tests of unreadable
// files also run as root. Without root there is nothing to drop.
class ObeyFileModes {
public:
    ObeyFileModes() {
        if (!running_as_root()) {
            active_ = true;
            return;
        }
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
        active_ = dropped_;
    }
    ~ObeyFileModes() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    ObeyFileModes(const ObeyFileModes&) = delete;
    ObeyFileModes& operator=(const ObeyFileModes&) = delete;

    // False when root's overrides could not be dropped.
    bool active() const { return active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
    bool active_ = false;
};

#endif

}  // namespace calcvault::testing
