/*
 * Runs the main window, in which the user edits the profiles and rules of a ConfigModel lent by
 * the caller. After construction OnInitDialog loads the model and opens the first profile; editing
 * commands then change the model in memory, set Changed and refresh the lists. The open profile is
 * remembered by name and looked up again when a command needs it. Save writes the configuration,
 * and both ways out ask before dropping changes still marked. The window is fitted to its screen
 * with an estimated frame before it is shown, and with the measured one after its first exposure.
 */
#include "configuration/gui/CLumbraDlg.h"

#include <QAction>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QWindow>
#include <algorithm>

#include "configuration/core/ConfigLoader.h"
#include "configuration/core/ConfigSaver.h"
#include "configuration/core/RuleExport.h"
#include "configuration/core/RuleList.h"
#include "configuration/gui/CAboutDlg.h"
#include "configuration/gui/CAddProfile.h"
#include "configuration/gui/CAddRule.h"
#include "configuration/gui/CConfigPage.h"
#include "configuration/gui/CConflictDlg.h"
#include "configuration/gui/GuiSupport.h"
#include "configuration/gui/ImportRulesDlg.h"
#include "configuration/gui/RuleListModel.h"
#include "configuration/gui/WarningBox.h"
#include "platform/Unicode.h"
#include "platform/qt/MenuKeys.h"
#include "ui_CLumbraDlg.h"

