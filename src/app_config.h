// The host's compiled-in identity and window configuration.
#pragma once

namespace qnl {

inline constexpr const char* kProductName = "Quenloft";
inline constexpr const char* kBundleIdentifier = "com.quenloft.app";
inline constexpr const char* kPackageName = "qnl-desktop";
inline constexpr const char* kVersion = "0.1.0";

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

inline constexpr WindowConfig kMainWindow{"main", "/welcome", kProductName, 1440, 900, 1024, 720,
                                          true, true};

}  // namespace qnl
