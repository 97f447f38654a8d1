// The crypto context around a certificate choice and the chooser, over the real crypto
// library: a CS profile on the test PKI's local store, and a real directory (slapd) that is
// up, down or slow.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <atomic>

#include "DirectoryFixture.h"
#include "PkiFixture.h"
#include "configuration/core/GroupFile.h"
#include "configuration/gui/AwaitDlg.h"
#include "configuration/gui/CFilterDlg.h"
#include "configuration/gui/CPreEncryptDlg.h"
#include "configuration/gui/CryptoContext.h"
#include "configuration/gui/WarningBox.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "tests/configuration/support/GuiTestSupport.h"

namespace daskel::configuration::gui {
namespace {

using testing::Child;
using testing::ScriptedDialogs;
using testing::ScriptedFiles;
using zorp1test::TestPki;

// Gives the first column in the order the rows stand now, so the sorting checks can use it as it
// is.
std::vector<std::string> Texts(QTreeWidget* list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        texts.push_back(list->topLevelItem(i)->text(0).toStdString());
    }
    return texts;
}

// Ticks the first row with this text. A missing row is recorded as a failure, but the test goes
// on, so the checks after it may fail as well.
void Tick(QTreeWidget* list, const std::string& text) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0).toStdString() == text) {
            list->topLevelItem(i)->setCheckState(0, Qt::Checked);
            return;
        }
    }
    ADD_FAILURE() << text << " is not listed";
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Prepares a profile and the matching CS profile settings but does not register them. Each test
// calls Register itself, so one can leave the CS profile out and a derived fixture can change the
// settings first.
class CertificateChooserTest : public testing::GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        profile_.Name = "main";
        // The name must be the one given to Spec below, because a session finds the CS profile by
        // it. One CS profile also means one entry in each of the lists that follow.
        profile_.ZCSProfile = {"P"};
        PadCsProfileLists(profile_);
        // 1 makes the session do without a directory; the directory fixture replaces it with 0.
        profile_.NotUseLDAP = {1};
        profile_.CrlUpdatePeriod = {0};
        spec_ = TestPki::Get().Spec("P", "rsa-both");
    }
    // Has to run before a session is opened, and after the last change to spec_.
    void Register() { zorp1test::RegisterProfile("p", spec_); }
    std::string Subject(const char* id) const { return TestPki::Get().Identity(id).subject; }

    ProfileSettings profile_;
    zorp1test::ProfileSpec spec_;
};

TEST_F(CertificateChooserTest, TheLocalStoreOffersEncryptionCertificatesForRecipients) {
    Register();
    // Declared before the chooser, so it is destroyed after it and stays open as long as the
    // chooser works with it.
    CryptoContextSession session;
    // An assertion that ends the test, because the chooser has nothing to search without an open
    // context.
    ASSERT_TRUE(session.Open(nullptr, profile_, 0, 0, true))
        << ::testing::PrintToString(BoxTexts());
    EXPECT_FALSE(session.LdapAvailable()) << "the CS profile does without a directory";
    CPreEncryptDlg chooser(nullptr, session, {}, ChooserMode{});
    EXPECT_EQ(chooser.windowTitle(), "Add recipients");
    // The button follows LdapAvailable, which is false for this profile.
    EXPECT_FALSE(Child<QPushButton>(chooser, "buttonFromLdap")->isEnabled());
    Child<QPushButton>(chooser, "buttonFromStore")->click();
    auto* found = Child<QTreeWidget>(chooser, "listFound");
    // A copy of the texts, kept to compare with the list after the second load.
    const auto subjects = Texts(found);
    EXPECT_TRUE(Contains(subjects, Subject("rsa-encrypt")));
    EXPECT_TRUE(Contains(subjects, Subject("rsa-both")));
    EXPECT_FALSE(Contains(subjects, Subject("rsa-sign"))) << "no encryption key";
    // The twins share one subject, listed once.
    EXPECT_EQ(std::count(subjects.begin(), subjects.end(), Subject("rsa-twin-1")), 1);
    // A second load adds nothing twice.
    Child<QPushButton>(chooser, "buttonFromStore")->click();
    EXPECT_EQ(Texts(found).size(), subjects.size());
    // Opened descending; a header click reverses.
    EXPECT_TRUE(std::is_sorted(subjects.rbegin(), subjects.rend()));
    // The signal is emitted by hand, which reaches the same slots as a click on the header.
    found->header()->sectionClicked(0);
    const auto ascending = Texts(found);
    EXPECT_TRUE(std::is_sorted(ascending.begin(), ascending.end()));

    // The filter ignores letter case and drops the ticks.
    Tick(found, Subject("rsa-encrypt"));
    // Leaves one row, and that row has lost its tick, so it must be ticked again before Add can
    // take it.
    Child<QLineEdit>(chooser, "editFilter")->setText("rsa ENC");
    EXPECT_EQ(Texts(found), (std::vector<std::string>{Subject("rsa-encrypt")}));
    EXPECT_EQ(found->topLevelItem(0)->checkState(0), Qt::Unchecked);
    Tick(found, Subject("rsa-encrypt"));
    Child<QToolButton>(chooser, "buttonAdd")->click();
    // The second click must not list the subject twice.
    Child<QToolButton>(chooser, "buttonAdd")->click();
    EXPECT_EQ(Texts(Child<QTreeWidget>(chooser, "listChosen")),
              (std::vector<std::string>{Subject("rsa-encrypt")}));
    // The chooser is never run with exec: accept does the checks of the OK button at once, and
    // result and Result can be read afterwards.
    chooser.accept();
    ASSERT_EQ(chooser.result(), QDialog::Accepted);
    EXPECT_EQ(chooser.Result(), (std::vector<std::string>{Subject("rsa-encrypt")}));

    // For signers every certificate counts.
    CryptoContextSession signers;
    // The 1 goes with ListMode 1 of the chooser below. Recipients use 0 in both places.
    ASSERT_TRUE(signers.Open(nullptr, profile_, 0, 1, false));
    CPreEncryptDlg list(nullptr, signers, {}, ChooserMode{.ListMode = 1});
    Child<QPushButton>(list, "buttonFromStore")->click();
    EXPECT_TRUE(Contains(Texts(Child<QTreeWidget>(list, "listFound")), Subject("rsa-sign")));
}

