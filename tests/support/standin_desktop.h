#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calcvault::testing {

// A desktop without a desktop: while alive, the XDG environment points at
// files made by the stand-in application (tests/support/standin_app.cpp) in
// `dir`, so the system's opener hands plain-text files to it, and nothing
// answers for other types. The stand-in logs each path it was given.
class StandInDesktop {
public:
    explicit StandInDesktop(const std::filesystem::path& dir) : log_(dir / "opened.log") {
        const std::string command = std::string(CALCVAULT_STANDIN) + " --install '" + dir.string() + "'";
        installed_ = std::system(command.c_str()) == 0;
        set("XDG_DATA_HOME", dir / "data");
        set("XDG_CONFIG_HOME", dir / "config");
        set("XDG_DATA_DIRS", dir / "sysdata");
        set("XDG_CONFIG_DIRS", dir / "sysconfig");
        set("CALCVAULT_STANDIN_LOG", log_);
    }
    ~StandInDesktop() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    StandInDesktop(const StandInDesktop&) = delete;
    StandInDesktop& operator=(const StandInDesktop&) = delete;

    bool installed() const { return installed_; }

    // The paths the stand-in was given, in order.
    std::vector<std::filesystem::path> opened() const {
        std::vector<std::filesystem::path> out;
        std::ifstream f(log_);
        for (std::string line; std::getline(f, line);) out.emplace_back(line);
        return out;
    }

    // Sets an environment variable until this object goes.
    void set(const char* name, const std::filesystem::path& value) {
        const char* old = ::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

private:
    std::filesystem::path log_;
    bool installed_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace calcvault::testing
