// The engine's version, shown by the service and the engine's own pages.
#pragma once

inline constexpr const char kEngineVersion[] = "3.2.13";