TEST_F(CertificateChooserTest, OkLooksEveryChosenSubjectUpAgain) {
    Register();
    CryptoContextSession session;
    ASSERT_TRUE(session.Open(nullptr, profile_, 0, 0, true));
    // The unknown subject stands first, so the check meets it before the valid one and has to ask
    // whether to go on.
    const std::vector<std::string> start = {"CN=Nobody,C=RU", Subject("rsa-encrypt")};
    {
        CPreEncryptDlg chooser(nullptr, session, start, ChooserMode{});
        // Answers are queued before the call, since the box asks its question while accept is
        // running. No leaves the chooser open.
        boxes.QueueAnswer(handler::IDNO);
        chooser.accept();
        EXPECT_NE(chooser.result(), QDialog::Accepted);
        EXPECT_EQ(
            boxes.Boxes().back().text,
            "No certificates found for user CN=Nobody,C=RU.\r\nContinue to check other users?");
    }
    CPreEncryptDlg chooser(nullptr, session, start, ChooserMode{});
    // Yes drops the unknown subject and goes on, so the result holds the remaining one.
    boxes.QueueAnswer(handler::IDYES);
    chooser.accept();
    ASSERT_EQ(chooser.result(), QDialog::Accepted);
    EXPECT_EQ(chooser.Result(), (std::vector<std::string>{Subject("rsa-encrypt")}));
    // A signature-only certificate is no recipient.
    CPreEncryptDlg signOnly(nullptr, session, {Subject("rsa-sign")}, ChooserMode{});
    boxes.QueueAnswer(handler::IDYES);
    signOnly.accept();
    EXPECT_TRUE(signOnly.Result().empty());
}