namespace daskel::configuration::gui {

namespace {

// MB_DEFBUTTON2 makes No the default answer, so that a hasty Enter neither deletes anything nor
// drops changes.
constexpr uint32_t kQuestion =
    handler::MB_YESNO | handler::MB_ICONQUESTION | handler::MB_DEFBUTTON2;

// The size of the "Save and exit" button in the form, in dialog units.
constexpr QSize kSaveAndExitUnits(50, 19);

}  // namespace

// The model is held by reference and must outlive the dialog. setupUi comes first, since the rest
// uses its widgets, and BuildMenu comes before the closing SetProfileOpen(false), which disables
// the actions that BuildMenu collects. The list of profiles stays empty until OnInitDialog.
CLumbraDlg::CLumbraDlg(ConfigModel& model, QWidget* parent)
    : QDialog(parent), model_(model), ui_(std::make_unique<Ui::CLumbraDlg>()) {
    ui_->setupUi(this);
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    ruleModel_ = new RuleListModel(model_, this);
    ui_->listRules->setModel(ruleModel_);
    ui_->listRules->installEventFilter(this);
    BuildMenu();
    SetTexts();

    // A tool button stands in two tables: here with its command, and in SetTexts with its caption
    // and picture. One that needs an open profile must be named in SetProfileOpen too, or it stays
    // enabled without one.
    const std::pair<QToolButton*, void (CLumbraDlg::*)()> commands[] = {
        {ui_->buttonSaveIcon, &CLumbraDlg::OnSave},
        {ui_->buttonLogPath, &CLumbraDlg::OnLogPath},
        {ui_->buttonAddRule, &CLumbraDlg::OnAddRule},
        {ui_->buttonCopyRule, &CLumbraDlg::OnCopyRule},
        {ui_->buttonEditRule, &CLumbraDlg::OnEditRule},
        {ui_->buttonDeleteRule, &CLumbraDlg::OnDeleteRule},
        {ui_->buttonMakeFirst, &CLumbraDlg::OnMakeFirst},
        {ui_->buttonMoveUp, &CLumbraDlg::OnMoveUp},
        {ui_->buttonMoveDown, &CLumbraDlg::OnMoveDown},
        {ui_->buttonMakeLast, &CLumbraDlg::OnMakeLast},
        {ui_->buttonAddProfile, &CLumbraDlg::OnAddProfile},
        {ui_->buttonEditProfile, &CLumbraDlg::OnEditProfile},
        {ui_->buttonDeleteProfile, &CLumbraDlg::OnDeleteProfile},
        {ui_->buttonExportRules, &CLumbraDlg::OnExportRules},
        {ui_->buttonImportRules, &CLumbraDlg::OnImportRules},
    };
    for (const auto& [button, command] : commands) {
        connect(button, &QToolButton::clicked, this, command);
    }
    connect(ui_->buttonSave, &QPushButton::clicked, this, &CLumbraDlg::OnSave);
    connect(ui_->buttonSaveAndExit, &QPushButton::clicked, this, &CLumbraDlg::OnSaveAndExit);
    connect(ui_->buttonExitWithoutSaving, &QPushButton::clicked, this,
            &CLumbraDlg::OnExitWithoutSaving);
    // The first click of a double click opens the profile, so OnEditProfile finds the right one
    // open. Selecting a row in code sends no itemClicked, which is why OnInitDialog calls
    // OnOpenProfile itself.
    connect(ui_->listProfiles, &QTreeWidget::itemClicked, this, &CLumbraDlg::OnOpenProfile);
    connect(ui_->listProfiles, &QTreeWidget::itemDoubleClicked, this, &CLumbraDlg::OnEditProfile);
    connect(ui_->listRules, &QTreeView::doubleClicked, this, &CLumbraDlg::OnEditRule);
    connect(ui_->listRules, &QTreeView::customContextMenuRequested, this,
            &CLumbraDlg::OnRuleDetails);
    connect(ui_->editFilter, &QLineEdit::textChanged, this, &CLumbraDlg::OnFilterChange);

    // The columns follow the list's width (the user may still drag them in between).
    QHeaderView* header = ui_->listRules->header();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    // The viewport also changes its width when the vertical scroll bar comes or goes, with the
    // window's size unchanged, so its own resize events are watched.
    ui_->listRules->viewport()->installEventFilter(this);
    connect(ruleModel_, &QAbstractItemModel::modelReset, this, [this] { LayoutColumns(true); });
    ui_->splitter->setStretchFactor(1, 4);
    ui_->splitter->setSizes({180, 900});
    // Enter is "Save and exit", unless a focused push button takes it for itself.
    ui_->buttonSaveAndExit->setDefault(true);
    LayoutColumns(false);
    FitToScreen();
    SetProfileOpen(false);
}

// Wants 11 buttons in width and 10 in height, plus two scroll bar widths each way, but no more
// than the room available. With a button of 100 by 30, a scroll bar of 16 and 1024 by 700
// available, 1132 by 332 is wanted and 1024 by 332 returned.
QSize MinimumWindowSize(QSize button, int scrollBar, QSize available) {
    const QSize wanted(11 * button.width() + 2 * scrollBar, 10 * button.height() + 2 * scrollBar);
    return wanted.boundedTo(available);
}

// Takes and returns the rectangle without its frame, but places it with the frame included. With
// 1280 by 1024 available from (0, 0) and a frame of 30 at the top and 8 elsewhere, a window of 800
// by 600 at (1900, 50) measures 816 by 638 framed. Its framed left edge is held to 464 and its top
// stays at 20, so the result is 800 by 600 at (472, 50).
QRect FitWindowRect(const QRect& window, const QMargins& frame, const QRect& available) {
    const QSize room = available.size().shrunkBy(frame);
    // The size is cut before the position is worked out: std::clamp requires an upper limit not
    // below the lower one, and a framed window no larger than the screen provides that.
    const QSize size = window.size().boundedTo(room).expandedTo(QSize(0, 0));
    const QSize framed = size.grownBy(frame);
    const int left = std::clamp(window.left() - frame.left(), available.left(),
                                available.left() + available.width() - framed.width());
    const int top = std::clamp(window.top() - frame.top(), available.top(),
                               available.top() + available.height() - framed.height());
    return {QPoint(left + frame.left(), top + frame.top()), size};
}

namespace {

// The frame the window manager draws around the window: measured once the window has one,
// before that the style's idea of a title bar and a border.
QMargins FrameOf(const QWidget& window, bool framed) {
    // QRect::right() and bottom() lie one pixel inside the true edge. Both rectangles are off by
    // the same pixel, so the differences come out exact.
    const QRect outer = window.frameGeometry();
    const QRect inner = window.geometry();
    if (framed) {
        return {inner.left() - outer.left(), inner.top() - outer.top(),
                outer.right() - inner.right(), outer.bottom() - inner.bottom()};
    }
    const int border = window.style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
    const int title = window.style()->pixelMetric(QStyle::PM_TitleBarHeight);
    return {border, title + border, border, border};
}

}  // namespace

void CLumbraDlg::FitMinimumSize() {
    const QScreen* on = screen();
    if (on == nullptr) {
        return;
    }
    // The form's "Save and exit" button, 50 by 19 dialog units of the window's font: its
    // caption, longer in one edition than in the other, has no say. A window larger than its
    // screen could not be seen whole, nor made smaller.
    setMinimumSize(
        MinimumWindowSize(DialogUnits(fontMetrics(), kSaveAndExitUnits),
                          style()->pixelMetric(QStyle::PM_ScrollBarExtent),
                          on->availableGeometry().size().shrunkBy(FrameOf(*this, framed_))));
}

// Runs before the window is shown, with the style's estimate of the frame, and again from
// eventFilter with the measured one. The minimum is renewed first, because Qt makes no window
// smaller than its minimum and an outdated one would defeat the fitting.
void CLumbraDlg::FitToScreen() {
    const QScreen* on = screen();
    if (on == nullptr) {
        return;
    }
    FitMinimumSize();
    const QRect available = on->availableGeometry();
    const QMargins frame = FrameOf(*this, framed_);
    // Before the window is shown only a position the program chose (a stored rectangle) is
    // its to fit; where a window opens otherwise is the window manager's choice.
    const bool placed = isVisible() || testAttribute(Qt::WA_Moved);
    // A window not yet placed is taken to stand at the screen's corner; only the size of the
    // result is used for it.
    const QRect fitted =
        FitWindowRect(placed ? geometry() : QRect(available.topLeft(), size()), frame, available);
    if (placed && fitted != geometry()) {
        setGeometry(fitted);
    } else if (!placed) {
        resize(fitted.size());
    }
}

// The native window does not exist yet when the constructor runs, so it is hooked here.
// watchingScreen_ keeps a window that is hidden and shown again from being connected twice.
void CLumbraDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!watchingScreen_ && windowHandle() != nullptr) {
        // On another screen the window may be made as small as that one needs; where it stands
        // is the user's business from now on.
        connect(windowHandle(), &QWindow::screenChanged, this, &CLumbraDlg::FitMinimumSize);
        // The first exposure comes once the window manager has framed the window.
        windowHandle()->installEventFilter(this);
        watchingScreen_ = true;
    }
}

