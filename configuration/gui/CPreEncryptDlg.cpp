/*
 * Lets the user gather certificate subjects, pick some and return those that still have a
 * certificate. Two vectors hold the data, foundSubjects_ and chosenSubjects_; FillList draws the
 * two tree widgets from them, while ticks exist only in the widgets. Searches and group files feed
 * Merge, which adds to the found subjects; OnAdd brings ticked ones into the chosen subjects and
 * OnRemove takes them out. On OK, accept looks the chosen rows up again and puts the remaining
 * subjects into foundSubjects_, which from then on is the result. Searches use the caller's
 * session, whose context must stay open meanwhile.
 */
#include "configuration/gui/CPreEncryptDlg.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>

#include "configuration/core/CertificateSearch.h"
#include "configuration/core/GroupFile.h"
#include "configuration/core/SubjectFields.h"
#include "configuration/gui/CFilterDlg.h"
#include "configuration/gui/CryptoContext.h"
#include "configuration/gui/GuiSupport.h"
#include "configuration/gui/WarningBox.h"
#include "handler/log/ErrorReport.h"
#include "ui_CPreEncryptDlg.h"

namespace daskel::configuration::gui {

namespace {

constexpr uint32_t kWarning = handler::MB_ICONWARNING;
// The second button, No, is the default, so pressing Enter at once neither deletes the found
// subjects nor drops a subject in accept.
constexpr uint32_t kQuestion =
    handler::MB_YESNO | handler::MB_ICONQUESTION | handler::MB_DEFBUTTON2;

}  // namespace

// The session is kept by reference and must outlive the dialog; the chosen subjects are copied, so
// the caller's vector stays as it was whatever happens here. Signals are connected last, once the
// widgets hold their first values, so that filling them starts no refill.
CPreEncryptDlg::CPreEncryptDlg(QWidget* parent, CryptoContextSession& session,
                               const std::vector<std::string>& chosen, ChooserMode mode)
    : QDialog(parent),
      ui_(std::make_unique<Ui::CPreEncryptDlg>()),
      session_(session),
      mode_(std::move(mode)),
      chosenSubjects_(chosen) {
    ui_->setupUi(this);
    const bool listMode = mode_.ListMode == 1;
    setWindowTitle(Q(!listMode                       ? TextId::AddRecipientsTitle
                     : mode_.InitialListName.empty() ? TextId::AddListTitle
                                                     : TextId::EditListTitle));
    setWindowIcon(IconOf(Picture::Certificates));
    ui_->labelListName->setText(listMode ? Q(Text(TextId::ListName) + ":") : QString());
    ui_->editListName->setVisible(listMode);
    ui_->editListName->setEnabled(listMode);
    ui_->editListName->setText(Q(mode_.InitialListName));
    ui_->labelSort->setText(Q(TextId::SortField));
    ui_->labelFilter->setText(Q(Text(TextId::FilterLabel) + ":"));
    const std::pair<QPushButton*, TextId> texts[] = {
        {ui_->buttonFromStore, TextId::FromLocalStore}, {ui_->buttonFromGroup, TextId::FromGroup},
        {ui_->buttonFromLdap, TextId::FromLdap},        {ui_->buttonSelectAll, TextId::SelectAll},
        {ui_->buttonClear, TextId::ClearTicks},         {ui_->buttonDeleteAll, TextId::DeleteAll},
        {ui_->buttonSave, TextId::SaveGroup},
    };
    for (const auto& [button, text] : texts) {
        button->setText(Q(text));
    }
    ui_->buttonAdd->setIcon(IconOf(Picture::Add));
    ui_->buttonRemove->setIcon(IconOf(Picture::Remove));
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));
    const auto& table = RdnFieldTable();
    // An entry's index in the box is also its index in the field table, and FillList passes it to
    // SubjectSortKey as the field. The entries must therefore stay in table order without gaps.
    for (int i = 0; i < CountVisibleRdnFields(); ++i) {
        ui_->comboSort->addItem(Q(table[static_cast<size_t>(i)]));
    }
    // Adding the first entry to an empty box makes it current, so that choice is taken back here.
    // Until the user picks a field, SubjectSortKey gets -1.
    ui_->comboSort->setCurrentIndex(-1);
    ui_->buttonFromLdap->setEnabled(session_.LdapAvailable());
    ui_->listFound->setHeaderLabels({Q(TextId::SubjectsColumn)});
    ui_->listChosen->setHeaderLabels(
        {Q(listMode ? TextId::SignersColumn : TextId::RecipientsColumn)});
    for (QTreeWidget* list : {foundList(), chosenList()}) {
        list->header()->setSectionsClickable(true);
        list->header()->setStretchLastSection(true);
    }
    setMinimumSize(540, 434);
    FillChosen();
    ui_->listChosen->setFocus();

    connect(ui_->buttonFromStore, &QPushButton::clicked, this, &CPreEncryptDlg::OnFromLocalStore);
    connect(ui_->buttonFromGroup, &QPushButton::clicked, this, &CPreEncryptDlg::OnFromGroup);
    connect(ui_->buttonFromLdap, &QPushButton::clicked, this, &CPreEncryptDlg::OnFromLdap);
    connect(ui_->buttonSelectAll, &QPushButton::clicked, this,
            [this] { SetTicks(foundList(), true); });
    connect(ui_->buttonClear, &QPushButton::clicked, this,
            [this] { SetTicks(foundList(), false); });
    connect(ui_->buttonDeleteAll, &QPushButton::clicked, this, &CPreEncryptDlg::OnDeleteAll);
    connect(ui_->buttonSave, &QPushButton::clicked, this, &CPreEncryptDlg::OnSave);
    connect(ui_->buttonAdd, &QToolButton::clicked, this, &CPreEncryptDlg::OnAdd);
    connect(ui_->buttonRemove, &QToolButton::clicked, this, &CPreEncryptDlg::OnRemove);
    connect(ui_->comboSort, &QComboBox::currentIndexChanged, this, [this] { FillFound(); });
    connect(ui_->editFilter, &QLineEdit::textChanged, this, [this] { FillFound(); });
    connect(ui_->listFound->header(), &QHeaderView::sectionClicked, this, [this] {
        foundAscending_ = !foundAscending_;
        FillFound();
    });
    connect(ui_->listChosen->header(), &QHeaderView::sectionClicked, this, [this] {
        chosenAscending_ = !chosenAscending_;
        FillChosen();
    });
    connect(ui_->listFound, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { ShowDetails(foundList(), S(item->text(0))); });
    connect(ui_->listChosen, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { ShowDetails(chosenList(), S(item->text(0))); });
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &CPreEncryptDlg::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Defined here because destroying ui_ needs the complete Ui::CPreEncryptDlg, which the header only
// declares.
CPreEncryptDlg::~CPreEncryptDlg() = default;

