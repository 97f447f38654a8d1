// The configuration store's result codes, in Windows numbering.
#pragma once

#include <cstdint>

namespace daskel::platform {

// Result codes (Windows numbering).
inline constexpr uint32_t kRegOk = 0;
inline constexpr uint32_t kRegNotFound = 2;       // key or value missing
inline constexpr uint32_t kRegAccessDenied = 5;   // database refused (owner, mode)
inline constexpr uint32_t kRegInvalidHandle = 6;  // key not open
inline constexpr uint32_t kRegNoMemory = 8;
inline constexpr uint32_t kRegInvalidData = 13;  // malformed data (a value, a registry file)
inline constexpr uint32_t kRegDiskFull = 112;
inline constexpr uint32_t kRegBusy = 170;
inline constexpr uint32_t kRegMoreData = 234;     // caller's buffer too small
inline constexpr uint32_t kRegNoMoreItems = 259;  // enumeration past the end
inline constexpr uint32_t kRegCorrupt = 1009;
inline constexpr uint32_t kRegKeyDeleted = 1018;  // the open key was deleted meanwhile
inline constexpr uint32_t kRegIoError = 1117;
inline constexpr uint32_t kRegInternalError = 1359;
inline constexpr uint32_t kRegInvalidParameter = 87;  // bad name (empty part, too long) or buffer

}  // namespace daskel::platform
