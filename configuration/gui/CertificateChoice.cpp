/*
 * Opens a crypto context for the given CS profile, runs the chooser inside it and copies the
 * result back only on OK.
 */
#include "configuration/gui/CertificateChoice.h"

#include "configuration/gui/CPreEncryptDlg.h"
#include "configuration/gui/CryptoContext.h"
#include "configuration/gui/GuiSupport.h"

namespace daskel::configuration::gui {

bool ChooseRecipients(QWidget* owner, const ProfileSettings& profile, size_t csProfileIndex,
                      std::vector<std::string>& recipients) {
    // Declared before the chooser and so destroyed after it: the chooser refers to the session,
    // whose destructor releases the context on every return.
    CryptoContextSession session;
    if (!session.Open(owner, profile, csProfileIndex, 0, /*interactive=*/true)) {
        return false;
    }
    CPreEncryptDlg chooser(owner, session, recipients, ChooserMode{});
    if (RunModal(chooser) != QDialog::Accepted) {
        return false;
    }
    recipients = chooser.Result();
    return true;
}

}  // namespace daskel::configuration::gui