QTreeWidget* CPreEncryptDlg::foundList() const {
    return ui_->listFound;
}

QTreeWidget* CPreEncryptDlg::chosenList() const {
    return ui_->listChosen;
}

std::string CPreEncryptDlg::ListNameInput() const {
    return S(ui_->editListName->text());
}

// Rebuilds a list from its subjects: picks those to show, sorts that copy and replaces the rows,
// while the vector keeps its own order. New rows start unticked, so typing in the filter or
// changing the sort field clears the found list's ticks.
void CPreEncryptDlg::FillList(QTreeWidget* list, const std::vector<std::string>& subjects,
                              bool filtered) {
    const std::string filter = CaseKey(S(ui_->editFilter->text()));
    const int field = ui_->comboSort->currentIndex();
    std::vector<std::string> shown;
    for (const auto& subject : subjects) {
        // CaseKey on both sides makes the search ignore case: with the filter "smi" the subject
        // "CN=Smith" stays and "CN=Jones" goes.
        if (subject.empty() ||
            (filtered && !filter.empty() && CaseKey(subject).find(filter) == std::string::npos)) {
            continue;
        }
        shown.push_back(subject);
    }
    const bool ascending = list == foundList() ? foundAscending_ : chosenAscending_;
    // Subjects with equal keys keep the vector's order in both directions, since descending swaps
    // the operands rather than reversing the result. With keys A, B, A for subjects 1, 2, 3,
    // ascending gives 1, 3, 2 and descending 2, 1, 3.
    std::stable_sort(shown.begin(), shown.end(), [&](const std::string& a, const std::string& b) {
        const std::string ka = SubjectSortKey(a, field);
        const std::string kb = SubjectSortKey(b, field);
        return ascending ? ka < kb : kb < ka;
    });
    list->clear();
    for (const auto& subject : shown) {
        auto* item = new QTreeWidgetItem(list, {Q(subject)});
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
    }
}

void CPreEncryptDlg::SetTicks(QTreeWidget* list, bool ticked) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        list->topLevelItem(i)->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
    }
}

// A row's text is the whole subject, so it serves as the key back into the vectors. Subjects
// hidden by the filter have no row and are not returned, ticked earlier or not.
std::vector<std::string> CPreEncryptDlg::TickedTexts(QTreeWidget* list) const {
    std::vector<std::string> texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->checkState(0) == Qt::Checked) {
            texts.push_back(S(list->topLevelItem(i)->text(0)));
        }
    }
    return texts;
}

