// The crypto library's default CS profile, for the first-run profile.
#include <memory>

#include "handler/config/ConfigRegistry.h"
#include "handler/config/FirstRunProfile.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "handler/log/Messages.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {

namespace {

struct ContextCloser {
    void operator()(QcertContext* context) const { QCERT_Uninitialize(context); }
};

void ReportWithEvent(WindowHandle owner, uint32_t rc, MessageId action,
                     std::string_view detail = {}) {
    OpenEventSource();
    ReportError(owner, nullptr, REPORT_BOX | REPORT_EVENT_LOG, rc, Msg(action), std::nullopt,
                detail);
    CloseEventSource();
}

}  // namespace

uint32_t QueryDefaultCsProfile(WindowHandle owner, std::string& name) {
    QCERT_CTX raw = nullptr;
    if (uint32_t rc = QCERT_InitMinimal(&raw)) {
        const std::string action = Msg(MessageId::MinimalCryptocontextInitialization);
        ReportError(owner, nullptr, REPORT_BOX, rc, action);
        ReportWithEvent(owner, rc, MessageId::MinimalCryptocontextInitialization,
                        FormatCryptoErrorStack(nullptr));
        return rc;
    }
    std::unique_ptr<QcertContext, ContextCloser> context(raw);
    // Room for a long UTF-8 name; the name is cut nowhere.
    char buffer[1024] = {};
    if (uint32_t rc = QCERT_QueryRegistryProfile(context.get(), buffer, sizeof buffer, 0)) {
        // On a first run: the store has no CS profile yet; say which store and what to do.
        ReportWithEvent(owner, rc, MessageId::QueryCsProfile,
                        rc == QCERT_E_PROFILE_NOT_FOUND
                            ? MissingKeyGuidance(MessageId::StoreHasNoCsProfiles)
                            : std::string());
        return rc;
    }
    name = buffer;
    return 0;
}

}  // namespace daskel::handler
