// Starting the platform's opener for an address, without waiting for it.
#pragma once

#include <string>

#include "common/result.h"

namespace qnl {

// The address of the system's Full Disk Access settings list.
inline constexpr const char* kFullDiskAccessSettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// Starts `program` with the one argument `argument` as a detached child that inherits the
// standard streams. Fails (internal, with the OS error text) when it could not be started.
Status start_child(const std::string& program, const std::string& argument);

// Opens the Full Disk Access settings with the platform opener ("open" on macOS,
// "xdg-open" elsewhere). Fails as start_child does.
Status open_full_disk_access_settings();

}  // namespace qnl