void CPreEncryptDlg::Merge(const std::vector<std::string>& subjects) {
    MergeSubjects(foundSubjects_, subjects);
    FillFound();
}

void CPreEncryptDlg::OnFromLocalStore() {
    std::vector<std::string> subjects;
    uint32_t rc = 0;
    // The lambda writes rc and subjects by reference and they are read right after the call, so
    // RunSearch must not return before the work has ended.
    session_.RunSearch(this, [&] {
        rc = FindAllLocalCertificates(session_.Library(), session_.Context(), session_.Settings(),
                                      subjects);
    });
    if (rc != 0) {
        handler::ReportError(HandleOf(this), nullptr, handler::REPORT_BOX, rc,
                             Text(TextId::SearchingAllLocal));
        return;
    }
    Merge(subjects);
    // These subjects do not come from the last group file, so its path is dropped and OnSave
    // proposes a new name instead of that file.
    groupFilePath_.clear();
}

void CPreEncryptDlg::OnFromLdap() {
    CFilterDlg filter(this);
    if (RunModal(filter) != QDialog::Accepted) {
        return;
    }
    const std::string text = LdapSearchFilter(filter.SearchField(), filter.Pattern());
    std::vector<std::string> subjects;
    uint32_t rc = 0;
    session_.RunSearch(this, [&] {
        rc = FindCertificatesByFilter(session_.Library(), session_.Context(), session_.Settings(),
                                      text, subjects);
    });
    if (rc != 0) {
        handler::ReportError(HandleOf(this), session_.Context(), handler::REPORT_BOX, rc,
                             Text(TextId::SearchingForCertificate), std::nullopt, {}, {text});
        return;
    }
    // The directory's matching rules are its own: each answer is checked here again.
    FilterSubjectsByField(filter.SearchField(), filter.Pattern(), subjects);
    if (subjects.empty()) {
        ShowMessage(this, Text(TextId::NoCertificatesForRequest), kWarning);
    } else {
        Merge(subjects);
    }
    groupFilePath_.clear();
}

void CPreEncryptDlg::OnFromGroup() {
    const QString path = CurrentFileChooser().OpenFileName(
        this, Q(groupFilePath_),
        FileFilter(Text(TextId::UserGroupsFiles), std::string(kGroupFileExtension)),
        Q(std::string(kGroupFileExtension)));
    if (path.isEmpty()) {
        return;
    }
    groupFilePath_ = S(path);
    std::vector<std::string> subjects;
    if (ReadGroupFile(groupFilePath_, subjects, HandleOf(this))) {
        Merge(subjects);
    }
}

void CPreEncryptDlg::OnSave() {
    std::vector<std::string> ticked;
    for (const auto& text : TickedTexts(foundList())) {
        // Only texts that are still found subjects go into the file, in the order of the rows
        // rather than of the vector.
        if (std::find(foundSubjects_.begin(), foundSubjects_.end(), text) != foundSubjects_.end()) {
            ticked.push_back(text);
        }
    }
    if (ticked.empty()) {
        ShowMessage(this,
                    Text(mode_.ListMode == 1 ? TextId::NoSignersSelected : TextId::NoUsersSelected),
                    kWarning);
        return;
    }
    const std::string initial = groupFilePath_.empty()
                                    ? Fill(TextId::NewGroupName, {std::string(kGroupFileExtension)})
                                    : groupFilePath_;
    const QString path = CurrentFileChooser().SaveFileName(
        this, Q(initial),
        FileFilter(Text(TextId::UserGroupsFiles), std::string(kGroupFileExtension)),
        Q(std::string(kGroupFileExtension)));
    if (path.isEmpty()) {
        return;
    }
    groupFilePath_ = S(path);
    WriteGroupFile(groupFilePath_, ticked, HandleOf(this));
}

void CPreEncryptDlg::OnDeleteAll() {
    if (foundList()->topLevelItemCount() == 0 ||
        ShowMessage(this, Text(TextId::DeleteAllQuestion), kQuestion) != handler::IDYES) {
        return;
    }
    foundList()->clear();
    // The whole vector goes, including subjects the filter hides; otherwise they would come back
    // with the next FillFound.
    foundSubjects_.clear();
    groupFilePath_.clear();
}