// With resizeOnly false, one scroll bar's width is held back for a bar that may appear later; with
// true, the viewport is taken as it is, since a visible bar is already outside it. A viewport of
// 900 and a bar of 16 give 884 in the first case and 900 in the second.
void CLumbraDlg::LayoutColumns(bool resizeOnly) {
    QTreeView* list = ui_->listRules;
    const int bar = list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    const int width = list->viewport()->width() - (resizeOnly ? 0 : bar);
    const auto widths = RuleColumnWidths(width, bar);
    for (int column = 0; column < kRuleColumnCount && column < list->header()->count(); ++column) {
        list->header()->resizeSection(column, widths[static_cast<size_t>(column)]);
    }
}

CLumbraDlg::~CLumbraDlg() = default;

// Fills profileActions_ on the way: actions added with needsProfile follow SetProfileOpen, the
// others stay enabled. Add profile is one of the others, since it must work before any profile
// exists.
void CLumbraDlg::BuildMenu() {
    menuBar_ = new QMenuBar(this);
    layout()->setMenuBar(menuBar_);
    const auto add = [this](QMenu* menu, TextId text, void (CLumbraDlg::*command)(),
                            bool needsProfile) {
        QAction* action = menu->addAction(Q(text));
        connect(action, &QAction::triggered, this, command);
        if (needsProfile) {
            profileActions_.push_back(action);
        }
    };
    QMenu* file = menuBar_->addMenu(Q(TextId::MenuFile));
    add(file, TextId::Save, &CLumbraDlg::OnSave, false);
    add(file, TextId::LogPath, &CLumbraDlg::OnLogPath, false);
    add(file, TextId::Configurations, &CLumbraDlg::OnConfigurations, false);
    file->addSeparator();
    // The desktop has no window menu of the program's own: the About box lives here.
    add(file, TextId::AboutProgramm, &CLumbraDlg::OnAbout, false);
    file->addSeparator();
    add(file, TextId::Exit, &CLumbraDlg::OnExitWithoutSaving, false);
    QMenu* profiles = menuBar_->addMenu(Q(TextId::MenuProfiles));
    add(profiles, TextId::AddProfile, &CLumbraDlg::OnAddProfile, false);
    add(profiles, TextId::EditProfile, &CLumbraDlg::OnEditProfile, true);
    add(profiles, TextId::DeleteProfile, &CLumbraDlg::OnDeleteProfile, true);
    add(profiles, TextId::ImportProfileRules, &CLumbraDlg::OnImportRules, true);
    add(profiles, TextId::ExportProfileRules, &CLumbraDlg::OnExportRules, true);
    QMenu* rules = menuBar_->addMenu(Q(TextId::MenuRules));
    add(rules, TextId::AddRule, &CLumbraDlg::OnAddRule, true);
    add(rules, TextId::CopyRule, &CLumbraDlg::OnCopyRule, true);
    add(rules, TextId::EditRule, &CLumbraDlg::OnEditRule, true);
    add(rules, TextId::DeleteRule, &CLumbraDlg::OnDeleteRule, true);
    add(rules, TextId::MakeFirst, &CLumbraDlg::OnMakeFirst, true);
    add(rules, TextId::MoveUp, &CLumbraDlg::OnMoveUp, true);
    add(rules, TextId::MoveDown, &CLumbraDlg::OnMoveDown, true);
    add(rules, TextId::MakeLast, &CLumbraDlg::OnMakeLast, true);
    platform::SetMenuKeys(*this, *menuBar_);
}

