#include "handler/app/HandlerStartup.h"

#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/config/RootSettings.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "handler/log/Messages.h"

namespace daskel::handler::app {

namespace {

// A report of the store's failure that also goes to the event log, with the source open
// around it, and why the store refused when it says more than the code.
void ReportToBoxAndEventLog(WindowHandle owner, uint32_t code, MessageId format,
                            const std::string& argument, std::string detail) {
    OpenEventSource();
    ReportError(owner, nullptr, REPORT_BOX | REPORT_EVENT_LOG, code, Msg(format), std::nullopt,
                detail, {argument});
    CloseEventSource();
}

}  // namespace

bool RunStartupChecks(WindowHandle owner, const DefaultCsProfileQuery& query, StartupResult& out) {
    const std::string rootPath(schema::kRootKeyPath);
    // Opened only: the configuration program creates the key; without it there is nothing
    // to run.
    uint32_t rc = OpenConfigKey(rootPath);
    if (rc != 0) {
        // A missing key is the first run, or a store that is not the one meant: say which
        // file was read and what to do.
        std::string detail = ConfigStoreErrorDetail();
        if (rc == platform::kRegNotFound && detail.empty()) {
            detail = MissingKeyGuidance(MessageId::StoreHasNoHandlerKey);
        }
        ReportToBoxAndEventLog(owner, rc, MessageId::CreateOpenRegisterKey,
                               schema::FullKeyPath(rootPath), detail);
        return false;
    }

    LogSettings log;
    if (!ReadLogSettings(owner, log)) {
        CloseConfigKey();
        return false;
    }
    out.LogFolder = log.LogFolder;
    out.LogSizeLimit = log.LogSizeLimit;

    rc = EnumConfigSubKeys(out.ProfileList);
    if (rc != 0) {
        ReportToBoxAndEventLog(owner, rc, MessageId::SearchRegisterKeySubkeys,
                               schema::FullKeyPath(rootPath), ConfigStoreErrorDetail());
        CloseConfigKey();
        return false;
    }

    if (out.ProfileList.empty()) {
        if (!CreateFirstRunProfile(owner, query)) {
            CloseConfigKey();
            return false;
        }
        out.ProfileList = {std::string(schema::kFirstRunProfile)};
        out.FirstRunProfileCreated = true;
    }
    return true;
}

}  // namespace daskel::handler::app
