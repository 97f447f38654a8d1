#include "handler/engine/CrlRefresh.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "handler/common/types/SystemCodes.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/config/RootSettings.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/Messages.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace {

int64_t ParseSeconds(std::string_view text) {
    // strtoll keeps the sign and clamps on overflow; no digits reads as 0.
    return std::strtoll(std::string(text).c_str(), nullptr, 10);
}

}  // namespace

bool CrlRefreshDue(const std::vector<std::string>& entries, const std::string& csProfile,
                   int64_t now, int32_t periodHours) {
    for (const auto& entry : entries) {
        std::string_view name, time;
        if (!SplitLastCrlUpdateEntry(entry, name, time) || name != csProfile) {
            continue;
        }
        const int64_t last = ParseSeconds(time);
        const bool recent = last <= now && now / 60 < last / 60 + int64_t{periodHours} * 60;
        if (recent) {
            return false;
        }
    }
    return true;
}

uint32_t UpdateCrlsIfDue(const ProfileSettings& settings, size_t i, const std::string& csProfile,
                         LibraryContextHandle context, CryptoLibrary& library,
                         std::string& detail) {
    detail.clear();
    if (uint32_t rc = OpenConfigKey(schema::kRootKeyPath)) {
        detail = FillPlaceholders(Msg(MessageId::CreateOpenRegisterKey),
                                  {schema::FullKeyPath(schema::kRootKeyPath)});
        return rc;
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            platform::CurrentClock().Now().time_since_epoch())
                            .count();
    std::vector<std::string> entries;
    ReadRegStringArray(schema::kLastCrlUpdate, entries);
    if (!CrlRefreshDue(entries, csProfile, now, ListEntry(settings.CrlUpdatePeriod, i))) {
        CloseConfigKey();
        return 0;
    }

    std::string text;
    uint32_t rc = library.RefreshCrls(context, text);
    if (rc == QCERT_E_STOPPED) {
        // The profile stops: no attempt to count and nothing failed; the next start refreshes.
        CloseConfigKey();
        return 0;
    }
    if (rc == 0 || rc == QCERT_E_CRL_NOTHING_DONE) {
        rc = kCrlsRefreshed;
    }
    const std::string stack = FormatCryptoErrorStack(context);
    // Every attempt counts, so a failing distribution point is tried once per period; a
    // list whose issuer was not known yet is tried again at the next cycle (the library
    // refuses it if its issuer is still unknown then).
    if (rc != QCERT_E_CRL_ISSUER_UNKNOWN) {
        WriteLastCrlUpdate(csProfile, now);
    }
    if (!text.empty() || (rc != kCrlsRefreshed && !stack.empty())) {
        // A failure keeps its explanation even when the library left the text empty.
        detail = Msg(MessageId::ConnetionToCrlDistributionPoint) + ".\r\n\r\n" +
                 platform::EscapeControls(text) + ".\r\n\r\n" + stack;
    }
    CloseConfigKey();
    return rc;
}

namespace {

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::CurrentClock().Now().time_since_epoch())
        .count();
}

// The record's detail of a library's answer: its text and the context's error stack.
std::string NoticeDetail(const std::string& text, LibraryContextHandle context) {
    return platform::EscapeControls(text) + ".\r\n\r\n" + FormatCryptoErrorStack(context);
}

}  // namespace

bool NoticePeriods::Due(const std::string& csProfile, int32_t periodHours) {
    const int64_t now = NowSeconds();
    auto earlier = std::find_if(told_.begin(), told_.end(),
                                [&](const auto& entry) { return entry.first == csProfile; });
    if (earlier == told_.end()) {
        told_.emplace_back(csProfile, now);
        return true;
    }
    const std::vector<std::string> entry = {csProfile + ";;" + std::to_string(earlier->second)};
    if (periodHours <= 0 || !CrlRefreshDue(entry, csProfile, now, periodHours)) {
        return false;
    }
    earlier->second = now;
    return true;
}

uint32_t ExpiredCrlNotices::TellIfDue(const ProfileSettings& settings, size_t i,
                                      const std::string& csProfile, LibraryContextHandle context,
                                      CryptoLibrary& library, std::string& detail) {
    detail.clear();
    if (!periods_.Due(csProfile, ListEntry(settings.CrlUpdatePeriod, i))) {
        return 0;
    }
    std::string text;
    const uint32_t rc = library.ExpiredCrls(context, text);
    if (rc != 0) {
        detail = NoticeDetail(text, context);
    }
    return rc;
}

uint32_t UnusableCrlNotices::ReadFolderIfDue(const ProfileSettings& settings, size_t i,
                                             const std::string& csProfile,
                                             LibraryContextHandle context, CryptoLibrary& library,
                                             std::string& detail) {
    detail.clear();
    if (!periods_.Due(csProfile, ListEntry(settings.CrlUpdatePeriod, i))) {
        return 0;
    }
    std::string text;
    const uint32_t rc = library.RefreshCrls(context, text);
    if (rc == 0 || rc == QCERT_E_CRL_NOTHING_DONE || rc == QCERT_E_STOPPED) {
        return 0;
    }
    detail = NoticeDetail(text, context);
    return rc;
}

uint32_t UnusableCrlNotices::Tell(LibraryContextHandle context, CryptoLibrary& library,
                                  std::string& detail) {
    detail.clear();
    std::string text;
    const uint32_t rc = library.UnusableCrls(context, text);
    if (rc != 0) {
        detail = NoticeDetail(text, context);
    }
    return rc;
}

}  // namespace daskel::handler
