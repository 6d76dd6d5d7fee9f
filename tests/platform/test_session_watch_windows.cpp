// What Windows tells the program of the user's session, sent to the watch's
// window by the test as the system would send it: Wine has neither a
// workstation lock nor sleep to send.

#include <gtest/gtest.h>
#include <windows.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace calcvault {
namespace {

struct Message {
    const char* name;
    UINT message;
    WPARAM wparam;
    const char* heard;  // the handler it calls; empty for none
};

class SessionWatchMessages : public ::testing::TestWithParam<Message> {};

TEST_P(SessionWatchMessages, CallTheirHandlerOnly) {
    std::vector<std::string> heard;
    platform::SessionWatch::Handlers handlers;
    handlers.locked = [&] { heard.push_back("locked"); };
    handlers.sleep_coming = [&] { heard.push_back("sleep_coming"); };
    handlers.resumed = [&] { heard.push_back("resumed"); };
    handlers.ending = [&] { heard.push_back("ending"); };
    handlers.ending_reason = L"saving";
    platform::SessionWatch watch(std::move(handlers));
    ASSERT_TRUE(watch.active());

    const Message& m = GetParam();
    const LRESULT answer = ::SendMessageW(reinterpret_cast<HWND>(watch.window()), m.message, m.wparam, 0);
    const std::vector<std::string> expected = *m.heard ? std::vector<std::string>{m.heard}
                                                       : std::vector<std::string>{};
    EXPECT_EQ(heard, expected);
    // A query to end the session is answered "yes" once the work is done;
    // a power notice heard is granted.
    if (*m.heard && (m.message == WM_QUERYENDSESSION || m.message == WM_POWERBROADCAST)) {
        EXPECT_EQ(answer, TRUE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SessionWatchMessages,
    ::testing::Values(Message{"WorkstationLocked", WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, "locked"},
                      Message{"WorkstationUnlocked", WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, ""},
                      Message{"Suspending", WM_POWERBROADCAST, PBT_APMSUSPEND, "sleep_coming"},
                      Message{"ResumedByItself", WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, "resumed"},
                      Message{"ResumedByTheUser", WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, "resumed"},
                      Message{"PowerSourceChanged", WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, ""},
                      Message{"SessionEnding", WM_QUERYENDSESSION, 0, "ending"}),
    [](const ::testing::TestParamInfo<Message>& info) { return std::string(info.param.name); });

// A watch without handlers hears nothing and lets the session end.
TEST(SessionWatch, WithoutHandlersLetsEverythingPass) {
    platform::SessionWatch watch({});
    ASSERT_TRUE(watch.active());
    EXPECT_NE(::SendMessageW(reinterpret_cast<HWND>(watch.window()), WM_QUERYENDSESSION, 0, 0), FALSE);
}

}  // namespace
}  // namespace calcvault
