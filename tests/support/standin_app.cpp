// Stands in for a desktop application in tests, so that the system's real
// opener runs without a desktop.
//
//   calcvault_standin --install DIR
//       Writes XDG files below DIR that make this program the default
//       application for plain text: DIR/data/applications/*.desktop and
//       DIR/config/mimeapps.list (for XDG_DATA_HOME and XDG_CONFIG_HOME), and
//       DIR/sysdata with the system's MIME database only (for XDG_DATA_DIRS,
//       so no installed application answers for any type).
//   calcvault_standin FILE
//       Appends FILE's path as one line to $CALCVAULT_STANDIN_LOG; when
//       $CALCVAULT_STANDIN_APPEND is set, first appends that text as a line to
//       FILE, as an editor saving in place would. Then exits.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

bool append(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

int install(const fs::path& dir) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    fs::create_directories(dir / "data" / "applications");
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "sysdata");
    fs::create_directories(dir / "sysconfig");
    std::ofstream(dir / "data" / "applications" / "calcvault-standin.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" << self.string()
        << " %f\nMimeType=text/plain;\nNoDisplay=true\n";
    std::ofstream(dir / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/plain=calcvault-standin.desktop\n";
    std::error_code ec;
    fs::create_directory_symlink("/usr/share/mime", dir / "sysdata" / "mime", ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--install") return install(argv[2]);
    if (argc != 2) {
        std::cerr << "usage: calcvault_standin FILE | --install DIR\n";
        return 2;
    }
    if (const char* line = std::getenv("CALCVAULT_STANDIN_APPEND"))
        if (!append(argv[1], std::string(line) + "\n")) return 1;
    if (const char* log = std::getenv("CALCVAULT_STANDIN_LOG"))
        if (!append(log, std::string(argv[1]) + "\n")) return 1;
    return 0;
}