void CLumbraDlg::SetTexts() {
    setWindowTitle(Q(TextId::ProgramTitle));
    setWindowIcon(IconOf(Picture::Program));
    const std::tuple<QToolButton*, TextId, Picture> tools[] = {
        {ui_->buttonSaveIcon, TextId::Save, Picture::Save},
        {ui_->buttonLogPath, TextId::LogPath, Picture::LogPath},
        {ui_->buttonAddRule, TextId::AddRule, Picture::AddRule},
        {ui_->buttonCopyRule, TextId::CopyRule, Picture::CopyRule},
        {ui_->buttonEditRule, TextId::EditRule, Picture::EditRule},
        {ui_->buttonDeleteRule, TextId::DeleteRule, Picture::DeleteRule},
        {ui_->buttonMakeFirst, TextId::MakeFirst, Picture::MakeFirst},
        {ui_->buttonMoveUp, TextId::MoveUp, Picture::MoveUp},
        {ui_->buttonMoveDown, TextId::MoveDown, Picture::MoveDown},
        {ui_->buttonMakeLast, TextId::MakeLast, Picture::MakeLast},
        {ui_->buttonAddProfile, TextId::AddProfile, Picture::AddProfile},
        {ui_->buttonEditProfile, TextId::EditProfile, Picture::EditProfile},
        {ui_->buttonDeleteProfile, TextId::DeleteProfile, Picture::DeleteProfile},
        {ui_->buttonExportRules, TextId::ExportProfileRules, Picture::ExportRules},
        {ui_->buttonImportRules, TextId::ImportProfileRules, Picture::ImportRules},
    };
    for (const auto& [button, text, picture] : tools) {
        button->setText(Q(text));
        button->setToolTip(Q(text));
        button->setIcon(IconOf(picture));
    }
    ui_->labelFilter->setText(Q(TextId::SearchByDescription));
    ui_->editProfile->setText(Q(TextId::ProfileLabel));
    ui_->editCsProfiles->setText(Q(TextId::CsProfileLabel));
    ui_->listProfiles->setHeaderLabels({Q(TextId::Profiles)});
    ui_->buttonSave->setText(Q(TextId::Save));
    ui_->buttonSaveAndExit->setText(Q(TextId::SaveAndExit));
    ui_->buttonExitWithoutSaving->setText(Q(TextId::ExitWithoutSaving));
}

bool CLumbraDlg::OnInitDialog() {
    // Cleared before the loading and not after it, so that a mark set while loading would be kept
    // and asked about at exit.
    model_.Changed = 0;
    if (!LoadConfiguration(model_, HandleOf(this))) {
        return false;
    }
    const WindowRect& w = model_.Window;
    // A zero top or left counts as no stored position; the window then keeps the size the
    // constructor gave it, and the window manager places it.
    if (w.top != 0 && w.left != 0) {
        // Stored on another screen, perhaps a larger one: brought onto this one.
        setGeometry(w.left, w.top, w.right - w.left, w.bottom - w.top);
        FitToScreen();
    }
    FillProfileList();
    ui_->listProfiles->setFocus();
    if (QTreeWidgetItem* first = ui_->listProfiles->topLevelItem(0)) {
        ui_->listProfiles->setCurrentItem(first);
        OnOpenProfile();
    }
    return true;
}

