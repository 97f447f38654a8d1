/*
 * Offers the given names in a box and, on OK, copies the chosen one into chosen_, which stays
 * empty until then.
 */
#include "configuration/gui/CAddCSProfDlg.h"

#include <QPushButton>

#include "configuration/gui/GuiSupport.h"
#include "ui_CAddCSProfDlg.h"

namespace daskel::configuration::gui {

CAddCSProfDlg::CAddCSProfDlg(QWidget* parent, const std::vector<std::string>& csProfileNames)
    : QDialog(parent), ui_(std::make_unique<Ui::CAddCSProfDlg>()), names_(csProfileNames) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::AddCsProfile));
    ui_->labelChoose->setText(Q(TextId::ChooseCsProfile));
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));
    // Box and names_ share one order, since accept() looks up names_ by the box's index; sorting
    // the box alone would return the wrong name.
    for (const auto& name : names_) {
        ui_->comboCsProfiles->addItem(Q(name));
    }
    // With -1 for an empty list, accept() gives an empty name.
    ui_->comboCsProfiles->setCurrentIndex(names_.empty() ? -1 : 0);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &CAddCSProfDlg::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CAddCSProfDlg::~CAddCSProfDlg() = default;

void CAddCSProfDlg::accept() {
    const int index = ui_->comboCsProfiles->currentIndex();
    chosen_ = index >= 0 ? names_[static_cast<size_t>(index)] : std::string();
    QDialog::accept();
}

}  // namespace daskel::configuration::gui
