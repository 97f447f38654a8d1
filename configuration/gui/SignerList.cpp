/*
 * Edits a private copy of one rule's signer lists, shown as a tree of names and signer counts.
 * Adding and editing go through ChooseSigners, which opens a crypto context, runs the chooser and
 * hands back one list; deleting works by name. Each change goes into lists_ first, and FillList
 * then rebuilds the tree from it. Rows hold only texts, so they lead back to lists_ by name, not
 * by index.
 */
#include "configuration/gui/SignerList.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <set>

#include "configuration/gui/CPreEncryptDlg.h"
#include "configuration/gui/CryptoContext.h"
#include "configuration/gui/GuiSupport.h"
#include "configuration/gui/WarningBox.h"
#include "ui_SignerList.h"

namespace daskel::configuration::gui {

SignerList::SignerList(QWidget* parent, const std::vector<SignerListSettings>& lists,
                       const ProfileSettings& profile, size_t csProfileIndex)
    : QDialog(parent),
      ui_(std::make_unique<Ui::SignerList>()),
      lists_(lists),
      profileCopy_(profile),
      csProfileIndex_(csProfileIndex) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::SignerListsTitle));
    ui_->listLists->setHeaderLabels({Q(TextId::ListName), Q(TextId::SignersColumn)});
    ui_->buttonAdd->setText(Q(TextId::TipAdd));
    ui_->buttonEdit->setText(Q(TextId::TipEdit));
    ui_->buttonDelete->setText(Q(TextId::TipDelete));
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));
    setMinimumSize(150, 75);
    // Each column half the list's width, whatever the window's size.
    ui_->listLists->header()->setSectionResizeMode(QHeaderView::Stretch);
    FillList();
    connect(ui_->buttonAdd, &QPushButton::clicked, this, &SignerList::OnAdd);
    connect(ui_->buttonEdit, &QPushButton::clicked, this, &SignerList::OnEdit);
    connect(ui_->listLists, &QTreeWidget::itemDoubleClicked, this, &SignerList::OnEdit);
    connect(ui_->buttonDelete, &QPushButton::clicked, this, &SignerList::OnDelete);
    // The signal comes only while the list's context menu policy is Qt::CustomContextMenu; that is
    // not set here, so the form must set it.
    connect(ui_->listLists, &QWidget::customContextMenuRequested, this, &SignerList::OnDetails);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

SignerList::~SignerList() = default;

void SignerList::FillList() {
    // Deletes the old items, so no item pointer may be used after a refill.
    ui_->listLists->clear();
    for (const auto& list : lists_) {
        // A list without a name gets no row but stays in lists_ and is handed back by Lists().
        if (!list.ListName.empty()) {
            new QTreeWidgetItem(ui_->listLists,
                                {Q(list.ListName), QString::number(list.Signers.size())});
        }
    }
}

bool SignerList::ChooseSigners(const SignerListSettings* edited, SignerListSettings& chosen) {
    // Every return releases the context through the destructor. The chooser is declared later, so
    // it is destroyed first, while its context is still open.
    CryptoContextSession session;
    // Add list opens as a person waiting for it; Edit list without that flag.
    if (!session.Open(this, profileCopy_, csProfileIndex_, 1, edited == nullptr)) {
        return false;
    }
    ChooserMode mode;
    mode.ListMode = 1;
    mode.RuleSignerLists = lists_;
    // All names go in, the edited list's own included; EditedListName below tells which one that
    // is.
    for (const auto& list : lists_) {
        mode.ExistingListNames.push_back(list.ListName);
    }
    if (edited != nullptr) {
        mode.EditedListName = edited->ListName;
        mode.InitialListName = edited->ListName;
    }
    // Without an edited list the chooser starts with no signers and an empty initial name.
    CPreEncryptDlg chooser(this, session, edited ? edited->Signers : std::vector<std::string>{},
                           mode);
    if (RunModal(chooser) != QDialog::Accepted) {
        return false;
    }
    // chosen is written only after OK, so a cancelled chooser leaves the caller's value untouched.
    chosen.ListName = chooser.ListNameInput();
    chosen.Signers = chooser.Result();
    return true;
}

void SignerList::OnAdd() {
    SignerListSettings added;
    if (ChooseSigners(nullptr, added)) {
        lists_.push_back(std::move(added));
        FillList();
    }
}

void SignerList::OnEdit() {
    const QList<QTreeWidgetItem*> selected = ui_->listLists->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    // The last list of that name, else the first.
    const std::string name = S(selected.front()->text(0));
    size_t index = 0;
    // With lists named A, B, A, a selected A gives index 2, whichever of the two rows was
    // selected.
    for (size_t i = 0; i < lists_.size(); ++i) {
        if (lists_[i].ListName == name) {
            index = i;
        }
    }
    if (lists_.empty()) {
        return;
    }
    SignerListSettings chosen;
    // The pointer leads into lists_, which must not grow or shrink while the chooser runs; the
    // entry is replaced only after it has returned.
    if (ChooseSigners(&lists_[index], chosen)) {
        lists_[index] = std::move(chosen);
        FillList();
    }
}

void SignerList::OnDelete() {
    std::set<std::string> names;
    for (const QTreeWidgetItem* item : ui_->listLists->selectedItems()) {
        names.insert(S(item->text(0)));
    }
    // Matching by name takes every list that shares a selected name, so the question counts lists
    // rather than selected rows.
    const auto doomed = [&](const SignerListSettings& l) { return names.count(l.ListName) != 0; };
    const auto count = std::count_if(lists_.begin(), lists_.end(), doomed);
    // With nothing to delete the first test ends it before any question. The second button, No, is
    // the default, so a hasty Enter deletes nothing.
    if (count == 0 || ShowMessage(this, Fill(TextId::DeleteListsQuestion, {std::to_string(count)}),
                                  handler::MB_YESNO | handler::MB_ICONQUESTION |
                                      handler::MB_DEFBUTTON2) != handler::IDYES) {
        return;
    }
    std::erase_if(lists_, doomed);
    FillList();
}

void SignerList::OnDetails(const QPoint& position) {
    // The list under the pointer; a click beside the rows shows nothing.
    const QTreeWidgetItem* item = ui_->listLists->itemAt(position);
    if (item == nullptr) {
        return;
    }
    const std::string name = S(item->text(0));
    std::string text;
    // Lists sharing the name are all shown, one after another.
    for (const auto& list : lists_) {
        if (list.ListName != name) {
            continue;
        }
        text += Text(TextId::ListName) + ": " + list.ListName;
        for (size_t k = 0; k < list.Signers.size(); ++k) {
            // Signers are numbered from 1, each after a blank line, with the CR LF that message
            // texts keep.
            text += "\r\n\r\n" + Text(TextId::Signer) + " " + std::to_string(k + 1) + ":\r\n" +
                    list.Signers[k];
        }
    }
    ShowWarningBox(this, 0, text, Text(TextId::SignerListCaption), true);
}

}  // namespace daskel::configuration::gui
