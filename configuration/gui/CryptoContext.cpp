/*
 * Opens and closes the library context that the certificate searches run in. Open initializes it,
 * probes the directory and refreshes the CRLs if due; the library calls that may wait run on a
 * worker, and the user is asked about failures between them. The context then lives until Release,
 * which the destructor and a new Open call too.
 */
#include "configuration/gui/CryptoContext.h"

#include "configuration/gui/AwaitDlg.h"
#include "configuration/gui/GuiSupport.h"
#include "configuration/gui/WarningBox.h"
#include "handler/config/ConfigSchema.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/Messages.h"

namespace daskel::configuration::gui {

namespace {

// "<action>.\r\n<code text> - <description>.\r\n\r\n<details>"; built on the thread that
// made the call, since the library keeps a failed call's stack per thread.
std::string FailureText(TextId action, uint32_t code, const std::string& details) {
    return Text(action) + ".\r\n" + handler::CodeText(code) + " - " + handler::ErrorCodeText(code) +
           ".\r\n\r\n" + details;
}

// The library's failure, then the question whether to go on without that step.
bool ContinueWithout(QWidget* owner, const std::string& report, TextId question, uint32_t code) {
    // Two boxes in a row: the report, then the question. Only OK goes on; any other answer makes
    // Open give up.
    ShowWarningBox(owner, 1, report);
    return ShowMessage(owner, Fill(question, {handler::ErrorCodeText(code), Hex(code)}),
                       handler::MB_OKCANCEL | handler::MB_ICONWARNING) == handler::IDOK;
}

}  // namespace

CryptoContextSession::~CryptoContextSession() {
    Release();
}

void CryptoContextSession::RunWaiting(QWidget* owner, const std::function<void()>& work) {
    RunWhileWaiting(owner, Text(TextId::WaitCryptoContext), work);
}

void CryptoContextSession::RunSearch(QWidget* owner, const std::function<void()>& work) {
    RunWhileWaiting(owner, Text(TextId::WaitSearching), work);
}

bool CryptoContextSession::Open(QWidget* owner, const ProfileSettings& profile,
                                size_t csProfileIndex, int32_t signerMode, bool interactive) {
    // A session can be opened again; the earlier context must be released before Initialize
    // overwrites context_, or it could no longer be released.
    Release();
    settings_ = CryptoSettingsOf(profile, csProfileIndex, signerMode);
    // Starts from the setting and turns false below if the probe fails, which also leaves the
    // chooser's directory button disabled.
    ldapAvailable_ = settings_.NotUseLDAP == 0;
    const uint32_t flags = InitializeFlags(settings_, interactive);
    const bool probe = settings_.NotUseLDAP == 0;
    // An update period of 0 switches the refresh off even when NotLoadCrl is 0.
    const bool crls = settings_.NotLoadCrl == 0 && settings_.CrlUpdatePeriod > 0;

    // Every call that may wait for the network runs on the worker.
    uint32_t initRc = 0;
    uint32_t probeRc = 0;
    uint32_t crlRc = 0;
    bool keyFailed = false;
    bool refreshed = false;
    std::string initReport;
    std::string probeReport;
    std::string crlText;
    RunWaiting(owner, [&] {
        initRc = library_.Initialize(settings_.CsProfile, flags, context_);
        if (initRc != 0) {
            // Tells Release that there is nothing to uninitialize, which is why the failure return
            // below needs no Release.
            context_ = nullptr;
            initReport = FailureText(TextId::CryptoContextInitialization, initRc,
                                     handler::FormatCryptoErrorStack(nullptr));
            return;
        }
        if (probe) {
            probeRc = ProbeLdap(library_, context_);
            if (!LdapAnswered(probeRc)) {
                probeReport = FailureText(TextId::ConnectingToLdap, probeRc,
                                          handler::FormatCryptoErrorStack(context_));
            }
        }
    });
    if (initRc != 0) {
        ShowWarningBox(owner, 1, initReport);
        return false;
    }
    if (probe && !LdapAnswered(probeRc)) {
        ldapAvailable_ = false;
        if (!ContinueWithout(owner, probeReport, TextId::ContinueWithoutLdap, probeRc)) {
            Release();
            return false;
        }
    }
    // A separate wait, so that the directory question is settled first and a refusal there skips
    // the refresh.
    if (crls) {
        RunWaiting(owner, [&] {
            crlRc = RefreshCrlsIfDue(library_, context_, settings_, refreshed, crlText, keyFailed);
        });
    }
    // Comes before the general test of crlRc: a key failure ends Open outright, without the offer
    // to go on.
    if (keyFailed) {
        handler::ReportError(HandleOf(owner), nullptr, handler::REPORT_BOX, crlRc,
                             handler::Msg(handler::MessageId::CreateOpenRegisterKey), std::nullopt,
                             {}, {handler::schema::FullKeyPath(handler::schema::kRootKeyPath)});
        Release();
        return false;
    }
    // A failure the library left no text for is not worth a question.
    if (crlRc != 0 && !crlText.empty() &&
        !ContinueWithout(owner, FailureText(TextId::ConnectingToCrlPoint, crlRc, crlText),
                         TextId::ContinueWithoutCrl, crlRc)) {
        Release();
        return false;
    }
    return true;
}

void CryptoContextSession::Release() {
    if (context_ != nullptr) {
        // A failed release is not shown: the choice is over either way.
        library_.Uninitialize(context_);
        // Makes a further call do nothing, so Open's failure paths and the destructor can both
        // call Release without uninitializing the same context twice.
        context_ = nullptr;
    }
}

}  // namespace daskel::configuration::gui
