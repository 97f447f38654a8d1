#include "handler/config/RootSettings.h"

#include <pwd.h>
#include <unistd.h>

#include "handler/common/types/SystemCodes.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/LogFolder.h"
#include "handler/log/Messages.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace {

// The account the handler runs as, for a message that says who must be allowed to write.
std::string AccountName() {
    if (const struct passwd* entry = ::getpwuid(::geteuid())) {
        return entry->pw_name;
    }
    return std::to_string(::geteuid());
}

// What to do about a log folder the handler cannot make or write.
std::string LogFolderGuidance() {
    return FillPlaceholders(Msg(MessageId::LogFolderGuidance),
                            {platform::EscapeControls(AccountName())});
}

}  // namespace

void ReadExtensionSet(ExtensionSet& out) {
    using namespace schema;
    const ExtensionSet defaults;
    ReadRegString(kSigExt, out.SigExt, nullptr, defaults.SigExt);
    ReadRegString(kDsigExt, out.DsigExt, nullptr, defaults.DsigExt);
    ReadRegString(kEncExt, out.EncExt, nullptr, defaults.EncExt);
    ReadRegString(kB64Ext, out.B64Ext, nullptr, defaults.B64Ext);
    ReadRegString(kHashExt, out.HashExt, nullptr, defaults.HashExt);
    ReadRegString(kVerifyFileExt, out.VerifyFileExt, nullptr, defaults.VerifyFileExt);
    ReadRegString(kZIPArchiveExt, out.ZIPArchiveExt, nullptr, defaults.ZIPArchiveExt);
    ReadRegString(kGZIPArchiveExt, out.GZIPArchiveExt, nullptr, defaults.GZIPArchiveExt);
    ReadRegStringArray(kExtExt, out.ExtExt);
}

bool ReadLogSettings(WindowHandle owner, LogSettings& out) {
    uint32_t size = 0;
    ReadRegDword(schema::kLogFilesize, size, owner, REPORT_BOX, kDefaultLogFileSize);
    out.LogSizeLimit = size < kMinimumLogFileSize ? kMinimumLogFileSize : size;

    std::string logPath;
    if (!ReadRegString(schema::kLogPath, logPath, owner, "")) {
        ReportError(owner, nullptr, REPORT_BOX, 0, Msg(MessageId::ReadingStringValue), std::nullopt,
                    {}, {schema::FullKeyPath(schema::kRootKeyPath)});
        return false;
    }
    if (logPath.empty()) {
        out.LogFolder = DefaultLogFolder();
        if (uint32_t rc = CreateLogFolder(out.LogFolder)) {
            OpenEventSource();
            ReportError(owner, nullptr, REPORT_BOX | REPORT_EVENT_LOG, rc,
                        Msg(MessageId::CreateFile), std::nullopt, LogFolderGuidance(),
                        {out.LogFolder.string()});
            CloseEventSource();
            return false;
        }
    } else if (logPath.front() != '/') {
        // Refused like a rule's relative folder: the logs would go wherever the handler was
        // started, and a service starts it in "/".
        const std::string detail = FillPlaceholders(Msg(MessageId::LogPathNotAbsolute),
                                                    {platform::EscapeControls(logPath)});
        OpenEventSource();
        ReportError(owner, nullptr, REPORT_BOX | REPORT_EVENT_LOG | REPORT_SYSTEM_MODAL,
                    kErrorBadPathname, Msg(MessageId::WriteToLogPath), std::nullopt, detail,
                    {logPath});
        CloseEventSource();
        return false;
    } else {
        out.LogFolder = logPath;
    }

    if (uint32_t rc = ProveLogFolderWritable(out.LogFolder)) {
        // The test file's name is made at random and never existed: the folder is named, and
        // what to do about it.
        const std::string detail =
            FillPlaceholders(Msg(MessageId::CreateFile),
                             {platform::EscapeControls(out.LogFolder.string())}) +
            ". " + LogFolderGuidance();
        OpenEventSource();
        ReportError(owner, nullptr, REPORT_BOX | REPORT_EVENT_LOG | REPORT_SYSTEM_MODAL, rc,
                    Msg(MessageId::WriteToLogPath), std::nullopt, detail, {out.LogFolder.string()});
        CloseEventSource();
        return false;
    }
    return true;
}

std::vector<std::string> SplitAtSeparator(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::vector<std::string> SplitDoubleSemicolon(std::string_view text) {
    return SplitAtSeparator(text, ";;");
}

std::string LastCrlUpdateEntry(std::string_view csProfile, int64_t seconds) {
    return std::string(csProfile) + ";;" + std::to_string(seconds);
}

bool SplitLastCrlUpdateEntry(std::string_view entry, std::string_view& csProfile,
                             std::string_view& seconds) {
    const size_t at = entry.rfind(";;");
    if (at == std::string_view::npos) {
        return false;
    }
    csProfile = entry.substr(0, at);
    seconds = entry.substr(at + 2);
    return true;
}

void SetLastCrlUpdate(std::vector<std::string>& entries, std::string_view csProfile,
                      int64_t seconds) {
    std::string* match = nullptr;
    for (auto& entry : entries) {
        std::string_view name, time;
        if (SplitLastCrlUpdateEntry(entry, name, time) && name == csProfile) {
            match = &entry;
        }
    }
    if (match) {
        *match = LastCrlUpdateEntry(csProfile, seconds);
    } else {
        entries.push_back(LastCrlUpdateEntry(csProfile, seconds));
    }
}

int WriteLastCrlUpdate(std::string_view csProfile, int64_t seconds) {
    platform::RegistryTransaction transaction;
    std::vector<std::string> entries;
    ReadRegStringArray(schema::kLastCrlUpdate, entries);
    SetLastCrlUpdate(entries, csProfile, seconds);
    if (!WriteRegStringArray(schema::kLastCrlUpdate, entries, nullptr)) {
        return 0;
    }
    if (uint32_t rc = transaction.Commit()) {
        ReportError(nullptr, nullptr, REPORT_BOX | REPORT_EVENT_LOG, rc,
                    Msg(MessageId::WritingMultistringValue), std::nullopt, {},
                    {std::string(schema::kLastCrlUpdate)});
        return 0;
    }
    return 1;
}

}  // namespace daskel::handler
