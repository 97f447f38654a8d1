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

// When a notice of a CS profile is due: at its first asking in a run, then once a period
// (hours; 0 or less: once a run).
class NoticePeriods {
  public:
    bool Due(const std::string& csProfile, int32_t periodHours);

  private:
    std::vector<std::pair<std::string, int64_t>> told_;  // CS profile, seconds since 1970
};

// Once a period, for each CS profile that keeps to its folder (`NotLoadCrl` 1): the lists it
// holds that have run out, which count there as missing ones, so that somebody renews them.
class ExpiredCrlNotices {
  public:
    // 0: not due, or no list has run out; else the library's code (QCERT_E_CRL_EXPIRED) with
    // `detail` for the record. i selects CrlUpdatePeriod (hours; 0 or less: once a run).
    uint32_t TellIfDue(const ProfileSettings& settings, size_t i, const std::string& csProfile,
                       LibraryContextHandle context, CryptoLibrary& library, std::string& detail);

  private:
    NoticePeriods periods_;
};

// The lists of a CS profile's folder that cannot be used (damaged, not verified by their
// issuer, dated ahead, of a scope no check serves): they leave the status of what they could
// speak of unknown, so somebody must replace them. A CS profile that keeps to its folder
// (`NotLoadCrl` 1) reads it again at the start and once a period (command 4, which downloads
// nothing for it) and hears what cannot be used; one that downloads lists hears it from its
// refresh, and at the start from command 7 when no refresh runs then.
class UnusableCrlNotices {
  public:
    // NotLoadCrl 1: 0 when not due or all lists can be used; else the library's code with
    // `detail` for the record. i selects CrlUpdatePeriod (hours; 0 or less: once a run).
    uint32_t ReadFolderIfDue(const ProfileSettings& settings, size_t i,
                             const std::string& csProfile, LibraryContextHandle context,
                             CryptoLibrary& library, std::string& detail);
    // NotLoadCrl 0, at the start without a refresh: the lists the opening found unusable.
    static uint32_t Tell(LibraryContextHandle context, CryptoLibrary& library, std::string& detail);

  private:
    NoticePeriods periods_;
};

}  // namespace daskel::handler
