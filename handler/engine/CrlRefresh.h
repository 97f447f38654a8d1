// Refreshing a crypto context's revocation lists when its period has run out. The time of
// the last attempt per CS profile is kept in the root value `LastCrlUpdate`, which the
// configuration program writes too.
#pragma once

#include <cstdint>
#include <string>

#include "handler/config/ProfileSettings.h"
#include "handler/engine/CryptoLibrary.h"

namespace daskel::handler {

// True when the refresh is due: no entry for the CS profile among entries, or every
// matching one older than the period (whole minutes), or one in the future (a clock set
// back must not hold the refresh off).
bool CrlRefreshDue(const std::vector<std::string>& entries, const std::string& csProfile,
                   int64_t now, int32_t periodHours);

// 0: not due, nothing done, or stopped on request (nothing counted); kCrlsRefreshed:
// refreshed; else the store's or the library's error. i selects CrlUpdatePeriod; the entry
// is kept under the context's own name. detail receives the text for the record.
uint32_t UpdateCrlsIfDue(const ProfileSettings& settings, size_t i, const std::string& csProfile,
                         LibraryContextHandle context, CryptoLibrary& library, std::string& detail);

}  // namespace daskel::handler