// A maximized or minimized window gives the rectangle it would return to. The far edges are left
// plus width and top plus height, not QRect::right() and bottom(), which are one less: a left of
// 100 and a width of 800 give 900, from which OnInitDialog gets 800 again. With 899 the window
// would shrink at each round.
WindowRect CLumbraDlg::Placement() const {
    const QRect r = isMaximized() || isMinimized() ? normalGeometry() : geometry();
    return {r.top(), r.top() + r.height(), r.left(), r.left() + r.width()};
}

// Adds rows only for names that have none yet, so it can be called again after a profile is added.
// It removes no rows.
void CLumbraDlg::FillProfileList() {
    for (const auto& name : model_.ProfileNames) {
        if (name.empty()) {
            continue;
        }
        // Names that differ only in letter case are one key of the store: one row.
        bool listed = false;
        for (int row = 0; row < ui_->listProfiles->topLevelItemCount(); ++row) {
            listed = listed || platform::EqualsIgnoreCase(
                                   S(ui_->listProfiles->topLevelItem(row)->text(0)), name);
        }
        if (!listed) {
            new QTreeWidgetItem(ui_->listProfiles, {Q(name)});
        }
    }
}

// Covers the widgets and actions that work on the open profile. The tree of profiles is left out,
// as the user needs it to open one.
void CLumbraDlg::SetProfileOpen(bool open) {
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui_->editProfile, ui_->editCsProfiles, ui_->listRules, ui_->buttonAddRule,
             ui_->buttonCopyRule, ui_->buttonEditRule, ui_->buttonDeleteRule, ui_->buttonMakeFirst,
             ui_->buttonMoveUp, ui_->buttonMoveDown, ui_->buttonMakeLast, ui_->buttonEditProfile,
             ui_->buttonDeleteProfile, ui_->buttonExportRules, ui_->buttonImportRules}) {
        w->setEnabled(open);
    }
    for (QAction* action : profileActions_) {
        action->setEnabled(open);
    }
}

// The name is kept instead of an index, because removing a profile can shift the others. The
// result must be compared with kNoProfile before it is used on ProfileTable.
size_t CLumbraDlg::OpenProfileIndex() const {
    return openProfileName_.empty() ? kNoProfile : model_.FindProfile(openProfileName_);
}

void CLumbraDlg::ShowCsProfileCount() {
    const size_t index = OpenProfileIndex();
    const size_t count = index == kNoProfile ? 0 : model_.ProfileTable[index].ZCSProfile.size();
    ui_->editCsProfiles->setText(Q(Fill(TextId::CsProfileCount, {std::to_string(count)})));
}

void CLumbraDlg::OnOpenProfile() {
    const auto selected = ui_->listProfiles->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    // Set before the rest, since the count shown and the index handed to the rule list are both
    // looked up through this name.
    openProfileName_ = S(selected.first()->text(0));
    ui_->editProfile->setText(Q(Text(TextId::ProfileLabel) + openProfileName_));
    ShowCsProfileCount();
    SetProfileOpen(true);
    ruleModel_->SetProfile(OpenProfileIndex());
}

void CLumbraDlg::OnAddProfile() {
    if (model_.CsProfileNames.empty()) {
        ShowMessage(this, Text(TextId::NoCsProfilesFound), handler::MB_ICONWARNING);
        return;
    }
    CAddProfile editor(this, ProfileSettings{}, model_);
    if (RunModal(editor) != QDialog::Accepted) {
        return;
    }
    // FillProfileList reads ProfileNames, while the settings are taken from ProfileTable, so the
    // profile has to enter both. It gets a row but is not opened.
    model_.ProfileNames.push_back(editor.ProfileCopy().Name);
    model_.ProfileTable.push_back(editor.ProfileCopy());
    FillProfileList();
    model_.Changed = 1;
}

void CLumbraDlg::OnEditProfile() {
    const size_t index = OpenProfileIndex();
    if (index == kNoProfile) {
        return;
    }
    // Kept because openProfileName_ takes the new name below, while the row still shows the old
    // one and is found by it.
    const std::string former = openProfileName_;
    CAddProfile editor(this, model_.ProfileTable[index], model_);
    if (RunModal(editor) != QDialog::Accepted) {
        return;
    }
    // Save deletes the key of a former name and writes the profile under its new one.
    ApplyEditedProfile(model_, index, editor.ProfileCopy(), editor.RemovedCsProfiles());
    openProfileName_ = model_.ProfileTable[index].Name;
    for (int row = 0; row < ui_->listProfiles->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = ui_->listProfiles->topLevelItem(row);
        if (S(item->text(0)) == former) {
            item->setText(0, Q(openProfileName_));
        }
    }
    ui_->editProfile->setText(Q(Text(TextId::ProfileLabel) + openProfileName_));
    ShowCsProfileCount();
    ruleModel_->Refill();
    model_.Changed = 1;
}

