/*
 * Edits a profile on a copy, profileCopy_, so that Cancel leaves the caller's profile as it was. A
 * profile holds its CS profiles in parallel lists that share one index with ZCSProfile and the
 * list box rows; one set of widgets shows the CS profile at shownCsProfileIndex_. Moving to
 * another one checks the widgets with ShownCsProfileComplete, writes them back with
 * StoreShownCsProfile and loads the next with ShowCsProfile, in this order. accept() checks the
 * profile's own fields, then stores the shown CS profile and those fields.
 */
#include "configuration/gui/CAddProfile.h"

#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>

#include "configuration/core/ConfigSaver.h"
#include "configuration/gui/CAddCSProfDlg.h"
#include "configuration/gui/GuiSupport.h"
#include "handler/config/ProfileName.h"
#include "handler/log/Messages.h"
#include "platform/Unicode.h"
#include "ui_CAddProfile.h"

namespace daskel::configuration::gui {

namespace {

constexpr qsizetype kMaxProfileNameLength = 15;  // characters
constexpr uint32_t kWarning = handler::MB_ICONWARNING;

bool Ticked(const QCheckBox* box) {
    return box->isChecked();
}

// Why a profile name is refused, for a name that breaks a rule.
TextId FaultText(handler::ProfileNameFault fault) {
    // Anything not listed, None included, gets the text about log files, so call this only with a
    // real fault and give a new kind its own case.
    switch (fault) {
        case handler::ProfileNameFault::DotName:
            return TextId::ProfileNameDotName;
        case handler::ProfileNameFault::Separator:
            return TextId::ProfileNameSeparator;
        case handler::ProfileNameFault::ControlCharacter:
            return TextId::ProfileNameControlCharacter;
        default:
            return TextId::ProfileNameLogFilesTooLong;
    }
}

}  // namespace

CAddProfile::CAddProfile(QWidget* parent, const ProfileSettings& profile, const ConfigModel& model)
    : QDialog(parent),
      ui_(std::make_unique<Ui::CAddProfile>()),
      model_(model),
      profileCopy_(profile),
      isNewProfile_(profile.Name.empty()) {
    ui_->setupUi(this);
    setWindowTitle(Q(isNewProfile_ ? TextId::AddProfile : TextId::EditProfile));
    // A new profile starts with the library's first CS profile, so the editor has one to show;
    // when the library has none, the profile stays without.
    if (isNewProfile_ && !model_.CsProfileNames.empty()) {
        AppendDefaultCsProfile(profileCopy_, model_.CsProfileNames.front());
    }
    // ShowCsProfile and StoreShownCsProfile index the parallel lists without a length check, so
    // these must be as long as ZCSProfile before the first one is shown.
    PadCsProfileLists(profileCopy_);

    const std::pair<QWidget*, TextId> texts[] = {
        {ui_->labelName, TextId::TypeProfileName},
        {ui_->checkNotUseLdap, TextId::NotUseLdap},
        {ui_->checkNotAddCert, TextId::NotAddCert},
        {ui_->checkNotCopyToLocal, TextId::NotCopyToLocal},
        {ui_->checkNotLoadCrl, TextId::NotLoadCrl},
        {ui_->labelPeriod, TextId::Frequency},
        {ui_->checkUseTsp, TextId::UseTsp},
        {ui_->checkVerifyTsp, TextId::VerifyTsp},
        {ui_->checkNoTspIsError, TextId::NoTspIsError},
        {ui_->checkUseAia, TextId::UseAia},
        {ui_->checkVerifyFile, TextId::VerifyFileCheck},
        {ui_->checkVerifyXFile, TextId::VerifyXFileCheck},
        {ui_->checkVerifyDetFile, TextId::VerifyDetFileCheck},
        {ui_->checkVerifyResignFile, TextId::VerifyResignFileCheck},
        {ui_->labelTimeout, TextId::HandlerTimeoutLabel},
        {ui_->checkRenameConfFiles, TextId::RenameConfFilesCheck},
    };
    // Labels and check boxes share no base class with a setText(), so the text goes in through the
    // "text" property that both have.
    for (const auto& [widget, text] : texts) {
        widget->setProperty("text", Q(text));
    }
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));
    ui_->buttonAddCsProfile->setIcon(IconOf(Picture::Add));
    ui_->buttonDeleteCsProfile->setIcon(IconOf(Picture::Remove));

    ui_->editName->setText(Q(profileCopy_.Name));
    for (const auto& name : profileCopy_.ZCSProfile) {
        ui_->listCsProfiles->addItem(Q(name));
    }
    ui_->checkVerifyFile->setChecked(profileCopy_.VerifyFile != 0);
    ui_->checkVerifyXFile->setChecked(profileCopy_.VerifyXFile != 0);
    ui_->checkVerifyDetFile->setChecked(profileCopy_.VerifyDetFile != 0);
    ui_->checkVerifyResignFile->setChecked(profileCopy_.VerifyResignFile != 0);
    ui_->checkRenameConfFiles->setChecked(profileCopy_.RenameConfFiles != 0);
    ui_->spinTimeout->setValue(profileCopy_.HandlerTimeout);
    if (!profileCopy_.ZCSProfile.empty()) {
        SelectRowQuietly(0);
        ShowCsProfile(0);
    } else {
        ui_->groupCsProfile->setTitle(Q(TextId::CsProfileSettings));
    }

    // Connected after the widgets are filled, so the filling runs none of these handlers.
    connect(ui_->listCsProfiles, &QListWidget::currentRowChanged, this,
            &CAddProfile::OnCsProfileChange);
    connect(ui_->buttonAddCsProfile, &QToolButton::clicked, this, &CAddProfile::OnAddCsProfile);
    connect(ui_->buttonDeleteCsProfile, &QToolButton::clicked, this,
            &CAddProfile::OnDeleteCsProfile);
    // Unlike toggled, clicked is not sent by setChecked(): ShowCsProfile can set the boxes without
    // OnUseTspClick overwriting the server with "0".
    connect(ui_->checkUseTsp, &QCheckBox::clicked, this, &CAddProfile::OnUseTspClick);
    connect(ui_->checkVerifyTsp, &QCheckBox::clicked, this, &CAddProfile::OnVerifyTspClick);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &CAddProfile::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CAddProfile::~CAddProfile() = default;

