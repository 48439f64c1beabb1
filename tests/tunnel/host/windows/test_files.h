// Files for the Windows tests: a directory of a test's own under the temporary folder (on wine:
// in the prefix, on the real file system), removed with everything in it when the test ends,
// and access lists given to files and directories there.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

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

// Gives a file or directory the access list of an SDDL text (nothing inherited) in place of its
// own. On wine, which keeps no access lists, this sets the Unix mode they stand for.
inline bool win_set_access(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    DWORD r = SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr);
    LocalFree(sd);
    return r == ERROR_SUCCESS;
}