// Deletes the profile of the selected row, which need not be the open one. In either case none is
// open afterwards, and a row has to be clicked before rules can be edited again.
void CLumbraDlg::OnDeleteProfile() {
    const auto selected = ui_->listProfiles->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    QTreeWidgetItem* item = selected.first();
    const std::string name = S(item->text(0));
    if (ShowMessage(this, Fill(TextId::DeleteProfileQuestion, {name}), kQuestion) !=
        handler::IDYES) {
        return;
    }
    if (ui_->listProfiles->topLevelItemCount() < 2) {
        ShowMessage(this, Text(TextId::LastProfileCannotBeDeleted), handler::MB_ICONWARNING);
        return;
    }
    delete item;
    // By name: rows and table entries differ where letter-case twins share a row.
    if (const size_t index = model_.FindProfile(name); index != kNoProfile) {
        RemoveProfile(model_, index);
    }
    openProfileName_.clear();
    ui_->editProfile->setText(Q(TextId::ProfileLabel));
    ShowCsProfileCount();
    ruleModel_->SetProfile(kNoProfile);
    SetProfileOpen(false);
    model_.Changed = 1;
}

// Exports the rules as they stand in memory, including edits not yet saved.
void CLumbraDlg::OnExportRules() {
    const size_t index = OpenProfileIndex();
    if (index == kNoProfile) {
        return;
    }
    const ProfileSettings& profile = model_.ProfileTable[index];
    if (profile.Rules.empty()) {
        ShowMessage(this, Text(TextId::ProfileContainsNoRules), handler::MB_ICONWARNING);
        return;
    }
    const QString path = CurrentFileChooser().SaveFileName(
        this, Q(profile.Name),
        FileFilter(Text(TextId::ProfilesFileKind), std::string(kProfileRulesExtension)),
        Q(std::string(kProfileRulesExtension)));
    if (path.isEmpty()) {
        return;
    }
    ExportRulesFile(S(path), profile.Rules, HandleOf(this));
}

// The rules are added in memory and reach the store only with a later Save. A cancelled choice, a
// failed reading, a file without records and a declined confirmation all leave the profile as it
// was.
void CLumbraDlg::OnImportRules() {
    const size_t index = OpenProfileIndex();
    if (index == kNoProfile) {
        return;
    }
    const QString path = CurrentFileChooser().OpenFileName(
        this, QString(),
        FileFilter(Text(TextId::ProfilesFileKind), std::string(kProfileRulesExtension)),
        Q(std::string(kProfileRulesExtension)));
    if (path.isEmpty()) {
        return;
    }
    std::string bytes;
    if (!ReadRulesFile(S(path), bytes, HandleOf(this))) {
        return;
    }
    const ImportedRules imported = ParseRulesText(bytes);
    if (imported.records == 0) {
        return;
    }
    ProfileSettings& profile = model_.ProfileTable[index];
    // What a file from elsewhere would make the handler run is shown before it is added.
    if (!imported.rules.empty() || !imported.refused.empty()) {
        ImportRulesDlg confirm(this, ImportSummary(S(path), profile.Name, imported),
                               !imported.rules.empty());
        if (RunModal(confirm) != QDialog::Accepted) {
            return;
        }
    }
    // Imported rules go behind the existing ones and the last is selected: 3 added to 5 make 8,
    // and position 7 is shown. The test for an empty list keeps size() - 1 from wrapping around.
    profile.Rules.insert(profile.Rules.end(), imported.rules.begin(), imported.rules.end());
    RefillAndSelect(profile.Rules.empty() ? 0 : profile.Rules.size() - 1);
}

void CLumbraDlg::OnSave() {
    SaveConfiguration(model_, Placement(), HandleOf(this));
}

void CLumbraDlg::OnLogPath() {
    CConflictDlg dialog(this, model_.LogPath, model_.LogFileSize);
    if (RunModal(dialog) != QDialog::Accepted) {
        return;
    }
    model_.LogPath = dialog.LogPath();
    model_.LogFileSize = dialog.LogFileSize();
    model_.Changed = 1;
}