// Without the blocker the new row would reach OnCsProfileChange, which checks, stores and reloads
// the widgets; the callers do the part they need themselves.
void CAddProfile::SelectRowQuietly(int row) {
    const QSignalBlocker quiet(ui_->listCsProfiles);
    ui_->listCsProfiles->setCurrentRow(row);
}

void CAddProfile::StoreShownCsProfile() {
    // An index out of range, such as the -1 set after a deletion, means that no CS profile is
    // shown and nothing is stored.
    const int k = shownCsProfileIndex_;
    if (k < 0 || static_cast<size_t>(k) >= profileCopy_.ZCSProfile.size()) {
        return;
    }
    const auto i = static_cast<size_t>(k);
    ProfileSettings& p = profileCopy_;
    const QString tsp = ui_->editTsp->text();
    // An empty server gets here only with the box unticked, as the callers ask
    // ShownCsProfileComplete first; "0" is also what OnUseTspClick writes for an unticked box.
    p.ServerTSP[i] = tsp.isEmpty() ? "0" : S(tsp);
    p.NotUseLDAP[i] = Ticked(ui_->checkNotUseLdap);
    p.NotAddCert[i] = Ticked(ui_->checkNotAddCert);
    p.NotCopyToLocal[i] = Ticked(ui_->checkNotCopyToLocal);
    p.NotLoadCrl[i] = Ticked(ui_->checkNotLoadCrl);
    p.AutoUseTSP[i] = Ticked(ui_->checkUseTsp);
    p.AutoVerifyTSP[i] = Ticked(ui_->checkVerifyTsp);
    p.NoTSPisError[i] = Ticked(ui_->checkNoTspIsError);
    p.UseAIA[i] = Ticked(ui_->checkUseAia);
    ui_->spinPeriod->Take(p.CrlUpdatePeriod[i]);  // ShownCsProfileComplete has proved it
}

// k must be a valid index, as nothing is checked here. The widgets' old contents are lost, so what
// should be kept must be stored before.
void CAddProfile::ShowCsProfile(int k) {
    const auto i = static_cast<size_t>(k);
    const ProfileSettings& p = profileCopy_;
    ui_->groupCsProfile->setTitle(Q(Text(TextId::CsProfileSettings) + p.ZCSProfile[i]));
    ui_->checkNotUseLdap->setChecked(p.NotUseLDAP[i] != 0);
    ui_->checkNotAddCert->setChecked(p.NotAddCert[i] != 0);
    ui_->checkNotCopyToLocal->setChecked(p.NotCopyToLocal[i] != 0);
    ui_->checkNotLoadCrl->setChecked(p.NotLoadCrl[i] != 0);
    ui_->checkUseTsp->setChecked(p.AutoUseTSP[i] != 0);
    ui_->checkVerifyTsp->setChecked(p.AutoVerifyTSP[i] != 0);
    ui_->checkNoTspIsError->setChecked(p.NoTSPisError[i] != 0);
    ui_->checkUseAia->setChecked(p.UseAIA[i] != 0);
    // The same rules as in the click handlers, which setChecked() does not run.
    ui_->editTsp->setEnabled(p.AutoUseTSP[i] != 0);
    ui_->checkNoTspIsError->setEnabled(p.AutoVerifyTSP[i] != 0);
    ui_->editTsp->setText(Q(p.ServerTSP[i]));
    // The spin box holds the period between 0 and 8760 hours.
    ui_->spinPeriod->setValue(p.CrlUpdatePeriod[i]);
    shownCsProfileIndex_ = k;
}

