// A second process for the instance lock's tests (test_files.cpp): takes the
// lock of the test's folder, <temp>/calcvault-files-<token>/instance.lock,
// and says how it went by a file beside it ("held", "refused" or "error").
// Holding it, it waits for the file "release" (a minute at most) and ends
// without letting go of the lock: the system is to free it.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 2) return 2;
    const fs::path dir = fs::temp_directory_path() / (std::string("calcvault-files-") + argv[1]);
    std::unique_ptr<calcvault::platform::ExclusiveFileLock> lock;
    try {
        lock = calcvault::platform::ExclusiveFileLock::try_acquire(dir / "instance.lock");
    } catch (const std::exception& e) {
        std::ofstream(dir / "error") << e.what();
        return 2;
    }
    // Written under another name first, so that the word appears whole.
    const char* word = lock ? "held" : "refused";
    std::ofstream(dir / "word.tmp") << word;
    fs::rename(dir / "word.tmp", dir / word);
    if (!lock) return 1;
    for (int i = 0; i < 6000 && !fs::exists(dir / "release"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::_Exit(0);
}