void CLumbraDlg::OnConfigurations() {
    CConfigPage dialog(this, model_.Extensions);
    if (RunModal(dialog) != QDialog::Accepted) {
        return;
    }
    model_.Extensions = dialog.Extensions();
    model_.Changed = 1;
}

void CLumbraDlg::OnAbout() {
    CAboutDlg about(this);
    RunModal(about);
}

bool CLumbraDlg::AskExitWithoutSaving() {
    return ShowMessage(this, Text(TextId::SomeChangesNotSaved), kQuestion) == handler::IDYES;
}

void CLumbraDlg::OnSaveAndExit() {
    OnSave();
    // The outcome of the saving is read from Changed: if it is still set, changes remain unsaved.
    // On No the window stays open.
    if (model_.Changed && !AskExitWithoutSaving()) {
        return;
    }
    // Where the window stood is kept whatever became of the changes.
    KeepWindowPlacement(Placement());
    ruleModel_->SetProfile(kNoProfile);
    accept();
}

void CLumbraDlg::OnExitWithoutSaving() {
    if (model_.Changed && !AskExitWithoutSaving()) {
        return;
    }
    KeepWindowPlacement(Placement());
    ruleModel_->SetProfile(kNoProfile);
    // The base class is named on purpose: the overridden reject() leads back to this method and
    // would call it without end.
    QDialog::reject();
}

// Escape and the window's close button arrive here through QDialog, so they ask the same question
// as the Exit command.
void CLumbraDlg::reject() {
    OnExitWithoutSaving();
}

// Gives positions in the profile's Rules, not rows of the list: under a filter that shows only
// rules 2 and 5, selecting rows 0 and 1 yields {2, 5}. Qt promises no order for selected rows, so
// they are sorted; commands for a single rule take the first entry, the topmost one selected.
std::vector<size_t> CLumbraDlg::SelectedRules() const {
    auto rows = ui_->listRules->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<size_t> positions;
    for (const auto& row : rows) {
        positions.push_back(ruleModel_->RulePosition(row.row()));
    }
    return positions;
}

// Takes a position in Rules and is called once the rules have been changed. The rows are refilled
// before RowOfRule is asked, so that its answer fits the new order. A negative row means that the
// rule is not listed, as when the filter hides it; nothing is selected then.
void CLumbraDlg::RefillAndSelect(size_t position) {
    ruleModel_->Refill();
    model_.Changed = 1;
    ui_->listRules->setFocus();
    ui_->listRules->clearSelection();
    const int row = ruleModel_->RowOfRule(position);
    if (row >= 0) {
        const QModelIndex index = ruleModel_->index(row, 0);
        ui_->listRules->setCurrentIndex(index);
        ui_->listRules->scrollTo(index);
    }
}

// A profile must be open, since the index is used without a test; both callers check first. The
// rule passed as edited is written only after OK.
bool CLumbraDlg::RunRuleEditor(const RuleSettings& source, RuleSettings& edited) {
    const ProfileSettings& profile = model_.ProfileTable[OpenProfileIndex()];
    CAddRule editor(this, profile, MaskSuggestions(profile, model_.Extensions), source);
    if (RunModal(editor) != QDialog::Accepted) {
        return false;
    }
    edited = editor.EditedRule();
    return true;
}

void CLumbraDlg::OnAddRule() {
    const size_t index = OpenProfileIndex();
    RuleSettings edited;
    if (index == kNoProfile || !RunRuleEditor(RuleSettings{}, edited)) {
        return;
    }
    auto& rules = model_.ProfileTable[index].Rules;
    rules.push_back(std::move(edited));
    RefillAndSelect(rules.size() - 1);
}

void CLumbraDlg::OnEditRule() {
    const auto selected = SelectedRules();
    const size_t index = OpenProfileIndex();
    if (selected.empty() || index == kNoProfile) {
        return;
    }
    auto& rules = model_.ProfileTable[index].Rules;
    RuleSettings edited;
    if (!RunRuleEditor(rules[selected[0]], edited)) {
        return;
    }
    // The rule is replaced as a whole and only after OK, so a cancelled editor leaves it
    // untouched.
    rules[selected[0]] = std::move(edited);
    RefillAndSelect(selected[0]);
}