bool CAddProfile::ShownCsProfileComplete() {
    if (ui_->checkUseTsp->isChecked() && ui_->editTsp->text().isEmpty()) {
        ShowMessage(this, Text(TextId::TypeTspData), kWarning);
        return false;
    }
    // A throwaway target: this only finds out whether the field can be taken, and
    // StoreShownCsProfile takes it for good.
    int period = 0;
    return ui_->spinPeriod->Take(period);
}

// The list has already moved to row when this runs, so a refusal has to move it back.
void CAddProfile::OnCsProfileChange(int row) {
    if (!ShownCsProfileComplete()) {
        SelectRowQuietly(shownCsProfileIndex_);
        // A mouse click selects its row only after the current row has changed: select the
        // shown one again once that click is done, so the list shows what the editor shows.
        QMetaObject::invokeMethod(
            this, [this] { SelectRowQuietly(shownCsProfileIndex_); }, Qt::QueuedConnection);
        return;
    }
    // The row is -1 when the list has no current row. Storing comes first, since ShowCsProfile
    // overwrites the same widgets.
    if (row != shownCsProfileIndex_ && row >= 0 &&
        static_cast<size_t>(row) < profileCopy_.ZCSProfile.size()) {
        StoreShownCsProfile();
        ShowCsProfile(row);
    }
}

void CAddProfile::OnAddCsProfile() {
    // Adding switches the editor to the new CS profile, so the shown one must be complete first.
    if (!ShownCsProfileComplete()) {
        return;
    }
    CAddCSProfDlg dialog(this, model_.CsProfileNames);
    if (RunModal(dialog) != QDialog::Accepted || dialog.ChosenCsProfile().empty()) {
        return;
    }
    const std::string name = dialog.ChosenCsProfile();
    // A name already listed, letter case aside, ends the call without a message or a change.
    for (const auto& listed : profileCopy_.ZCSProfile) {
        if (platform::EqualsIgnoreCase(listed, name)) {
            return;
        }
    }
    StoreShownCsProfile();
    AppendDefaultCsProfile(profileCopy_, name);
    ui_->listCsProfiles->addItem(Q(name));
    const int row = static_cast<int>(profileCopy_.ZCSProfile.size()) - 1;
    SelectRowQuietly(row);
    ShowCsProfile(row);
    // Added back in the same spelling, the name no longer counts as removed.
    std::erase(removedCsProfiles_, name);
}

void CAddProfile::OnDeleteCsProfile() {
    // At least one CS profile stays, which is what lets the end of this method show row 0.
    if (ui_->listCsProfiles->count() <= 1) {
        ShowMessage(this, Text(TextId::LastCsProfileCannotBeDeleted), kWarning);
        return;
    }
    const int row = ui_->listCsProfiles->currentRow();
    // A list can have a current row that is not selected; deleting it would take an entry the user
    // sees unmarked.
    if (row < 0 || !ui_->listCsProfiles->item(row)->isSelected()) {
        ShowMessage(this, Text(TextId::SelectListItemToDelete), kWarning);
        return;
    }
    // A copy, because the name is still needed after EraseCsProfile.
    const std::string name = profileCopy_.ZCSProfile[static_cast<size_t>(row)];
    // Rules that hold certificates chosen under this CS profile, or re-sign with its key,
    // will need another look: on OK they move to the first CS profile.
    std::string numbers;
    for (size_t n = 0; n < profileCopy_.Rules.size(); ++n) {
        const RuleSettings& rule = profileCopy_.Rules[n];
        const bool holdsCertificates =
            rule.ZCSProfile == name && (!rule.Recipients.empty() || !rule.SignerLists.empty());
        const bool resignsWithIt = rule.Operation == "RESG" && rule.ResignProfile == name;
        if (holdsCertificates || resignsWithIt) {
            // Rules are counted from 1 for the user: hits at n = 0 and n = 2 give "1,3".
            numbers += (numbers.empty() ? "" : ",") + std::to_string(n + 1);
        }
    }
    std::string question;
    if (!numbers.empty()) {
        question = Fill(TextId::RulesUseCsProfile, {numbers, profileCopy_.Name, name});
    }
    question += Fill(TextId::DeleteCsProfileQuestion, {name});
    if (ShowMessage(this, question,
                    handler::MB_YESNO | handler::MB_ICONQUESTION | handler::MB_DEFBUTTON2) !=
        handler::IDYES) {
        return;
    }
    EraseCsProfile(profileCopy_, static_cast<size_t>(row));
    {
        // Taking the item changes the current row. Unblocked, OnCsProfileChange would run with the
        // old shownCsProfileIndex_ and could store the deleted settings into the CS profile that
        // moved up to that index.
        const QSignalBlocker quiet(ui_->listCsProfiles);
        // takeItem() hands the item over to the caller, hence the delete.
        delete ui_->listCsProfiles->takeItem(row);
    }
    // The deleted CS profile's shown settings go with it.
    shownCsProfileIndex_ = -1;
    SelectRowQuietly(0);
    ShowCsProfile(0);
    if (std::find(removedCsProfiles_.begin(), removedCsProfiles_.end(), name) ==
        removedCsProfiles_.end()) {
        removedCsProfiles_.push_back(name);
    }
}

