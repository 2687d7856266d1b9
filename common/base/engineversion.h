// The engine's version and title, shown by the service and the engine's own
// pages.
#pragma once

inline constexpr const char kEngineVersion[] = "3.2.13";
// The version as one number whose hexadecimal digits read as the version:
// 3, 02, 13.
inline constexpr int kEngineVersionNumber = 0x30213;
inline constexpr const char kEngineTitle[] = "Morvance";
