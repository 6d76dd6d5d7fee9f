#pragma once

// A disk on which calls of one kind fail: installed as the file layer's
// watch while it lives.

#include <atomic>
#include <cstddef>
#include <set>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace calcvault::testing {

// Fails the calls of one kind that it is told to, counting them from 1 as
// they come (0: every one), with `error`; the others go through.
class FailingCalls : public platform::FileCallWatch {
public:
    FailingCalls(platform::FileCall kind, std::set<std::size_t> which, std::errc error)
        : kind_(kind), which_(std::move(which)), error_(std::make_error_code(error)) {
        platform::set_file_call_watch(this);
    }
    ~FailingCalls() override { platform::set_file_call_watch(nullptr); }
    FailingCalls(const FailingCalls&) = delete;
    FailingCalls& operator=(const FailingCalls&) = delete;

    Verdict before(platform::FileCall call, std::size_t) noexcept override {
        if (call != kind_) return {};
        const std::size_t n = ++seen_;
        if (which_.contains(0) || which_.contains(n)) {
            ++failed_;
            return {error_, 0};
        }
        return {};
    }
    void flushed(platform::FileCall, std::intptr_t) noexcept override {}
    std::size_t failed() const { return failed_.load(); }

private:
    platform::FileCall kind_;
    std::set<std::size_t> which_;
    std::error_code error_;
    std::atomic<std::size_t> seen_{0};
    std::atomic<std::size_t> failed_{0};
};

}  // namespace calcvault::testing