void CPreEncryptDlg::OnAdd() {
    // The ticked subjects join first and conflicts are taken out afterwards, so subjects chosen
    // earlier are checked again too.
    MergeSubjects(chosenSubjects_, TickedTexts(foundList()));
    // A signer belongs to one list of the rule only.
    std::string report;
    for (const auto& list : mode_.RuleSignerLists) {
        if (list.ListName == mode_.EditedListName) {
            continue;
        }
        // While list A is edited and list B holds X, adding X and Y merges both, erases X again,
        // reports it with B's name and leaves Y.
        for (const auto& signer : list.Signers) {
            const auto removed = std::erase(chosenSubjects_, signer);
            for (size_t n = 0; n < removed; ++n) {
                report += Fill(TextId::SignerExcludedBlock, {signer, list.ListName});
            }
        }
    }
    if (!report.empty()) {
        ShowWarningBox(this, 0, Text(TextId::SignersExcluded) + report);
    }
    FillChosen();
}

void CPreEncryptDlg::OnRemove() {
    QTreeWidget* list = chosenList();
    // Runs from the end because taking a row moves the later ones up: with rows 1 and 2 ticked,
    // counting upwards would take row 1, leave the old row 2 at index 1 and skip it.
    for (int i = list->topLevelItemCount() - 1; i >= 0; --i) {
        if (list->topLevelItem(i)->checkState(0) == Qt::Checked) {
            // The text must be read before the row is deleted. takeTopLevelItem only detaches the
            // row and hands it over, so it has to be deleted here.
            std::erase(chosenSubjects_, S(list->topLevelItem(i)->text(0)));
            delete list->takeTopLevelItem(i);
        }
    }
}

void CPreEncryptDlg::ShowDetails(QTreeWidget* list, const std::string& text) {
    const TextId caption = list == foundList()   ? TextId::SubjectCaption
                           : mode_.ListMode == 1 ? TextId::Signer
                                                 : TextId::Recipient;
    ShowCaptioned(this, SubjectDetails(text), Text(caption), handler::MB_ICONINFORMATION);
}

// Checks the list name first, then does the slower certificate lookup for each chosen subject. A
// refusal returns without calling QDialog::accept, so the dialog stays open with its chosen list
// unchanged.
void CPreEncryptDlg::accept() {
    // Taken from the rows, not from chosenSubjects_, so that the result has the order the user
    // sees. The chosen list is not filtered by text, so only empty subjects are missing.
    std::vector<std::string> subjects;
    for (int i = 0; i < chosenList()->topLevelItemCount(); ++i) {
        subjects.push_back(S(chosenList()->topLevelItem(i)->text(0)));
    }
    if (mode_.ListMode == 1) {
        const std::string name = ListNameInput();
        if (name.empty()) {
            ShowMessage(this, Text(TextId::NoListName), kWarning);
            return;
        }
        // A list's name becomes a key name below its rule: unique ignoring case.
        if (name != mode_.InitialListName) {
            // The list's own old name is skipped, which allows changing just its case: with lists
            // Board and Audit, renaming Board to BOARD passes this check, while AUDIT is refused.
            for (const auto& other : mode_.ExistingListNames) {
                if (other != mode_.InitialListName && CaseKey(other) == CaseKey(name)) {
                    ShowMessage(this, Text(TextId::ListNameExists), kWarning);
                    return;
                }
            }
        }
        if (!IsAllowedSignerListName(name)) {
            ShowMessage(this, Fill(TextId::ListNameNotAllowed, {name}), kWarning);
            return;
        }
    }
    // Collected apart, so that foundSubjects_ still matches the upper list if a later subject
    // fails and the dialog stays open.
    std::vector<std::string> result;
    for (const auto& subject : subjects) {
        std::vector<std::string> serials;
        std::vector<std::string> identifiers;
        uint32_t rc = 0;
        session_.RunSearch(this, [&] {
            rc = FindCertificatesBySubject(session_.Library(), session_.Context(),
                                           session_.Settings(), session_.LdapAvailable(), subject,
                                           serials, identifiers);
        });
        if (rc != 0) {
            handler::ReportError(HandleOf(this), nullptr, handler::REPORT_BOX, rc,
                                 Text(TextId::SearchingForCertificate), std::nullopt, {},
                                 {subject});
            return;
        }
        // A missing certificate is a question, not an error: Yes leaves this subject out of the
        // result and goes on, No returns to the dialog.
        if (serials.empty()) {
            if (ShowMessage(this, Fill(TextId::NoCertificatesForUser, {subject}), kQuestion) !=
                handler::IDYES) {
                return;
            }
            continue;
        }
        result.push_back(subject);
    }
    // A signer list needs at least one signer left after the lookups. Recipients may end up empty,
    // and OK then returns an empty vector.
    if (mode_.ListMode == 1 && result.empty()) {
        ShowMessage(this, Text(TextId::NoUsersSelected), kWarning);
        return;
    }
    foundSubjects_ = std::move(result);
    QDialog::accept();
}

}  // namespace daskel::configuration::gui
