// A desktop notification through the session's notification service
// (org.freedesktop.Notifications over the session D-Bus).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace qnl {

// Shows `title` with `body` as the application `app_name`; returns the service's id of the
// notification, or an http_error naming why none was shown (no session bus, no service).
Result<uint32_t> send_desktop_notification(const std::string& app_name, const std::string& title,
                                           const std::string& body);

}  // namespace qnl
