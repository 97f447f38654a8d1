// Pictures of daskel-configuration's windows for the README, made from the program itself
// without a display: a demo configuration is saved into the store that DASKEL_REGISTRY
// names, the windows open on it as they do for a user, and each is grabbed into a PNG file.
//
//   daskel-configuration-screenshots OUTPUT_FOLDER
#include <stdlib.h>

#include <QApplication>
#include <QPushButton>
#include <QTreeView>
#include <QTreeWidget>
#include <cstdio>
#include <fstream>
#include <string>

#include "configuration/core/ConfigLoader.h"
#include "configuration/core/ConfigSaver.h"
#include "configuration/core/ConfigTexts.h"
#include "configuration/core/GroupFile.h"
#include "configuration/core/KeyReports.h"
#include "configuration/core/RuleList.h"
#include "configuration/gui/CAddRule.h"
#include "configuration/gui/CLumbraDlg.h"
#include "configuration/gui/CPreEncryptDlg.h"
#include "configuration/gui/CryptoContext.h"
#include "configuration/gui/GuiSupport.h"
#include "handler/log/ErrorReport.h"
#include "platform/Registry.h"

namespace {

using namespace daskel;
using namespace daskel::configuration;

RuleSettings Rule(const char* operation, const char* description, const char* in, const char* out) {
    RuleSettings r;
    r.Operation = operation;
    r.Descryption = description;
    r.PathIn = std::string("/srv/exchange/") + in;
    r.PathOut = std::string("/srv/exchange/") + out;
    r.PathError = "/srv/exchange/errors";
    r.Masks = {"*.xml", "*.txt"};
    r.ZCSProfile = "Operator";
    r.IsOn = 1;
    return r;
}

ProfileSettings DemoProfile() {
    ProfileSettings p;
    p.Name = "bank";
    p.ZCSProfile = {"Operator"};
    PadCsProfileLists(p);
    p.NotUseLDAP = {1};
    RuleSettings encrypt = Rule("ENCR", "Payments to the bank", "outgoing", "sent");
    encrypt.Recipients = {"CN=Bank Gateway,O=Bank,C=RU", "CN=Operator,O=Demo,C=RU"};
    encrypt.ZipFile = 1;
    RuleSettings decrypt = Rule("DECR", "Statements from the bank", "incoming", "received");
    decrypt.ZipFile = 1;
    RuleSettings sign = Rule("SIGN", "Sign reports", "reports", "signed");
    RuleSettings check = Rule("CHCK", "Check signed orders", "orders", "checked");
    check.SignerLists = {{"Management", {"CN=Chief,O=Demo,C=RU", "CN=Deputy,O=Demo,C=RU"}}};
    RuleSettings move = Rule("MOVE", "Archive copies", "checked", "archive");
    move.ZCSProfile.clear();
    move.PathOut2 = "/srv/exchange/copies";
    move.Folders = ":|YYYYMMDD|";
    RuleSettings pack = Rule("PACK", "Daily bundle", "archive", "bundles");
    pack.ZCSProfile.clear();
    pack.ArchCount = 100;
    pack.ArchTimeout = 60;
    pack.ArchName = "bundle :|YYYYMMDD|";
    RuleSettings exec = Rule("EXEC", "Notify the accountant", "bundles", "done");
    exec.ZCSProfile.clear();
    exec.ExecName = "/usr/local/bin/notify $F";
    exec.IsOn = 0;
    p.Rules = {encrypt, decrypt, sign, check, move, pack, exec};
    return p;
}

bool WriteDemoStore() {
    platform::RegistryKey cs;
    if (platform::RegistryKey::Create("SOFTWARE\\KORRIND\\zorp\\Profiles\\operator", cs) != 0 ||
        cs.SetString("ProfileName", "Operator") != 0) {
        return false;
    }
    ConfigModel model;
    if (!LoadConfiguration(model, nullptr)) {
        return false;
    }
    model.ProfileNames.insert(model.ProfileNames.begin(), "bank");
    model.ProfileTable.insert(model.ProfileTable.begin(), DemoProfile());
    return SaveConfiguration(model, {}, nullptr);
}

bool Grab(QWidget& widget, const std::string& file) {
    if (!widget.grab().save(QString::fromStdString(file), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return false;
    }
    std::printf("%s\n", file.c_str());
    return true;
}

// Answers the chooser's "From group" with the demo group file.
class GroupFileAnswer : public gui::FileChooser {
  public:
    explicit GroupFileAnswer(QString path) : path_(std::move(path)) {}
    QString SaveFileName(QWidget*, const QString&, const QString&, const QString&) override {
        return {};
    }
    QString OpenFileName(QWidget*, const QString&, const QString&, const QString&) override {
        return path_;
    }
    QString ExistingFolder(QWidget*) override { return {}; }

  private:
    QString path_;
};

// The rule editor on the first demo rule, and the certificate chooser with a group of the
// bank's certificates loaded and two recipients chosen.
bool GrabEditors(const std::string& folder) {
    const ProfileSettings profile = DemoProfile();
    gui::CAddRule editor(nullptr, profile, MaskSuggestions(profile, ExtensionSet{}),
                         profile.Rules[0]);
    editor.show();
    QApplication::processEvents();
    if (!Grab(editor, folder + "/rule-editor.png")) {
        return false;
    }
    const std::string group = folder + "/.demo-group.grx";
    const std::vector<std::string> subjects = {
        "CN=Bank Gateway,O=Bank,C=RU", "CN=Bank Clearing,OU=Settlements,O=Bank,C=RU",
        "CN=Operator,O=Demo,C=RU", "CN=Chief,O=Demo,C=RU", "CN=Deputy,O=Demo,C=RU"};
    if (!WriteGroupFile(group, subjects, nullptr)) {
        return false;
    }
    GroupFileAnswer answer(QString::fromStdString(group));
    gui::SetFileChooser(&answer);
    gui::CryptoContextSession session;  // a group file needs no library context
    gui::CPreEncryptDlg chooser(nullptr, session, profile.Rules[0].Recipients, gui::ChooserMode{});
    chooser.findChild<QPushButton*>(QStringLiteral("buttonFromGroup"))->click();
    gui::SetFileChooser(nullptr);
    std::remove(group.c_str());
    auto* found = chooser.findChild<QTreeWidget*>(QStringLiteral("listFound"));
    found->topLevelItem(1)->setCheckState(0, Qt::Checked);
    chooser.resize(820, 560);
    chooser.show();
    QApplication::processEvents();
    return Grab(chooser, folder + "/certificate-chooser.png");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: daskel-configuration-screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // A screen of 1024 x 768, on which the main window opens as it does on a small monitor.
    const std::string screen = folder + "/.screen.json";
    {
        std::ofstream out(screen);
        out << R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1024, )"
               R"("height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    }
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screen).c_str(), 1);
    QApplication application(argc, argv);
    std::remove(screen.c_str());
    daskel::handler::SetReportingProgram(daskel::configuration::ConfigurationReporting());
    if (!WriteDemoStore()) {
        std::fprintf(stderr, "cannot write the demo configuration\n");
        return 1;
    }

    daskel::configuration::ConfigModel model;
    daskel::configuration::gui::CLumbraDlg window(model);
    if (!window.OnInitDialog()) {
        return 1;
    }
    window.show();
    auto* rules = window.findChild<QTreeView*>(QStringLiteral("listRules"));
    rules->selectionModel()->select(rules->model()->index(0, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QApplication::processEvents();
    const bool ok = Grab(window, folder + "/main-window.png") &&
                    Grab(*rules, folder + "/rule-list.png") && GrabEditors(folder);
    return ok ? 0 : 1;
}
