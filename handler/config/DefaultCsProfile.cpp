// The crypto library's default CS profile, for the first-run profile.
#include "handler/config/FirstRunProfile.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "handler/log/Messages.h"

#if __has_include("zorp1/zorp1.h")
#include "zorp1/zorp1.h"
#define DASKEL_HAVE_ZORP1 1
#endif

namespace daskel::handler {

#ifndef DASKEL_HAVE_ZORP1
uint32_t QueryDefaultCsProfile(WindowHandle owner, std::string&) {
    constexpr uint32_t kNotSupported = 50;
    return ReportError(owner, nullptr, REPORT_BOX, kNotSupported,
                       Msg(MessageId::MinimalCryptocontextInitialization));
}
#endif

}  // namespace daskel::handler
