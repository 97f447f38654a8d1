// The monitor's window on a real X server with a window manager (DisplayTest.h), driven by the
// pointer and the keyboard as a person drives it: the detail window of a record of 20 MB, the
// questions of the Russian edition with their buttons as the questions name them, and the menu
// from the keyboard in both editions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <chrono>
#include <cstdio>
#include <ostream>

#include "DisplayTest.h"
#include "monitor/app/ConfigDialog.h"
#include "monitor/app/ReadOperationDialog.h"
#include "monitor/core/RecordDetails.h"
#include "platform/qt/EditionTranslations.h"
#include "tests/monitor/app/MonitorAppSupport.h"
#include "tests/qt/QueuedCalls.h"

// QString in failure messages as its text.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace daskel::monitor {
namespace {

using testing::AppendFile;
using testing::CountingAlerts;
using testing::kWaitMs;

QPoint CenterOnScreen(const QWidget* widget, const QRect& rect) {
    return widget->mapToGlobal(rect.center());
}

// A click (count clicks in a row) of the pointer where the widget's rectangle is on the
// screen, through the X test extension as a mouse's.
void Click(const QWidget* widget, const QRect& rect, int count = 1) {
    const QPoint at = CenterOnScreen(widget, rect);
    ASSERT_TRUE(e2e::TestDisplay().Xdotool({"mousemove", "--sync", std::to_string(at.x()),
                                            std::to_string(at.y()), "click", "--repeat",
                                            std::to_string(count), "--delay", "60", "1"}));
}
void Click(const QWidget* widget) {
    Click(widget, widget->rect());
}

bool Exposed(const QWidget* widget) {
    return widget != nullptr && widget->isVisible() && widget->windowHandle() != nullptr &&
           widget->windowHandle()->isExposed();
}

// The texts of a box's buttons as they read on screen (without their mnemonic marks).
QStringList ButtonTexts(const QMessageBox* box) {
    QStringList texts;
    for (QAbstractButton* button : box->buttons()) {
        texts.push_back(button->text().remove(QLatin1Char('&')));
    }
    texts.sort();
    return texts;
}

// Answers the next box whose text begins with `text` by clicking its button that reads
// `answer` (another when none does), once it is on screen; keeps what its buttons read. A box shown
// modally holds the test's own code, so the answer is given from a timer of the box's event loop.
class BoxAnswer : public QObject {
  public:
    BoxAnswer(QString text, QString answer) : text_(std::move(text)), answer_(std::move(answer)) {
        connect(&timer_, &QTimer::timeout, this, &BoxAnswer::Look);
        timer_.start(50);
    }
    bool Answered() const { return answered_; }
    // Answered, and the box gone: the code that showed it has its answer and went on.
    bool Closed() const { return answered_ && box_.isNull(); }
    QStringList buttons;

  private:
    void Look() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !Exposed(box) || !box->text().startsWith(text_)) {
                continue;
            }
            timer_.stop();
            box_ = box;
            buttons = ButtonTexts(box);
            QAbstractButton* chosen = box->buttons().back();  // none reads so: any, to go on
            for (QAbstractButton* button : box->buttons()) {
                if (button->text().remove(QLatin1Char('&')) == answer_) {
                    chosen = button;
                }
            }
            Click(chosen);
            answered_ = true;
            return;
        }
    }

    QString text_;
    QString answer_;
    QTimer timer_;
    QPointer<QMessageBox> box_;
    bool answered_ = false;
};

class MonitorDisplayTest : public testing::MonitorAppTest {
  protected:
    void SetUp() override {
        MonitorAppTest::SetUp();
        // Real boxes, answered with the pointer; Qt's texts in the edition, as the program
        // has them from its start.
        SetBoxHandler({});
        platform::InstallEditionTranslations();
    }
    void TearDown() override {
        platform::SetEdition(platform::Edition::English);
        MonitorAppTest::TearDown();
    }

    static void ShowTab(MonitorWindow* window, int tab) {
        QTabBar* bar = window->Tabs()->tabBar();
        Click(bar, bar->tabRect(tab));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return window->Tabs()->currentIndex() == tab; }, kWaitMs));
    }
};

