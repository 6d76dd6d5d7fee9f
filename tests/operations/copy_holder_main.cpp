// Stands in for a Windows application holding an opened copy (the opened
// copies' tests, test_opened_copies.cpp): opens the file with the access and
// sharing it is told, writes its content through that handle when given one,
// says "held" by a file in the signal folder, and keeps the file open until
// the file "release" appears there (a minute at most).
//
//   copy_holder <file> <sharing: r | rw | rwd> <access: read | write> <content | -> <signal folder>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int wmain(int argc, wchar_t** argv) {
    namespace fs = std::filesystem;
    if (argc != 6) return 2;
    const std::wstring sharing = argv[2];
    DWORD share = FILE_SHARE_READ;
    if (sharing == L"rw") share |= FILE_SHARE_WRITE;
    if (sharing == L"rwd") share |= FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const bool write = std::wstring(argv[3]) == L"write";
    const fs::path signals = argv[5];
    HANDLE h = ::CreateFileW(argv[1], GENERIC_READ | (write ? GENERIC_WRITE : 0), share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::ofstream(signals / "error") << "cannot open: " << ::GetLastError();
        return 1;
    }
    const std::wstring content = argv[4];
    if (write && content != L"-") {
        const std::string bytes(content.begin(), content.end());  // ASCII only
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            !::SetEndOfFile(h) || !::FlushFileBuffers(h)) {
            std::ofstream(signals / "error") << "cannot write: " << ::GetLastError();
            return 1;
        }
    }
    std::ofstream(signals / "held.tmp") << "held";
    fs::rename(signals / "held.tmp", signals / "held");
    for (int i = 0; i < 6000 && !fs::exists(signals / "release"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::CloseHandle(h);
    return 0;
}
