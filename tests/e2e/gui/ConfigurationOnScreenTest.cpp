// The configuration program's windows on a real screen of 1024 x 768 with a window manager,
// measured as a person sees them: the frame the window manager drew, the controls inside it,
// the rule list's columns after the window was resized, the caption of a short box, and the
// wait window under Escape and close commands while its work runs.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>

#include "DisplayTest.h"
#include "configuration/core/ConfigLoader.h"
#include "configuration/core/ConfigSaver.h"
#include "configuration/gui/AwaitDlg.h"
#include "configuration/gui/CAddProfile.h"
#include "configuration/gui/CAddRule.h"
#include "configuration/gui/CLumbraDlg.h"
#include "configuration/gui/CryptoContext.h"
#include "configuration/gui/GuiSupport.h"
#include "configuration/gui/ImportRulesDlg.h"
#include "configuration/gui/WarningBox.h"
#include "handler/app/QtMessageBoxSink.h"
#include "handler/config/ConfigSchema.h"
#include "platform/Registry.h"
#include "tests/configuration/support/GuiTestSupport.h"

namespace daskel::e2e {
namespace {

using configuration::ConfigModel;
using configuration::ProfileSettings;
using configuration::RuleSettings;
using configuration::gui::AwaitDlg;
using configuration::gui::CAddRule;
using configuration::gui::CLumbraDlg;
using configuration::gui::CryptoContextSession;
using configuration::gui::WarningBox;
using configuration::testing::Child;
using configuration::testing::ScriptedDialogs;

const char* EditionName(platform::Edition edition) {
    return edition == platform::Edition::Russian ? "ru" : "en";
}

ScreenRect GlobalRect(const QWidget& widget) {
    const QPoint origin = widget.mapToGlobal(QPoint(0, 0));
    return {origin.x(), origin.y(), widget.width(), widget.height()};
}

// Seen whole: nothing of it is cut by its window, and its window's frame is on the screen.
void ExpectSeenWhole(const QWidget& widget, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(widget.isVisible());
    EXPECT_EQ(widget.visibleRegion().boundingRect(), widget.rect()) << "cut by its window";
    EXPECT_TRUE(GlobalRect(widget).Within(TestDisplay().Screen()))
        << GlobalRect(widget).x << "," << GlobalRect(widget).y << " " << widget.width() << "x"
        << widget.height();
}

RuleSettings Rule(const char* operation, const char* description) {
    RuleSettings r;
    r.Operation = operation;
    r.Descryption = description;
    r.PathIn = std::string("/srv/exchange/") + description;
    r.PathOut = "/srv/exchange/out";
    r.PathError = "/srv/exchange/errors";
    r.Masks = {"*.xml"};
    r.ZCSProfile = "Operator";
    r.IsOn = 1;
    r.Recipients = {"CN=Bank Gateway,O=Bank,C=RU"};
    r.ZipFile = 2;
    return r;
}

class OnScreenTest : public configuration::testing::GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        AddCsProfileKey("operator", "Operator");
        ConfigModel m;
        ProfileSettings bank;
        bank.Name = "bank";
        bank.ZCSProfile = {"Operator"};
        configuration::PadCsProfileLists(bank);
        for (int i = 0; i < 30; ++i) {
            bank.Rules.push_back(Rule(i % 2 ? "ENCR" : "DECR", "exchange"));
        }
        m.ProfileNames = {"bank"};
        m.ProfileTable = {bank};
        ASSERT_TRUE(configuration::SaveConfiguration(m, {}, nullptr));
    }
    void TearDown() override {
        platform::SetEdition(platform::Edition::English);
        GuiTest::TearDown();
    }

    // The main window started, shown and framed by the window manager.
    static bool Shown(CLumbraDlg& window) {
        if (!window.OnInitDialog()) {
            return false;
        }
        window.show();
        return WaitUntilFramed(window);
    }