void CLumbraDlg::OnCopyRule() {
    const auto selected = SelectedRules();
    const size_t index = OpenProfileIndex();
    if (selected.empty() || index == kNoProfile) {
        return;
    }
    RefillAndSelect(CopyRule(model_.ProfileTable[index].Rules, selected[0]));
}

void CLumbraDlg::OnDeleteRule() {
    const auto selected = SelectedRules();
    const size_t index = OpenProfileIndex();
    if (selected.empty() || index == kNoProfile) {
        return;
    }
    const std::string question =
        Fill(TextId::DeleteRulesQuestion, {std::to_string(selected.size())});
    if (ShowMessage(this, question, kQuestion) != handler::IDYES) {
        return;
    }
    // Unlike the other rule commands, this one takes the whole selection. The positions are handed
    // over in one call because they were counted before any removal; removing rules one by one
    // from here would shift those that follow.
    DeleteRules(model_.ProfileTable[index].Rules, selected);
    ruleModel_->Refill();
    ui_->listRules->clearSelection();
    model_.Changed = 1;
}

void CLumbraDlg::OnMakeFirst() {
    const auto selected = SelectedRules();
    const size_t index = OpenProfileIndex();
    if (!selected.empty() && index != kNoProfile) {
        RefillAndSelect(MakeRuleFirst(model_.ProfileTable[index].Rules, selected[0]));
    }
}

void CLumbraDlg::OnMakeLast() {
    const auto selected = SelectedRules();
    const size_t index = OpenProfileIndex();
    if (!selected.empty() && index != kNoProfile) {
        RefillAndSelect(MakeRuleLast(model_.ProfileTable[index].Rules, selected[0]));
    }
}

// Moves by one place in Rules, for example from position 3 to 2. Under a filter the neighbour
// passed may be hidden, so the visible rows can look unchanged. If MoveRuleUp returns false,
// nothing is refilled and Changed is not set.
void CLumbraDlg::OnMoveUp() {
    const auto selected = SelectedRules();
    const size_t index = OpenProfileIndex();
    if (!selected.empty() && index != kNoProfile &&
        MoveRuleUp(model_.ProfileTable[index].Rules, selected[0])) {
        RefillAndSelect(selected[0] - 1);
    }
}

void CLumbraDlg::OnMoveDown() {
    const auto selected = SelectedRules();
    const size_t index = OpenProfileIndex();
    if (!selected.empty() && index != kNoProfile &&
        MoveRuleDown(model_.ProfileTable[index].Rules, selected[0])) {
        // Selecting the rule at its new place lets repeated presses carry the same rule further
        // down.
        RefillAndSelect(selected[0] + 1);
    }
}

void CLumbraDlg::OnFilterChange() {
    ruleModel_->SetFilter(ui_->editFilter->text());
}

// A right click opens no menu but shows the details of the clicked cell. The row goes through
// RulePosition, since under a filter it can differ from the place in Rules. The extra and mask
// columns are described from the rule itself, the others by the cell's own text.
void CLumbraDlg::OnRuleDetails(const QPoint& position) {
    const QModelIndex index = ui_->listRules->indexAt(position);
    const size_t profile = OpenProfileIndex();
    if (!index.isValid() || profile == kNoProfile) {
        return;
    }
    const RuleSettings& rule =
        model_.ProfileTable[profile].Rules[ruleModel_->RulePosition(index.row())];
    const std::string caption = ColumnTitle(index.column());
    if (index.column() == kColumnExtra) {
        ShowWarningBox(this, 0, ExtraDetails(rule), caption, true);
    } else if (index.column() == kColumnMasks) {
        ShowCaptioned(this, MasksDetails(rule), Text(TextId::Masks), handler::MB_ICONINFORMATION);
    } else {
        ShowCaptioned(this, S(index.data().toString()), caption, handler::MB_ICONINFORMATION);
    }
}

// Serves three objects: the list, its viewport and the native window. Only the Delete key is
// swallowed; resizing and exposure are acted on and then passed to the base class.
bool CLumbraDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->listRules->viewport() && event->type() == QEvent::Resize) {
        LayoutColumns(true);
    }
    if (!framed_ && watched == windowHandle() && event->type() == QEvent::Expose &&
        windowHandle()->isExposed()) {
        // Set before the call, because FitToScreen reads it to measure the real frame instead of
        // estimating it; it also limits this step to the first exposure.
        framed_ = true;
        FitToScreen();
    }
    if (watched == ui_->listRules && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        OnDeleteRule();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace daskel::configuration::gui
