// `tarnwick-cli import-settings [--from DIR]`: copies the window's settings and saved gateways
// that a version which ran the window as root kept in the state directory (root's alone) into
// the settings of the user who called sudo, as that user. Every value that user has already is
// kept; the old files stay where they are. Only names are printed, never a value.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "client/linux/autostart_xdg.h"
#include "client/cli/linux/commands_linux.h"
#include "client/gateway_list.h"
#include "client/linux/settings_store_posix.h"

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// Copies into the user's store; 0 when every value was copied or kept.
int copy_values(const Values& values, const std::string& to) {
    FileSettingsStore store(to);
    store.Create();
    if (!store.Writable()) {
        std::fprintf(stderr, "tarnwick-cli import-settings: cannot write the settings in %s\n", to.c_str());
        return 1;
    }
    int status = 0;
    for (const auto& [name, bytes] : values) {
        if (store.Read(name.c_str(), GatewayList::kStoredLimit).has_value()) {
            std::printf("kept %s: this user has it already\n", name.c_str());
        } else if (store.Write(name.c_str(), bytes)) {
            std::printf("copied %s\n", name.c_str());
        } else {
            std::fprintf(stderr, "tarnwick-cli import-settings: %s could not be written\n", name.c_str());
            status = 1;
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

void import_settings_usage() {
    std::fprintf(stderr,
                 "usage: sudo tarnwick-cli import-settings [--from DIR]\n"
                 "  Copies the window's settings and saved gateways that an earlier version kept for\n"
                 "  root in %s into the settings of the user who called sudo\n"
                 "  ($XDG_CONFIG_HOME/tarnwick of that user), leaving every value that user has\n"
                 "  already. The old files stay where they are.\n",
                 legacy_settings_directory().c_str());
}

int import_settings_command(int argc, char** argv) {
    std::string from = legacy_settings_directory();
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--from") == 0 && i + 1 < argc) {
            from = argv[++i];
        } else {
            std::fprintf(stderr, "tarnwick-cli import-settings: unknown option %s\n", argv[i]);
            import_settings_usage();
            return 2;
        }
    }
    struct stat st{};
    if (stat(from.c_str(), &st) != 0 && errno == ENOENT) {
        std::printf("no settings of an earlier version in %s\n", from.c_str());
        return 0;
    }
    FileSettingsStore old_store(from);
    Values values;
    for (const char* name : kSettingsNames) {
        if (std::optional<std::string> bytes = old_store.Read(name, GatewayList::kStoredLimit)) {
            values.emplace_back(name, *bytes);
        }
    }
    if (values.empty()) {
        std::fprintf(stderr,
                     "tarnwick-cli import-settings: nothing readable in %s (it is root's: run it with sudo)\n",
                     from.c_str());
        return 1;
    }

    AutoStartUser user = autostart_user_from_environment();
    const std::string to = user.config_home + "/tarnwick";
    std::printf("settings of an earlier version in %s, for uid %u in %s:\n", from.c_str(), unsigned{user.uid},
                to.c_str());
    std::fflush(stdout);
    if (!user.drop) return copy_values(values, to);
    // Root working for the user who called sudo: the copy is made as that user, in a child that
    // has given up root for good, so it can write nowhere the user could not.
    pid_t pid = fork();
    if (pid == 0) {
        if (!become_user(user)) {
            std::fprintf(stderr, "tarnwick-cli import-settings: cannot act as uid %u\n", unsigned{user.uid});
            _exit(1);
        }
        _exit(copy_values(values, to));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