    // The steps on the main window, started and framed, in each edition.
    static void InBothEditions(
        const std::function<void(CLumbraDlg&, ConfigModel&, platform::Edition)>& steps) {
        for (const auto edition : {platform::Edition::English, platform::Edition::Russian}) {
            SCOPED_TRACE(EditionName(edition));
            platform::SetEdition(edition);
            ConfigModel model;
            CLumbraDlg window(model);
            ASSERT_TRUE(Shown(window));
            steps(window, model, edition);
            window.hide();
        }
    }

    // The rectangle the main window keeps in the store for its next start.
    static void StoreWindowRect(int left, int top, int right, int bottom) {
        platform::RegistryKey root;
        ASSERT_EQ(platform::RegistryKey::Open(handler::schema::kRootKeyPath, root), 0u);
        ASSERT_EQ(root.SetDword("Window_left", static_cast<uint32_t>(left)), 0u);
        ASSERT_EQ(root.SetDword("Window_top", static_cast<uint32_t>(top)), 0u);
        ASSERT_EQ(root.SetDword("Window_right", static_cast<uint32_t>(right)), 0u);
        ASSERT_EQ(root.SetDword("Window_bottom", static_cast<uint32_t>(bottom)), 0u);
    }

    // What differs from the rule list's columns as the list lays them out for its width (the
    // number column three scroll-bar widths, the other eight sharing the rest; every column
    // inside the list, Extra too); empty when nothing does.
    static std::string ColumnFault(const QTreeView& list) {
        const QHeaderView* header = list.header();
        const int bar = list.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &list);
        const int width = list.viewport()->width();
        std::ostringstream fault;
        if (header->count() != 9) {
            fault << header->count() << " columns; ";
            return fault.str();
        }
        if (header->sectionSize(0) != 3 * bar) {
            fault << "column 0 is " << header->sectionSize(0) << " wide, not " << 3 * bar << "; ";
        }
        for (int column = 1; column < 9; ++column) {
            if (header->sectionSize(column) != (width - 3 * bar) / 8) {
                fault << "column " << column << " is " << header->sectionSize(column)
                      << " wide, not " << (width - 3 * bar) / 8 << "; ";
            }
        }
        if (header->sectionViewportPosition(8) + header->sectionSize(8) > width) {
            fault << "the Extra column runs past the list; ";
        }
        if (header->offset() != 0) {
            fault << "the header is scrolled by " << header->offset() << "; ";
        }
        return fault.str();
    }
    // The columns, once the list has laid them out for its width: it does so in its own time
    // after a resize.
    static void ExpectColumnsLaidOut(const QTreeView& list) {
        WaitUntil([&] { return ColumnFault(list).empty(); });
        EXPECT_EQ(ColumnFault(list), "") << "in a list " << list.viewport()->width() << " wide";
    }
};

// The main window opens on a 1024 x 768 screen with its frame on the screen and its bottom
// buttons, the filter and the Extra column in sight, in both editions: at its first size, and
// from a rectangle stored on a larger screen or beyond this one's edge.
TEST_F(OnScreenTest, TheMainWindowFitsTheScreen) {
    struct Stored {
        const char* name;
        int left, top, right, bottom;  // zero top and left: nothing stored
    } const placements[] = {
        {"first start", 0, 0, 0, 0},
        {"from a wide screen", 1500, 100, 1500 + 1900, 100 + 1150},
        {"beyond the right edge", 900, 700, 900 + 700, 700 + 400},
    };
    for (const auto edition : {platform::Edition::English, platform::Edition::Russian}) {
        for (const auto& stored : placements) {
            SCOPED_TRACE(std::string(EditionName(edition)) + ", " + stored.name);
            platform::SetEdition(edition);
            StoreWindowRect(stored.left, stored.top, stored.right, stored.bottom);
            ConfigModel model;
            CLumbraDlg window(model);
            ASSERT_TRUE(Shown(window));

            const ScreenRect frame = TestDisplay().FrameOf(window.winId());
            EXPECT_TRUE(frame.Within(TestDisplay().Screen()))
                << "frame " << frame.x << "," << frame.y << " " << frame.width << "x"
                << frame.height;
            ExpectSeenWhole(*Child<QPushButton>(window, "buttonExitWithoutSaving"),
                            "Exit without saving");
            ExpectSeenWhole(*Child<QPushButton>(window, "buttonSaveAndExit"), "Save and exit");
            ExpectSeenWhole(*Child<QLineEdit>(window, "editFilter"), "filter");
            ExpectSeenWhole(*Child<QTreeView>(window, "listRules"), "rule list");
            ExpectColumnsLaidOut(*Child<QTreeView>(window, "listRules"));
            // What Save keeps for the next start is what the screen shows.
            const auto placement = window.Placement();
            EXPECT_LE(placement.right, kScreenWidth);
            EXPECT_LE(placement.bottom, kScreenHeight);
            window.hide();
        }
    }
}

