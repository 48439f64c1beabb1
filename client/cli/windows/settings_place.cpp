/*
 * Windows keeps these settings in the registry store; the place text names its key and who may
 * write.
 */
#include "client/cli/settings_place.h"

#include "client/windows/settings_store_win32.h"

std::unique_ptr<SettingsStore> cli_settings_store() { return std::make_unique<RegistrySettingsStore>(); }

std::string cli_settings_where() {
    return "the registry, HKEY_LOCAL_MACHINE\\Software\\Brimlet\\Tarnwick (32-bit view; writing needs administrator "
           "rights)";
}
