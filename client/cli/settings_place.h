// Where this host keeps the window's settings, for the commands that read or change them: the
// user's settings directory on Linux, the registry's settings key on Windows.
#pragma once

#include <memory>
#include <string>

#include "client/settings_store.h"

std::unique_ptr<SettingsStore> cli_settings_store();
// The place, for messages.
std::string cli_settings_where();