// However the list's width changes (the splitter dragged with the mouse, the window made
// lower, the scroll bar gone with the rows a filter hides), the columns follow it.
TEST_F(OnScreenTest, TheRuleColumnsFollowEveryResize) {
    InBothEditions([&](CLumbraDlg& window, ConfigModel& /*model*/, platform::Edition /*edition*/) {
        auto* list = Child<QTreeView>(window, "listRules");
        ExpectColumnsLaidOut(*list);
        const auto resized = [&](const char* what, const std::function<void()>& change) {
            SCOPED_TRACE(what);
            const int before = list->viewport()->width();
            change();
            ASSERT_TRUE(WaitUntil([&] { return list->viewport()->width() != before; }))
                << "the list kept its width";
            ExpectColumnsLaidOut(*list);
        };
        const auto drag = [&](int by) {
            auto* handle = Child<QSplitter>(window, "splitter")->handle(1);
            const QPoint from = handle->mapToGlobal(handle->rect().center());
            const QPoint to = from + QPoint(by, 0);
            ASSERT_TRUE(TestDisplay().Xdotool(
                {"mousemove", std::to_string(from.x()), std::to_string(from.y()), "mousedown", "1",
                 "mousemove", std::to_string(from.x() + by / 2), std::to_string(from.y()),
                 "mousemove", std::to_string(to.x()), std::to_string(to.y()), "mouseup", "1"}));
        };
        resized("splitter to the right", [&] { drag(150); });
        resized("splitter to the left", [&] { drag(-250); });
        resized("a filter that leaves no rows",
                [&] { Child<QLineEdit>(window, "editFilter")->setText("nothing of the kind"); });
        resized("the filter cleared", [&] { Child<QLineEdit>(window, "editFilter")->clear(); });
    });
}

// A short box is wide enough for the window manager to write its whole caption.
TEST_F(OnScreenTest, ShortBoxesShowTheirWholeCaption) {
    handler::app::QtMessageBoxSink screen;
    const char* const captions[] = {"daskel-configuration", "Ostrel automized client Daskel",
                                    "Автоматизированный клиент Ostrel Daskel"};
    for (const char* caption : captions) {
        SCOPED_TRACE(caption);
        ScreenRect label;
        int title = 0;
        QTimer::singleShot(0, [&] {
            QWidget* box = nullptr;
            ASSERT_TRUE(WaitUntil([&] {
                box = QApplication::activeModalWidget();
                return box != nullptr && box->isVisible();
            }));
            ASSERT_TRUE(WaitUntilFramed(*box));
            label = TestDisplay().TitleLabelOf(box->winId());
            // The window manager writes captions in bold "sans" of 8 points.
            QFont font(QStringLiteral("sans"));
            font.setPointSize(8);
            font.setBold(true);
            title = QFontMetrics(font).horizontalAdvance(QString::fromUtf8(caption));
            static_cast<QDialog*>(box)->done(0);
        });
        screen.Show(nullptr, "Ok.", caption, handler::MB_ICONWARNING);
        EXPECT_GT(label.width, 0) << "no title label found";
        EXPECT_GE(label.width, title) << "the caption is cut";
    }
}

