// A crash of the program writes no dump of its memory: Windows Error
// Reporting is told to leave it out.

#include <gtest/gtest.h>
#include <windows.h>

#include <iterator>
#include <string>

#include "platform/platform.h"

// Windows Error Reporting's list of programs it leaves out (wer.dll; the
// MinGW-w64 header for it does not compile).
extern "C" __declspec(dllimport) HRESULT WINAPI WerRemoveExcludedApplication(PCWSTR program, BOOL all_users);

namespace calcvault {
namespace {

// Whether the user's list of programs Windows Error Reporting leaves out has
// an entry named `entry`. Windows keeps the list under
// Software\Microsoft\Windows, Wine one level up.
bool listed(const std::wstring& entry) {
    for (const wchar_t* list :
         {L"Software\\Microsoft\\Windows\\Windows Error Reporting\\ExcludedApplications",
          L"Software\\Microsoft\\Windows Error Reporting\\ExcludedApplications"}) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, list, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        const bool found = ::RegQueryValueExW(key, entry.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        ::RegCloseKey(key);
        if (found) return true;
    }
    return false;
}

// The entry names the executable's file name, as WerAddExcludedApplication
// documents, never its path.
TEST(CrashReports, TheProgramIsLeftOutOfWindowsErrorReporting) {
    wchar_t path[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    ASSERT_GT(n, 0u);
    const std::wstring program(path, n);
    const std::wstring name = program.substr(program.find_last_of(L'\\') + 1);
    ::WerRemoveExcludedApplication(name.c_str(), FALSE);
    ::WerRemoveExcludedApplication(program.c_str(), FALSE);
    ASSERT_FALSE(listed(name));

    EXPECT_TRUE(platform::disable_core_dumps());
    EXPECT_TRUE(listed(name));
    EXPECT_FALSE(listed(program));
    ::WerRemoveExcludedApplication(name.c_str(), FALSE);
}

}  // namespace
}  // namespace calcvault
