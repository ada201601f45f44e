// The host's compiled-in identity and window configuration.
#pragma once

#include "core/app_version.h"

namespace qnl {

inline constexpr const char* kProductName = "Quenloft";
// Also the window class and the name of the desktop entry and icon.
inline constexpr const char* kBundleIdentifier = "com.quenloft.app";
inline constexpr const char* kPackageName = "qnl-desktop";
inline constexpr const char* kVersion = QNL_VERSION;

// The platform the binary was built for.
#ifdef __APPLE__
inline constexpr const char* kPlatform = "macos";
#else
inline constexpr const char* kPlatform = "linux";
#endif

struct WindowConfig {
  const char* label;
  const char* start_page;
  const char* title;
  int width, height;
  int min_width, min_height;
  bool fullscreen;
  bool resizable;
};

inline constexpr WindowConfig kMainWindow{"main", "/welcome", kProductName, 1440, 900,
                                          1024,   720,        true,         true};

}  // namespace qnl