TEST_F(CertificateChooserTest, ListModeChecksTheNameAndKeepsSignersInOneList) {
    Register();
    CryptoContextSession session;
    ASSERT_TRUE(session.Open(nullptr, profile_, 0, 1, true));
    // Plays the editing of "Audit" in a rule with two lists. "Board" already holds the signing
    // subject, while the chooser starts with the member of "Audit" itself.
    ChooserMode mode;
    mode.ListMode = 1;
    mode.RuleSignerLists = {{"Board", {Subject("rsa-sign")}}, {"Audit", {Subject("rsa-both")}}};
    mode.ExistingListNames = {"Board", "Audit"};
    mode.EditedListName = "Audit";
    mode.InitialListName = "Audit";
    ScriptedDialogs dialogs;
    CPreEncryptDlg chooser(nullptr, session, {Subject("rsa-both")}, mode);
    EXPECT_EQ(chooser.windowTitle(), "Edit list");
    Child<QPushButton>(chooser, "buttonFromStore")->click();
    auto* found = Child<QTreeWidget>(chooser, "listFound");
    // This one belongs to "Board" and must be refused; the next one is free and must be added.
    Tick(found, Subject("rsa-sign"));
    Tick(found, Subject("rsa-encrypt"));
    std::string warning;
    // The script has to be in place before the click on Add, which opens the box. It keeps the
    // text for the checks below and closes the box.
    dialogs.Expect<WarningBox>([&warning](WarningBox& box) {
        warning = box.Text().toStdString();
        return int(QDialog::Accepted);
    });
    Child<QToolButton>(chooser, "buttonAdd")->click();
    EXPECT_NE(warning.find("Following signers are used in other lists and had been excluded:"),
              std::string::npos);
    EXPECT_NE(warning.find(Subject("rsa-sign")), std::string::npos);
    auto chosen = Texts(Child<QTreeWidget>(chooser, "listChosen"));
    // The order of the chosen subjects is not part of this check, so they are sorted before the
    // comparison.
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, (std::vector<std::string>{Subject("rsa-both"), Subject("rsa-encrypt")}));

    auto* name = Child<QLineEdit>(chooser, "editListName");
    // Each refusal leaves the chooser open, so one chooser serves all three names and then accepts
    // a good one. "board" clashes with "Board", which shows that letter case does not make a list
    // name different.
    const struct {
        const char* name;
        const char* message;
    } refusals[] = {{"", "No list name"},
                    {"board", "List with this name already exists"},
                    {"a/b", "List name 'a/b' is not allowed"}};
    for (const auto& r : refusals) {
        name->setText(r.name);
        chooser.accept();
        EXPECT_NE(chooser.result(), QDialog::Accepted);
        EXPECT_EQ(boxes.Boxes().back().text, r.message);
    }
    name->setText("Auditors");
    chooser.accept();
    ASSERT_EQ(chooser.result(), QDialog::Accepted);
    EXPECT_EQ(chooser.ListNameInput(), "Auditors");
}

TEST_F(CertificateChooserTest, GroupFilesKeepTickedSubjects) {
    Register();
    CryptoContextSession session;
    ASSERT_TRUE(session.Open(nullptr, profile_, 0, 0, true));
    ScriptedFiles files;
    ScriptedDialogs dialogs;
    CPreEncryptDlg chooser(nullptr, session, {}, ChooserMode{});
    auto* found = Child<QTreeWidget>(chooser, "listFound");
    // Nothing is listed or ticked yet, so Save ends with a message.
    Child<QPushButton>(chooser, "buttonSave")->click();
    EXPECT_EQ(boxes.Boxes().back().text, "No users selected.");
    Child<QPushButton>(chooser, "buttonFromStore")->click();
    Tick(found, Subject("rsa-encrypt"));
    Tick(found, Subject("rsa-both"));
    const auto path = Dir() / "group.grx";
    // One answer for the one file picker that the next click opens; the list is filled again
    // before the next picker.
    files.answers = {QString::fromStdString(path.string())};
    Child<QPushButton>(chooser, "buttonSave")->click();
    EXPECT_EQ(files.initialNames.back(), "New group.grx");
    EXPECT_EQ(files.filters.back(), "User groups files (*.grx);;All files (*)");
    std::vector<std::string> saved;
    // Reads the file directly and not through the chooser, so that saving is checked apart from
    // loading.
    ASSERT_TRUE(ReadGroupFile(path, saved, nullptr));
    EXPECT_EQ(saved.size(), 2u);

    // Delete all asks first. Without the Yes the list would not be emptied, and the later load
    // would prove nothing.
    boxes.QueueAnswer(handler::IDYES);
    Child<QPushButton>(chooser, "buttonDeleteAll")->click();
    EXPECT_EQ(found->topLevelItemCount(), 0);
    files.answers = {QString::fromStdString(path.string())};
    Child<QPushButton>(chooser, "buttonFromGroup")->click();
    EXPECT_EQ(files.initialNames.back(), "") << "Delete all forgets the file";
    auto listed = Texts(found);
    // Both sides are sorted, as the list may show the subjects in another order than the file.
    std::sort(listed.begin(), listed.end());
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(listed, saved);
}