// A library whose context takes until the test lets it go, and whose directory does not
// answer: the wait window shows, then the directory's warning and question follow.
class HeldLibrary : public handler::CryptoLibrary {
  public:
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::atomic<int> initializations{0};

    uint32_t Initialize(const std::string&, uint32_t,
                        handler::LibraryContextHandle& context) override {
        ++initializations;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
        context = this;
        return 0;
    }
    uint32_t Uninitialize(handler::LibraryContextHandle) override { return 0; }
    uint32_t RefreshCrls(handler::LibraryContextHandle, std::string&) override { return 0; }
    uint32_t FindCert(handler::LibraryContextHandle, const FindCertRequest&,
                      FindCertResult&) override {
        return QCERT_E_LDAP_UNREACHABLE;
    }
    uint32_t FreeFindResult(handler::LibraryContextHandle, FindCertResult&) override { return 0; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

// Escape, the close command of the wait window, of the rule editor and of the main window, and
// a click on the editor's certificate button while the library works: the wait window stays,
// the editor and the main window stay, no second context is opened, and the directory's
// warning and question come while the editor that asked for them is still there.
TEST_F(OnScreenTest, TheWaitWindowStaysWhileItsWorkRuns) {
    ConfigModel model;
    CLumbraDlg window(model);
    ASSERT_TRUE(Shown(window));
    ProfileSettings profile = model.ProfileTable[0];
    profile.NotUseLDAP = {0};
    profile.NotLoadCrl = {1};
    CAddRule editor(&window, profile, {}, profile.Rules[1]);
    editor.show();
    ASSERT_TRUE(WaitUntilFramed(editor));

    // Every Escape that reaches a window of the program, every close command that reaches the
    // wait window, and every time the wait window hides.
    std::atomic<int> escapes{0};
    std::atomic<int> waitCloses{0};
    std::atomic<int> waitHidden{0};
    struct Watcher : QObject {
        std::function<bool(QObject*, QEvent*)> filter;
        bool eventFilter(QObject* o, QEvent* e) override { return filter(o, e); }
    } watcher;
    watcher.filter = [&](QObject* o, QEvent* e) {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape &&
            o->isWidgetType()) {
            ++escapes;
        }
        if (e->type() == QEvent::Close && qobject_cast<AwaitDlg*>(o) != nullptr) {
            ++waitCloses;
        }
        if (e->type() == QEvent::Hide && qobject_cast<AwaitDlg*>(o) != nullptr) {
            ++waitHidden;
        }
        return false;
    };
    qApp->installEventFilter(&watcher);

    HeldLibrary library;
    bool editorThereAtWarning = false;
    bool editorThereAtQuestion = false;
    ScriptedDialogs dialogs;
    dialogs.Expect<WarningBox>([&](WarningBox&) {
        editorThereAtWarning = editor.isVisible() && window.isVisible();
        return int(QDialog::Accepted);
    });
    boxes.QueueAnswer(handler::IDOK);

    const auto drive = [&] {
        AwaitDlg* wait = nullptr;
        ASSERT_TRUE(WaitUntil([&] {
            wait = window.findChild<AwaitDlg*>() ? window.findChild<AwaitDlg*>()
                                                 : editor.findChild<AwaitDlg*>();
            return wait != nullptr && wait->windowHandle() && wait->windowHandle()->isExposed();
        }));
        const std::string waitId = std::to_string(wait->winId());
        for (int i = 1; i <= 3 && wait->isVisible(); ++i) {
            ASSERT_TRUE(TestDisplay().Xdotool({"windowactivate", "--sync", waitId}));
            ASSERT_TRUE(TestDisplay().Xdotool({"key", "Escape"}));
            ASSERT_TRUE(WaitUntil([&] { return escapes >= i; })) << "Escape " << i << " never came";
        }
        TestDisplay().RequestClose(wait->winId());
        TestDisplay().RequestClose(editor.winId());
        TestDisplay().RequestClose(window.winId());
        // A person's click on the editor's certificate button. The pointer then moves on, and
        // once the server has moved it, it has made the click too.
        auto* button = Child<QToolButton>(editor, "buttonCertificates");
        const QPoint centre = button->mapToGlobal(button->rect().center());
        ASSERT_TRUE(TestDisplay().Xdotool(
            {"mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1",
             "mousemove", "--sync", std::to_string(centre.x() + 1), std::to_string(centre.y())}));
        // Behind them all, one more close command for the wait window: the window manager
        // passes its commands on in the order they came, so once the program has this one, it
        // has had each close command and the click before it.
        TestDisplay().RequestClose(wait->winId());
        EXPECT_TRUE(WaitUntil([&] { return waitCloses >= 2 || waitHidden > 0; }))
            << "the wait window's close commands never came";
        EXPECT_EQ(escapes, 3);
        EXPECT_EQ(waitHidden, 0) << "the wait window went while the work ran";
        EXPECT_TRUE(wait->isVisible());
        EXPECT_TRUE(editor.isVisible());
        EXPECT_TRUE(window.isVisible());
    };
    QTimer::singleShot(0, [&] {
        drive();
        library.Release();
    });
    CryptoContextSession session(library);
    const bool opened = session.Open(&editor, profile, 0, 0, true);
    editorThereAtQuestion = editor.isVisible() && window.isVisible();
    qApp->removeEventFilter(&watcher);

    EXPECT_TRUE(opened) << ::testing::PrintToString(BoxTexts());
    EXPECT_EQ(library.initializations, 1) << "a second worker was started";
    EXPECT_TRUE(editorThereAtWarning);
    EXPECT_TRUE(editorThereAtQuestion);
    ASSERT_EQ(boxes.Boxes().size(), 1u) << ::testing::PrintToString(BoxTexts());
    EXPECT_NE(boxes.Boxes()[0].text.find("Continue without LDAP?"), std::string::npos);
    editor.hide();
    window.hide();
}

// The pointer drags the window's right edge in, as far as the window goes: it stops at
// eleven "Save and exit" buttons of the form (50 dialog units of its font each) and two scroll
// bars, narrower than the 1024 pixels of the screen, the same in both editions, with its
// bottom buttons, filter and rule columns still in sight.
TEST_F(OnScreenTest, TheRightEdgeDragsInToTheSmallestWindow) {
    InBothEditions([&](CLumbraDlg& window, ConfigModel& /*model*/, platform::Edition /*edition*/) {
        const QSize button = configuration::gui::DialogUnits(window.fontMetrics(), QSize(50, 19));
        const int bar = window.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        const int smallest = 11 * button.width() + 2 * bar;
        ASSERT_EQ(window.minimumWidth(), smallest);
        ASSERT_LT(smallest, kScreenWidth);
        ASSERT_GT(window.width(), smallest);

        // Pressed on the frame's right edge and moved left step by step, each step waited
        // for until the window manager has followed it (or the window is as narrow as it goes).
        ScreenRect frame = TestDisplay().FrameOf(window.winId());
        const int y = frame.y + frame.height / 2;
        int x = frame.Right() - 1;
        ASSERT_TRUE(TestDisplay().Xdotool(
            {"mousemove", "--sync", std::to_string(x), std::to_string(y), "mousedown", "1"}));
        for (int step = 0; step < 20 && window.width() > smallest; ++step) {
            const int before = window.width();
            x -= 40;
            ASSERT_TRUE(TestDisplay().Xdotool(
                {"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
            WaitUntil([&] { return window.width() < before; }, 2000);
        }
        ASSERT_TRUE(TestDisplay().Xdotool({"mouseup", "1"}));
        ASSERT_TRUE(WaitUntil([&] { return window.width() == smallest; }))
            << "the window stopped at " << window.width();
        ASSERT_TRUE(WaitUntilFramed(window));
        EXPECT_LT(TestDisplay().FrameOf(window.winId()).width, kScreenWidth);
        ExpectSeenWhole(*Child<QPushButton>(window, "buttonExitWithoutSaving"),
                        "Exit without saving");
        ExpectSeenWhole(*Child<QPushButton>(window, "buttonSaveAndExit"), "Save and exit");
        ExpectSeenWhole(*Child<QLineEdit>(window, "editFilter"), "filter");
        ExpectColumnsLaidOut(*Child<QTreeView>(window, "listRules"));
    });
}

// The menu texts as shown: without their mnemonic marks.
QString ShownText(const QAction* action) {
    return QString(action->text()).remove(QLatin1Char('&'));
}
// Each action has a mnemonic of its own among its neighbours.
void ExpectOwnMnemonics(const QList<QAction*>& actions, const char* where) {
    SCOPED_TRACE(where);
    QStringList seen;
    for (const QAction* action : actions) {
        if (action->isSeparator()) {
            continue;
        }
        const QString letter = MnemonicOf(action->text());
        EXPECT_FALSE(letter.isEmpty()) << ShownText(action).toStdString() << " has no mnemonic";
        EXPECT_FALSE(seen.contains(letter))
            << ShownText(action).toStdString() << ": " << letter.toStdString() << " twice";
        seen << letter;
    }
}

// The keyboard alone: every menu and menu item has a mnemonic of its own, F10 opens the menu
// bar, Alt and a menu's letter open that menu and an item's letter chooses the item; Tab
// goes through the window in its reading order (the tool buttons left to right, the filter,
// the profiles, the rules, the bottom buttons) and round again.
TEST_F(OnScreenTest, TheKeyboardReachesEveryMenuAndTabReadsTheWindowInOrder) {
    InBothEditions([&](CLumbraDlg& window, ConfigModel& /*model*/, platform::Edition edition) {
        ASSERT_TRUE(
            TestDisplay().Xdotool({"windowactivate", "--sync", std::to_string(window.winId())}));
        // A Russian user types with the Russian layout, its letters on the keys.
        ASSERT_TRUE(TestDisplay().SetKeyboardLayout(
            EditionName(edition) == std::string("ru") ? "ru" : "us"));
        ASSERT_TRUE(WaitUntil([&] { return window.isActiveWindow(); }));

        auto* bar = window.findChild<QMenuBar*>();
        ExpectOwnMnemonics(bar->actions(), "menu bar");
        for (QAction* menu : bar->actions()) {
            ExpectOwnMnemonics(menu->menu()->actions(), ShownText(menu).toStdString().c_str());
        }
        const auto popup = [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); };
        const auto key = [](const std::string& keys) {
            ASSERT_TRUE(TestDisplay().Xdotool({"key", "--clearmodifiers", keys}));
        };
        // F10: the first menu.
        key("F10");
        ASSERT_TRUE(WaitUntil([&] { return popup() != nullptr && popup()->isVisible(); }));
        EXPECT_EQ(popup(), bar->actions()[0]->menu());
        key("Escape");
        key("Escape");
        ASSERT_TRUE(WaitUntil([&] { return popup() == nullptr; }));

        // Alt and the letter of "Profiles", then the letter of "Add profile": the editor.
        QAction* profiles = bar->actions()[1];
        QAction* addProfile = profiles->menu()->actions()[0];
        configuration::testing::ScriptedDialogs dialogs;
        bool added = false;
        dialogs.Expect<configuration::gui::CAddProfile>([&](configuration::gui::CAddProfile&) {
            added = true;
            return int(QDialog::Rejected);
        });
        key("alt+" + KeyOf(MnemonicOf(profiles->text())));
        ASSERT_TRUE(WaitUntil([&] { return popup() == profiles->menu() && popup()->isVisible(); }));
        key(KeyOf(MnemonicOf(addProfile->text())));
        EXPECT_TRUE(WaitUntil([&] { return added; })) << "Add profile was not chosen";
        ASSERT_TRUE(WaitUntil([&] { return popup() == nullptr; }));

        // Tab, from the first tool button round the window.
        const QStringList order = {"buttonSaveIcon",
                                   "buttonLogPath",
                                   "buttonAddRule",
                                   "buttonCopyRule",
                                   "buttonEditRule",
                                   "buttonDeleteRule",
                                   "buttonMakeFirst",
                                   "buttonMoveUp",
                                   "buttonMoveDown",
                                   "buttonMakeLast",
                                   "buttonAddProfile",
                                   "buttonEditProfile",
                                   "buttonDeleteProfile",
                                   "buttonExportRules",
                                   "buttonImportRules",
                                   "editFilter",
                                   "editProfile",
                                   "listProfiles",
                                   "editCsProfiles",
                                   "listRules",
                                   "buttonSave",
                                   "buttonSaveAndExit",
                                   "buttonExitWithoutSaving",
                                   "buttonSaveIcon"};
        Child<QToolButton>(window, "buttonSaveIcon")->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() != nullptr; }));
        QStringList visited = {QApplication::focusWidget()->objectName()};
        for (qsizetype i = 1; i < order.size(); ++i) {
            QWidget* before = QApplication::focusWidget();
            key("Tab");
            ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() != before; }))
                << "Tab left the focus on " << before->objectName().toStdString();
            visited << QApplication::focusWidget()->objectName();
        }
        EXPECT_EQ(visited, order);
    });
    ASSERT_TRUE(TestDisplay().SetKeyboardLayout("us"));
}