std::string Stamp(int second) {
    char text[32];
    std::snprintf(text, sizeof text, "09:00:%02d 05/03/2024 | ", second);
    return text;
}

TEST_F(MonitorDisplayTest, TheDetailWindowOfA20MegabyteRecordShowsItsFirstMebibyteAtOnce) {
    clock.Set(handler::testing::LocalMoment(2024, 3, 5, 10, 0, 0));
    // A failure whose message is one word of 20 MB (data written whole), between two others.
    const std::string word(20 << 20, 'w');
    AppendFile(Logs() / "2024.03.05 p.txt", Stamp(0) + "Profile: p | Success | Rule 1. a\r\n" +
                                                Stamp(1) + "Profile: p | Error | Rule 1. " + word +
                                                "\r\n" + Stamp(2) +
                                                "Profile: p | Success | Rule 1. c\r\n");
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    RecordsDialog* page = window->OperationsPage(0);
    ASSERT_TRUE(WaitForRows(page, 3));
    ShowTab(window, 1);

    QTreeView* list = page->List();
    Click(list->viewport(), list->visualRect(page->Model().index(1, 3)), 2);
    const auto clicked = std::chrono::steady_clock::now();
    ReadOperationDialog* details = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Exposed(details = window->findChild<ReadOperationDialog*>()); }, kWaitMs));
    RecordProperty(
        "seconds_to_open",
        std::to_string(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count()));
    EXPECT_EQ(details->CurrentRow(), 2);
    const QByteArray shown = details->RecordText().toUtf8();
    EXPECT_LE(static_cast<size_t>(shown.size()), kDetailTextBytes + kDetailTextBytes / 1000);
    EXPECT_TRUE(shown.startsWith("Rule 1. www"));
    EXPECT_EQ(shown.count('w'), static_cast<int>(kDetailTextBytes - 8));
    // Said under the text, on screen.
    EXPECT_EQ(details->CutNotice(),
              "The record is cut: its first 1 MiB of 20,971,528 bytes is shown.");
    auto* notice = details->findChild<QLabel*>("labelCut");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(details->rect().contains(notice->geometry()));

    // The arrows step to a short record: all of it, nothing said.
    Click(details->findChild<QToolButton*>("buttonDown"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return details->CurrentRow() == 3; }, kWaitMs));
    EXPECT_EQ(details->RecordText(), "Rule 1. c");
    EXPECT_TRUE(details->CutNotice().isEmpty());
    EXPECT_FALSE(notice->isVisible());

    Click(details->findChild<QPushButton*>("buttonExit"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->findChild<ReadOperationDialog*>() == nullptr; }, kWaitMs));
    ASSERT_TRUE(Exit(window));
}