void CAddProfile::OnUseTspClick() {
    const bool ticked = ui_->checkUseTsp->isChecked();
    ui_->editTsp->setEnabled(ticked);
    if (!ticked) {
        ui_->editTsp->setText(QStringLiteral("0"));
    }
}

void CAddProfile::OnVerifyTspClick() {
    const bool ticked = ui_->checkVerifyTsp->isChecked();
    ui_->checkNoTspIsError->setEnabled(ticked);
    // The error option depends on verification, so it is cleared rather than left ticked but
    // greyed out.
    if (!ticked) {
        ui_->checkNoTspIsError->setChecked(false);
    }
}

// Each failed check returns with the dialog open, and the profile's own fields are written only
// after the last check, so a refused OK changes none of them.
void CAddProfile::accept() {
    const QString name = ui_->editName->text();
    const std::string typed = S(name);
    const auto refuse = [this](const std::string& text) { ShowMessage(this, text, kWarning); };
    // The profile's own name as it was loaded is its key, its logs' and its journal's name:
    // it stays whatever its length (the handler and daskel-reg take longer ones). A name typed
    // here, for a new profile or in place of the old, keeps to the editor's limit.
    const bool named = isNewProfile_ || typed != profileCopy_.Name;
    if (name.isEmpty()) {
        return refuse(Text(TextId::PleaseTypeProfileName));
    }
    // toUcs4() counts whole characters, where the QString's size() would count one outside the
    // basic plane as two. 15 characters pass, 16 are refused.
    if (named && name.toUcs4().size() > kMaxProfileNameLength) {
        return refuse(Fill(TextId::ProfileNameTooLong, {std::to_string(kMaxProfileNameLength)}));
    }
    if (name.trimmed().isEmpty()) {
        return refuse(Text(TextId::ProfileNameSpacesOnly));
    }
    // The name becomes a key, log-file and lock name.
    if (const auto fault = handler::CheckProfileName(typed);
        fault != handler::ProfileNameFault::None) {
        return refuse(Fill(handler::Msg(handler::MessageId::ProfileNameNotAllowed), {typed}) +
                      ".\r\n" + Text(FaultText(fault)));
    }
    int timeout = profileCopy_.HandlerTimeout;
    if (!ui_->spinTimeout->Take(timeout)) {
        return;  // emptied: refused as every number field is, its value kept
    }
    if (timeout <= 0) {
        return refuse(Text(TextId::ChooseHandlerTimeout));
    }
    if (named) {
        // Key names ignore letter case: two such profiles would share one key.
        for (const auto& other : model_.ProfileNames) {
            // The old name is left out, so going from "Main" to "MAIN" passes this test; a new
            // profile's old name is empty and leaves out no real one.
            if (other != profileCopy_.Name && platform::EqualsIgnoreCase(other, typed)) {
                return refuse(Fill(TextId::ProfileAllreadyExists, {typed}));
            }
        }
        // Nor may it take the key of a profile that another tool added meanwhile.
        if (const std::string foreign = ForeignProfileKey(model_, typed); !foreign.empty()) {
            // Names the key that was found, not the text typed.
            return refuse(Fill(TextId::ProfileAllreadyExists, {foreign}));
        }
    }
    if (!ShownCsProfileComplete()) {
        return;
    }
    StoreShownCsProfile();
    // Set only now, since the tests above compare with the old name.
    profileCopy_.Name = typed;
    profileCopy_.VerifyFile = Ticked(ui_->checkVerifyFile);
    profileCopy_.VerifyXFile = Ticked(ui_->checkVerifyXFile);
    profileCopy_.VerifyDetFile = Ticked(ui_->checkVerifyDetFile);
    profileCopy_.VerifyResignFile = Ticked(ui_->checkVerifyResignFile);
    profileCopy_.RenameConfFiles = Ticked(ui_->checkRenameConfFiles);
    profileCopy_.HandlerTimeout = timeout;
    QDialog::accept();
}

}  // namespace daskel::configuration::gui
