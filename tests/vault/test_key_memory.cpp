// Where key material lives: locked pages out of core dumps, wiped when given
// back, shared by threads, and ordinary wiped memory when those run out or the
// system will not lock them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "crypto_test_util.h"
#include "support/this_system.h"
#include "vault/key_memory.h"
#include "vault/pbkdf2.h"
#include "vault/secure_bytes.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

using testing::Bytes;
using ::testing::Contains;
using ::testing::Each;

// Copies the bytes at p. The tests also call it on blocks already given back, which works only
// while the pool that owned them keeps its pages mapped.
Bytes bytes_at(const std::uint8_t* p, std::size_t n) { return Bytes(p, p + n); }

// What /proc/self/smaps says of the mapping holding `p`.
struct Mapping {
    // Stays false when smaps cannot be opened or no mapping holds the address; the other members
    // then keep their defaults and prove nothing, so check this first.
    bool found = false;
    long locked_kib = 0;
    std::vector<std::string> flags;  // VmFlags: "dd" is left out of core dumps
};

// Scans smaps with one bit of state: a header line turns inside on or off, and the Locked and
// VmFlags lines count only while it is on.
Mapping mapping_of(const void* p) {
    Mapping m;
    std::ifstream in("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // A mapping's first line: "start-end perms offset device inode path",
        // in hexadecimal; the lines after it are "Name: value".
        std::uintptr_t start = 0, end = 0;
        const char* const text = line.data();
        const char* const stop = text + line.size();
        // Names can begin with hexadecimal digits: in AnonHugePages the A parses as a number, but
        // the next character is n, not a dash, so the line is no header. Comparing with stop first
        // keeps a line that is all digits from being read past its end.
        const auto [dash, first_error] = std::from_chars(text, stop, start, 16);
        const bool header = first_error == std::errc() && dash != stop && *dash == '-' &&
                            std::from_chars(dash + 1, stop, end, 16).ec == std::errc();
        if (header) {
            // end is the first address after the mapping, so an address equal to it belongs to the
            // next one.
            inside = start <= at && at < end;
            m.found = m.found || inside;
        } else if (inside && line.rfind("Locked:", 0) == 0) {
            m.locked_kib = std::stol(line.substr(7));
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            std::istringstream words(line.substr(8));
            for (std::string w; words >> w;) m.flags.push_back(w);
        }
    }
    return m;
}

LockedPool& pool() {
    LockedPool* p = key_pool();
    if (p == nullptr) throw std::runtime_error("no key pool");
    return *p;
}