TEST_F(MonitorDisplayTest, TheRussianQuestionsHaveTheButtonsTheyName) {
    platform::SetEdition(platform::Edition::Russian);
    CopyFixture();
    {
        platform::RegistryKey key;
        ASSERT_EQ(platform::RegistryKey::Create(std::string(kMonitorKeyPath) + "\\v1.2", key), 0u);
    }
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(WaitForRows(window->ErrorsPage(3), 3));

    // File, Settings, Clear: "Clear registry data ...?" answered Yes.
    QMenuBar* bar = window->menuBar();
    QMenu* file = window->findChild<QMenu*>("menuFile");
    Click(bar, bar->actionGeometry(file->menuAction()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Exposed(file); }, kWaitMs));
    QAction* settings = window->findChild<QAction*>("actionConfigurations");
    EXPECT_EQ(settings->text().remove(QLatin1Char('&')), "Настройки");
    Click(file, file->actionGeometry(settings));
    ConfigDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Exposed(dialog = window->findChild<ConfigDialog*>()); }, kWaitMs));
    BoxAnswer clear(QString::fromUtf8("Вы уверены, что хотите сбросить"), "Да");
    Click(dialog->findChild<QPushButton*>("buttonClear"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return clear.Answered(); }, kWaitMs));
    EXPECT_EQ(clear.buttons, (QStringList{"Да", "Нет"}));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            platform::RegistryKey key;
            return platform::RegistryKey::Open(std::string(kMonitorKeyPath) + "\\v1.2", key) != 0;
        },
        kWaitMs));
    Click(dialog->findChild<QPushButton*>("buttonExit"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->findChild<ConfigDialog*>() == nullptr || !dialog->isVisible(); },
        kWaitMs));

    // The worker held by one of its boxes: Exit asks "... Нажмите 'Да' ... 'Нет' ...";
    // Cancel keeps the window.
    std::filesystem::remove(Logs() / "2026.12.16 v1.2 - errors.txt");
    window->Shared().RequestScan();
    QMessageBox* workerBox = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && Exposed(box)) {
                    workerBox = box;
                }
            }
            return workerBox != nullptr;
        },
        kWaitMs));
    EXPECT_EQ(ButtonTexts(workerBox), (QStringList{"OK"}));
    BoxAnswer exit(QString::fromUtf8("АК Ostrel Daskel: монитор в данный"), "Отмена");
    Click(window->findChild<QPushButton*>("buttonExit"));
    // Gone once the window has its answer; what the answer did at once is done then, and what
    // it queued once a call queued behind it has run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return exit.Closed(); }, kWaitMs));
    ASSERT_TRUE(daskel::testing::WaitForQueuedBefore(window));
    EXPECT_EQ(exit.buttons, (QStringList{"Да", "Нет", "Отмена"}));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->Shared().StopRequested.load());

    // The worker's box closed, the worker goes on; Exit then closes at once.
    Click(workerBox->buttons().front());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Shared().WorkerIdle.load(); }, kWaitMs));
    ASSERT_TRUE(Exit(window));
}

// F10 opens the menu; Alt and the menu's letter open it too, and an item's letter chooses it:
// each item with a letter of its own, in both editions (the Russian one typed in the Russian
// layout).
TEST_F(MonitorDisplayTest, TheMenuOpensFromTheKeyboard) {
    CopyFixture();
    for (const auto edition : {platform::Edition::English, platform::Edition::Russian}) {
        const bool russian = edition == platform::Edition::Russian;
        SCOPED_TRACE(russian ? "ru" : "en");
        platform::SetEdition(edition);
        ASSERT_TRUE(e2e::TestDisplay().SetKeyboardLayout(russian ? "ru" : "us"));
        CountingAlerts alerts;
        MonitorWindow* window = OpenWindow(alerts);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(e2e::TestDisplay().Xdotool(
            {"windowactivate", "--sync", std::to_string(window->winId())}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->isActiveWindow(); }, kWaitMs));
        const auto key = [](const std::string& keys) {
            ASSERT_TRUE(e2e::TestDisplay().Xdotool({"key", "--clearmodifiers", keys}));
        };

        QMenu* file = window->findChild<QMenu*>("menuFile");
        QStringList letters;
        for (const QAction* item : file->actions()) {
            if (!item->isSeparator()) {
                letters << e2e::MnemonicOf(item->text());
            }
        }
        EXPECT_EQ(letters.size(), 3);
        EXPECT_FALSE(letters.contains(QString())) << letters.join(',').toStdString();
        EXPECT_EQ(letters.removeDuplicates(), 0) << letters.join(',').toStdString();

        key("F10");
        ASSERT_TRUE(QTest::qWaitFor([&] { return Exposed(file); }, kWaitMs));
        key("Escape");
        key("Escape");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !file->isVisible(); }, kWaitMs));

        key("alt+" + e2e::KeyOf(e2e::MnemonicOf(file->title())));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Exposed(file); }, kWaitMs));
        QAction* settings = window->findChild<QAction*>("actionConfigurations");
        key(e2e::KeyOf(e2e::MnemonicOf(settings->text())));
        ConfigDialog* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return Exposed(dialog = window->findChild<ConfigDialog*>()); }, kWaitMs));
        key("Escape");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window->findChild<ConfigDialog*>() == nullptr || !dialog->isVisible(); },
            kWaitMs));
        ASSERT_TRUE(Exit(window));
    }
    ASSERT_TRUE(e2e::TestDisplay().SetKeyboardLayout("us"));
}

}  // namespace
}  // namespace daskel::monitor