// The directory: up (searched by field and pattern), down and slow (the choice goes on
// without it, or ends, as the user says; the program keeps painting meanwhile).
class DirectoryChooserTest : public CertificateChooserTest {
  protected:
    // The order matters: the base class fills profile_ and spec_, the directory settings are then
    // put into spec_, and Register comes last because it passes on the finished settings.
    void SetUp() override {
        CertificateChooserTest::SetUp();
        profile_.NotUseLDAP = {0};
        // With an empty local store, whatever a test finds must have come from the directory.
        spec_.storeFolder = zorp1test::MakeTempFolder("empty-store");
        directory_.Configure(spec_, zorp1test::DirectoryAccess::Plain, false);
        spec_.networkTimeout = 3;
        Register();
    }
    // Built anew with the fixture for each test, so stopping or freezing it in one test does not
    // reach the next.
    zorp1test::TestDirectory directory_{zorp1test::TestDirectory::PkiEntries()};
};

TEST_F(DirectoryChooserTest, UpTheDirectoryIsSearchedByFieldAndPattern) {
    CryptoContextSession session;
    ASSERT_TRUE(session.Open(nullptr, profile_, 0, 0, true))
        << ::testing::PrintToString(BoxTexts());
    EXPECT_TRUE(session.LdapAvailable());
    ScriptedDialogs dialogs;
    CPreEncryptDlg chooser(nullptr, session, {}, ChooserMode{});
    // A click on a disabled button does nothing, so without this check the script below would wait
    // for a dialog that never opens.
    ASSERT_TRUE(Child<QPushButton>(chooser, "buttonFromLdap")->isEnabled());
    // OK is enabled by the pattern alone: off for an empty one and for "**", on for "*". The field
    // is checked later, by accept.
    dialogs.Expect<CFilterDlg>([](CFilterDlg& filter) {
        auto* ok = Child<QDialogButtonBox>(filter, "buttons")->button(QDialogButtonBox::Ok);
        auto* pattern = Child<QLineEdit>(filter, "editPattern");
        EXPECT_FALSE(ok->isEnabled());
        pattern->setText("*");
        EXPECT_TRUE(ok->isEnabled());
        pattern->setText("**");
        EXPECT_FALSE(ok->isEnabled());
        // The blanks at both ends are dropped, as the check of Pattern shows; the one in the
        // middle stays.
        pattern->setText(" rsa enc* ");
        // Without a field this shows a message and leaves the dialog open, so the second accept
        // can succeed.
        filter.accept();                                             // no field yet
        Child<QComboBox>(filter, "comboField")->setCurrentIndex(0);  // CN
        filter.accept();
        EXPECT_EQ(filter.Pattern(), "rsa enc*");
        // Returning the dialog's own result lets the chooser go on as it would after a real run.
        return filter.result();
    });
    Child<QPushButton>(chooser, "buttonFromLdap")->click();
    // This box came up inside the script. It is still the last one, so the successful search added
    // none.
    EXPECT_EQ(BoxTexts().back(), "Select field for filter");
    EXPECT_EQ(Texts(Child<QTreeWidget>(chooser, "listFound")),
              (std::vector<std::string>{Subject("rsa-encrypt")}));

    // A search without a match only reports that. The row found before stays in the list, where it
    // is ticked afterwards.
    dialogs.Expect<CFilterDlg>([](CFilterDlg& filter) {
        Child<QComboBox>(filter, "comboField")->setCurrentIndex(0);
        Child<QLineEdit>(filter, "editPattern")->setText("nobody*");
        filter.accept();
        return filter.result();
    });
    Child<QPushButton>(chooser, "buttonFromLdap")->click();
    EXPECT_EQ(BoxTexts().back(), "No certificates found for your request");
    // What the directory gave is found again on OK.
    Tick(Child<QTreeWidget>(chooser, "listFound"), Subject("rsa-encrypt"));
    Child<QToolButton>(chooser, "buttonAdd")->click();
    // The local store is empty, so the lookup on OK has to be answered by the directory as well.
    chooser.accept();
    ASSERT_EQ(chooser.result(), QDialog::Accepted) << ::testing::PrintToString(BoxTexts());
    EXPECT_EQ(chooser.Result(), (std::vector<std::string>{Subject("rsa-encrypt")}));
}

