/*
 * Fills the About box once, in the constructor, from the texts of the edition in force and the
 * build's maker name.
 */
#include "configuration/gui/CAboutDlg.h"

#include "configuration/gui/GuiSupport.h"
#include "platform/Version.h"
#include "ui_CAboutDlg.h"

#ifndef DASKEL_MAKER_NAME
// Used only when the build sets no name of its own, which must be a string literal, as
// QStringLiteral takes nothing else.
#define DASKEL_MAKER_NAME "KORRIND"
#endif

namespace daskel::configuration::gui {

std::string VersionText(platform::Edition edition) {
    // Built in two steps: the program part, then the build numbers.
    return platform::VersionLine(Fill(TextOf(TextId::VersionFormat, edition), {" (x64)"}));
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::CAboutDlg>()) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::AboutProgramm));
    ui_->labelIcon->setPixmap(IconOf(Picture::About).pixmap(48, 48));
    ui_->labelMaker->setText(QStringLiteral(DASKEL_MAKER_NAME));
    ui_->labelProduct->setText(Q(TextId::ClientDaskel));
    ui_->labelVersion->setText(Q(VersionText(platform::CurrentEdition())));
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

CAboutDlg::~CAboutDlg() = default;

// Read back from the label, like the two below, so it returns what the user sees.
QString CAboutDlg::Maker() const {
    return ui_->labelMaker->text();
}
QString CAboutDlg::Product() const {
    return ui_->labelProduct->text();
}
QString CAboutDlg::Version() const {
    return ui_->labelVersion->text();
}

}  // namespace daskel::configuration::gui