TEST(KeyMemory, KeysLieInLockedPagesLeftOutOfCoreDumps) {
    if (!pool().locked()) GTEST_SKIP() << "this process may not lock " << pool().capacity() << " bytes";
    VaultState state("unused");
    state.set_dek(SecureBytes(32, 3));
    const struct {
        const char* what;
        std::function<SecureBytes()> make;
    } cases[] = {
        {"a key of its own", [] { return SecureBytes(32, 7); }},
        {"a derived key", [] { return pbkdf2_hmac_sha256("1234", Bytes(16, 1), 1, 32); }},
        {"a copy of the vault's key", [&state] { return state.dek_copy(); }},
        {"a buffer grown byte by byte",
         [] {
             SecureBytes b;
             for (int i = 0; i < 100; ++i) b.push_back(static_cast<std::uint8_t>(i));
             return b;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SecureBytes key = c.make();
        EXPECT_TRUE(pool().owns(key.data()));
        if (testing::kWindows) continue;  // the pages' state is Linux's /proc to read
        const Mapping m = mapping_of(key.data());
        ASSERT_TRUE(m.found);
        EXPECT_GT(m.locked_kib, 0);
        EXPECT_THAT(m.flags, Contains("dd"));
    }
}

TEST(KeyMemory, FreedAndOutgrownBuffersAreWiped) {
    const std::uint8_t* first = nullptr;
    const std::uint8_t* grown = nullptr;
    {
        SecureBytes b(32, 0xA5);
        first = b.data();
        ASSERT_TRUE(pool().owns(first));
        // Had the buffer grown in place, first would still point at live 0xA5 bytes; the ASSERT_NE
        // below rules that out before zeros are expected there.
        b.resize(200, 0x5A);  // moves: the first buffer is given back
        grown = b.data();
        ASSERT_NE(grown, first);
        ASSERT_TRUE(pool().owns(grown));
        EXPECT_THAT(bytes_at(first, 32), Each(0));
        EXPECT_EQ(b[0], 0xA5);
    }
    EXPECT_THAT(bytes_at(grown, 200), Each(0));
}

TEST(KeyMemory, ThreadsTakeAndGiveBackKeysAtOnce) {
    VaultState state("unused");
    state.set_dek(SecureBytes(32, 0x42));
    // Taken after set_dek, so the vault's own key is part of the figure and the comparison at the
    // end turns on what the threads took and returned.
    const std::size_t before = pool().in_use();
    std::atomic<int> wrong{0}, pooled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Fills run from 1 to 8, one per thread and none equal to 0x42, so bytes written into
            // another thread's block show up as wrong.
            const auto fill = static_cast<std::uint8_t>(t + 1);
            for (int i = 0; i < 2000; ++i) {
                const SecureBytes dek = state.dek_copy();
                SecureBytes own(32 + 8 * t, fill);  // of several sizes
                if (pool().owns(dek.data()) && pool().owns(own.data())) ++pooled;
                std::this_thread::yield();
                if (dek != SecureBytes(32, 0x42) ||
                    !std::all_of(own.begin(), own.end(), [fill](std::uint8_t x) { return x == fill; }))
                    ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Without this the test would also pass if every key had come from ordinary memory.
    EXPECT_GT(pooled.load(), 0);
    EXPECT_EQ(pool().in_use(), before);
}

TEST(KeyMemory, AFullPoolFallsBackToOrdinaryWipedMemory) {
    // A key takes at least one granule, so no more than room keys fit, and 16 or more of the room
    // + 16 made below must land outside the pool.
    const std::size_t room = (pool().capacity() - pool().in_use()) / LockedPool::kGranule;
    std::vector<SecureBytes> held;
    held.reserve(room + 16);
    for (std::size_t i = 0; i < room + 16; ++i) held.emplace_back(32, static_cast<std::uint8_t>(i));
    const auto outside =
        std::count_if(held.begin(), held.end(), [](const SecureBytes& k) { return !pool().owns(k.data()); });
    EXPECT_GE(outside, 16);
    // Checked while all the keys are held, so two sharing memory would show. The fill wraps at a
    // byte: key 256 holds 0 again.
    for (std::size_t i = 0; i < held.size(); ++i)
        ASSERT_EQ(held[i], SecureBytes(32, static_cast<std::uint8_t>(i)));

    // The vault's key still comes and goes.
    VaultState state("unused");
    state.set_dek(SecureBytes(32, 9));
    EXPECT_EQ(state.dek_copy(), SecureBytes(32, 9));
    state.clear_dek();

    held.clear();
    const SecureBytes again(32, 1);
    EXPECT_TRUE(pool().owns(again.data()));
}

#if defined(__linux__)
// Takes CAP_IPC_LOCK, which lets a process lock past its limit, out of the
// calling thread's effective set (capabilities are the thread's own).
bool give_up_locking_right() {
    // A pid of 0 means the calling thread. Version 3 splits the sets over two 32-bit words, hence
    // the array of two; CAP_IPC_LOCK is 14, so bit 14 of word 0 is cleared.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}
#endif

TEST(KeyMemory, PagesTheSystemWillNotLockStillServeOutOfCoreDumps) {
#if !defined(__linux__)
    GTEST_SKIP() << "only Linux lets a test lower the memory a process may lock";
#else
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &saved), 0);
    bool arranged = false, locked = true;
    Mapping m;
    Bytes after;
    // The capability dropped here goes away with the thread, but the resource limit belongs to the
    // whole process and has to be put back before the thread ends. The join comes before the
    // captured locals are read.
    std::thread([&] {
        if (!give_up_locking_right()) return;
        rlimit none = saved;
        // Lowers only the soft limit; with the hard limit untouched, the old value can be set
        // again without privilege.
        none.rlim_cur = 0;
        if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) return;
        arranged = true;
        {
            LockedPool refused(4 * LockedPool::kGranule);
            locked = refused.locked();
            auto* p = static_cast<std::uint8_t*>(refused.allocate(32));
            if (p != nullptr) {
                std::memset(p, 0xC3, 32);
                m = mapping_of(p);
                EXPECT_TRUE(refused.deallocate(p, 32));
                // Read before refused is destroyed, as p points into its pages.
                after = bytes_at(p, 32);
            }
        }
        ::setrlimit(RLIMIT_MEMLOCK, &saved);
    }).join();
    if (!arranged) GTEST_SKIP() << "cannot take the right to lock memory from this process";
    EXPECT_FALSE(locked);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.locked_kib, 0);
    EXPECT_THAT(m.flags, Contains("dd"));
    EXPECT_THAT(after, Each(0));
#endif
}

}  // namespace
}  // namespace calcvault