TEST_F(DirectoryChooserTest, DownTheUserChoosesWhetherToGoOnWithoutIt) {
    directory_.Stop();
    // Both rounds get the same report and then the question. Cancel makes Open fail and leaves no
    // context; OK gives a context without a directory.
    for (const int answer : {handler::IDCANCEL, handler::IDOK}) {
        ScriptedDialogs dialogs;
        std::string report;
        dialogs.Expect<WarningBox>([&report](WarningBox& box) {
            report = box.Text().toStdString();
            return int(QDialog::Accepted);
        });
        // Queued before Open, because the question is asked inside that call.
        boxes.QueueAnswer(answer);
        CryptoContextSession session;
        EXPECT_EQ(session.Open(nullptr, profile_, 0, 0, true), answer == handler::IDOK);
        EXPECT_NE(report.find("Conneting to network store (LDAP)."), std::string::npos) << report;
        EXPECT_NE(BoxTexts().back().find("Continue without LDAP?"), std::string::npos);
        EXPECT_EQ(boxes.Boxes().back().type, handler::MB_OKCANCEL | handler::MB_ICONWARNING);
        EXPECT_EQ(session.Context() != nullptr, answer == handler::IDOK);
        EXPECT_FALSE(session.LdapAvailable());
    }
}

TEST_F(DirectoryChooserTest, SlowTheProgramKeepsPaintingWhileItWaits) {
    directory_.Freeze();
    // The watcher sets this from a timer while Open has not returned yet.
    std::atomic<bool> sawWaitWindow{false};
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // The cast picks the wait window out of all top-level windows. The comparison is
            // assigned, so a window with another text would set the flag back to false.
            if (auto* wait = qobject_cast<AwaitDlg*>(w); wait && wait->isVisible()) {
                sawWaitWindow = wait->WaitText() ==
                                "Please, wait, cryptocontext initialization can take up to 30 "
                                "seconds.";
            }
        }
    });
    // Every 50 milliseconds, but a timer fires only while the event loop of its thread runs. That
    // is how the test sees that Open does not block it.
    watcher.start(50);
    ScriptedDialogs dialogs;
    dialogs.Expect<WarningBox>([](WarningBox&) { return int(QDialog::Accepted); });
    boxes.QueueAnswer(handler::IDCANCEL);
    CryptoContextSession session;
    // The checks here do not end the test when they fail, so Thaw below is reached either way.
    EXPECT_FALSE(session.Open(nullptr, profile_, 0, 0, true));
    EXPECT_TRUE(sawWaitWindow) << "the GUI thread ran its timer while the library waited";
    directory_.Thaw();
}

TEST_F(CertificateChooserTest, ADueRefreshIsNotedInTheRootKey) {
    Register();
    // The base fixture has 0 here. The period belongs to the profile and not to the registered
    // settings, so it can be set after Register.
    profile_.CrlUpdatePeriod = {24};
    CryptoContextSession session;
    ASSERT_TRUE(session.Open(nullptr, profile_, 0, 0, true))
        << ::testing::PrintToString(BoxTexts());
    // No handle is returned, so the open key is state shared by the handler functions. It is
    // closed again before the next session is opened.
    ASSERT_EQ(handler::OpenConfigKey(handler::schema::kRootKeyPath), 0u);
    std::vector<std::string> entries;
    handler::ReadRegStringArray(handler::schema::kLastCrlUpdate, entries);
    handler::CloseConfigKey();
    ASSERT_EQ(entries.size(), 1u);
    // Tests only the beginning: the name of the CS profile and an empty part. What follows may
    // differ from run to run.
    EXPECT_EQ(entries[0].rfind("P;;", 0), 0u) << entries[0];
    // Not due again within the period: nothing changes.
    CryptoContextSession again;
    // Opened right after the first session, well within the period of 24, so the entry must stay
    // exactly as it was.
    ASSERT_TRUE(again.Open(nullptr, profile_, 0, 0, true));
    ASSERT_EQ(handler::OpenConfigKey(handler::schema::kRootKeyPath), 0u);
    std::vector<std::string> after;
    handler::ReadRegStringArray(handler::schema::kLastCrlUpdate, after);
    handler::CloseConfigKey();
    EXPECT_EQ(after, entries);
}

TEST_F(CertificateChooserTest, AContextThatCannotOpenIsReported) {
    // No CS profile of that name in the library's registry.
    ScriptedDialogs dialogs;
    // Register is not called in this test, which is what makes Open fail.
    std::string report;
    dialogs.Expect<WarningBox>([&report](WarningBox& box) {
        report = box.Text().toStdString();
        return int(QDialog::Accepted);
    });
    CryptoContextSession session;
    EXPECT_FALSE(session.Open(nullptr, profile_, 0, 0, true));
    // Only the start of the message is fixed; the code after "0x" is left open.
    EXPECT_EQ(report.rfind("Cryptocontext initialization.\nQCERT error 0x", 0), 0u) << report;
    EXPECT_EQ(session.Context(), nullptr);
}

}  // namespace
}  // namespace daskel::configuration::gui