// The rule editor's labels are whole words on one line, the buttons before the folder fields
// name their fields, and the import summary wraps its long lines inside its window.
TEST_F(OnScreenTest, LabelsAreWholeAndTheImportSummaryWraps) {
    InBothEditions([&](CLumbraDlg& window, ConfigModel& model, platform::Edition edition) {
        CAddRule editor(&window, model.ProfileTable[0], {}, model.ProfileTable[0].Rules[0]);
        editor.show();
        ASSERT_TRUE(WaitUntilFramed(editor));
        auto* description = Child<QLabel>(editor, "labelDescription");
        EXPECT_EQ(description->text(), edition == platform::Edition::Russian
                                           ? QString::fromUtf8("Описание")
                                           : QStringLiteral("Description"));
        EXPECT_GE(description->width(), description->sizeHint().width()) << "cut";
        ExpectSeenWhole(*description, "Description");
        const std::pair<const char*, const char*> fields[] = {
            {"buttonInput",
             edition == platform::Edition::Russian ? "Входная папка" : "Input folder"},
            {"buttonOutput",
             edition == platform::Edition::Russian ? "Выходная папка" : "Output folder"},
            {"buttonError",
             edition == platform::Edition::Russian ? "Папка ошибок" : "Error folder"},
        };
        for (const auto& [name, text] : fields) {
            auto* button = Child<QToolButton>(editor, name);
            EXPECT_EQ(button->text(), QString::fromUtf8(text));
            EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
            EXPECT_GE(button->width(), button->sizeHint().width()) << name << " cut";
            ExpectSeenWhole(*button, name);
        }
        editor.hide();

        std::string summary =
            "The rules file /srv/exchange/partners/a-long-folder-name/and-a-longer-one/"
            "rules-of-the-night-batch.prx holds 2 rules for the profile bank; the handler will run "
            "them as shown below, every one with the folders and programs it names.\r\n";
        configuration::gui::ImportRulesDlg import(&window, summary, true);
        import.show();
        ASSERT_TRUE(WaitUntilFramed(import));
        auto* text = Child<QPlainTextEdit>(import, "textSummary");
        EXPECT_FALSE(text->horizontalScrollBar()->isVisible())
            << "the summary runs past its window";
        EXPECT_GT(text->document()->firstBlock().layout()->lineCount(), 1) << "one line";
        import.hide();
    });
}

}  // namespace
}  // namespace daskel::e2e
