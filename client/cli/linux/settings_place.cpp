/*
 * Gives the command-line client the file-backed settings store and a text naming where it lives.
 */
#include "client/cli/settings_place.h"

#include "client/linux/settings_store_posix.h"

std::unique_ptr<SettingsStore> cli_settings_store() { return std::make_unique<FileSettingsStore>(); }

std::string cli_settings_where() { return user_settings_directory() + " ($XDG_CONFIG_HOME/tarnwick)"; }
