// A directory of a Windows test's own under the temporary folder (on wine: in the prefix, on
// the real file system), removed with everything in it when the test ends.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "base/runtime.h"

class WinTempDir {
public:
    WinTempDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("tarnwick-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(random_range(0, 0x7fffffff)));
        std::filesystem::create_directories(path_);
    }
    ~WinTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WinTempDir(const WinTempDir&) = delete;
    WinTempDir& operator=(const WinTempDir&) = delete;

    // A path inside it (not made).
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
