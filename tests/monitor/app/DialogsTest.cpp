// The settings, "Log path" and About dialogs.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "monitor/app/AboutDialog.h"
#include "monitor/app/ConfigDialog.h"
#include "monitor/app/OpenDialog.h"
#include "tests/monitor/app/MonitorAppSupport.h"

namespace daskel::monitor {
namespace {

using platform::RegistryKey;

class DialogsTest : public testing::MonitorAppTest {
  protected:
    // Reads the period back through a key of its own, not through the dialog. The value starts at
    // 0, which no test here expects, so a failed read shows up as a mismatch.
    static uint32_t StoredTimeout() {
        RegistryKey key;
        uint32_t value = 0;
        EXPECT_EQ(RegistryKey::Open(kMonitorKeyPath, key), 0u);
        ReadRegDword(key, kMonitorTimeoutValue, value, nullptr, 0);
        return value;
    }
};

TEST_F(DialogsTest, SettingsStoreAPeriodButNeverZero) {
    MakeMonitorKey(7);
    ConfigDialog dialog;
    ASSERT_TRUE(dialog.Start());
    EXPECT_EQ(dialog.windowTitle(), "Configurations");
    EXPECT_EQ(dialog.TimeoutText(), "7");

    // Zero, nothing at all, and one second more than the 86400 of a day. Each is refused with 0
    // and a box of its own, hence the three boxes below.
    for (const char* refused : {"0", "", "86401"}) {
        dialog.SetTimeoutText(refused);
        EXPECT_EQ(dialog.ApplyTimeout(), 0) << refused;
    }
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "Please, choose monitor timeout.");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    // The refusals left the stored period as it was.
    EXPECT_EQ(StoredTimeout(), 7u);
    // OK with 0 keeps the dialog open.
    dialog.show();
    dialog.SetTimeoutText("0");
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible());

    dialog.SetTimeoutText("10");
    EXPECT_EQ(dialog.ApplyTimeout(), 1);
    EXPECT_EQ(StoredTimeout(), 10u);
    // Here accept() is called without ApplyTimeout() before it, so the new period in the store
    // shows that OK applies the value itself.
    dialog.SetTimeoutText("12");
    dialog.accept();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(StoredTimeout(), 12u);
}

TEST_F(DialogsTest, ClearingTheRegistryAsksAndKeepsTheMonitorsOwnValues) {
    MakeMonitorKey(7);
    // One profile with stored times and one with empty ranges, its name holding a dot: clearing
    // has to remove the subkeys of both.
    ASSERT_TRUE(WriteProfileRanges(
        "a", {{"10:00:00 05/03/2024", "10:00:01 05/03/2024", "", ""}, {}}, nullptr));
    ASSERT_TRUE(WriteProfileRanges("b.c", {}, nullptr));
    ConfigDialog dialog;
    ASSERT_TRUE(dialog.Start());

    // The fixture's box handler takes one answer from this queue per box, and falls back to the
    // box's default button once the queue is empty.
    answers = {QMessageBox::No};
    dialog.OnClearRegistry();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Clear registry data about last operations for all users?");
    // With No as the default, pressing Enter without reading deletes nothing.
    EXPECT_EQ(boxes[0].defaultButton, QMessageBox::No);
    ProfileRanges ranges;
    EXPECT_EQ(ReadProfileRanges("a", ranges, nullptr), RestoreResult::Restored);

    answers = {QMessageBox::Yes};
    dialog.OnClearRegistry();
    EXPECT_EQ(ReadProfileRanges("a", ranges, nullptr), RestoreResult::NoSubkey);
    EXPECT_EQ(ReadProfileRanges("b.c", ranges, nullptr), RestoreResult::NoSubkey);
    // The period is a value of the monitor key itself, while the ranges lie in subkeys below it.
    // Clearing must remove the subkeys and leave the key.
    EXPECT_EQ(StoredTimeout(), 7u);
    // Again, on a key without subkeys: nothing to say.
    answers = {QMessageBox::Yes};
    dialog.OnClearRegistry();
    // Three questions in all, answered No, Yes and Yes; the last clearing found nothing and added
    // no report.
    EXPECT_EQ(boxes.size(), 3u);
}

TEST_F(DialogsTest, SettingsWithoutTheMonitorKeyCloseWithTheirReport) {
    ConfigDialog dialog;
    // No MakeMonitorKey() here, so the key cannot be opened and Start() gives up before the dialog
    // is shown.
    EXPECT_FALSE(dialog.Start());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(
        "Create (open) register key HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptraymonitor.\n"));
}

TEST_F(DialogsTest, TheLogPathDialogTakesAnAbsoluteExistingFolderOnly) {
    OpenDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Log path");
    dialog.show();
    // An empty path, a folder that does not exist, and a path that exists but is a file.
    for (const QString& refused : {QString(), QString::fromStdString((Logs() / "none").string()),
                                   QString::fromStdString((Dir() / "config" / "x").string())}) {
        // Run on each pass, though it matters for the third, where the path has to exist as a
        // file. The earlier passes merely make the file longer.
        testing::AppendFile(Dir() / "config" / "x", "a file, not a folder");
        dialog.SetPath(refused);
        dialog.accept();
        EXPECT_TRUE(dialog.isVisible());
    }
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].text, "Bad Log path.");

    // An existing folder given relative to the working folder.
    const auto previous = std::filesystem::current_path();
    // From Dir() the name "logs" does lead to an existing folder, so the refusal below can come
    // only from the path being relative. The old working folder is put back before the checks, as
    // it belongs to the whole process.
    std::filesystem::current_path(Dir());
    dialog.SetPath("logs");
    dialog.accept();
    std::filesystem::current_path(previous);
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[3].text,
              "Opening file logs.\nError 0x3 - The system cannot find the path specified.\n"
              "Bad Log path.");

    // The picker: a cancelled pick keeps what was typed.
    dialog.SetPath("typed");
    // An empty path is what a cancelled pick hands over.
    dialog.TakePickedFolder({});
    EXPECT_EQ(dialog.Path(), "typed");

    // The same folder as "logs" above, now given in full, is accepted.
    dialog.SetPath(QString::fromStdString(Logs().string()));
    dialog.accept();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(DialogsTest, TheAboutBoxInBothEditions) {
    EXPECT_EQ(AboutDialog().Version(), "Ostrel AC Daskel: monitor (x64) Version 1.0.0453.0");
    // The temporary dialog above was built in English. The edition is switched before the second
    // one is built, so that its texts are made in Russian; TearDown goes back to English.
    platform::SetEdition(platform::Edition::Russian);
    AboutDialog about;
    EXPECT_EQ(about.windowTitle(), "О программе...");
    EXPECT_EQ(about.Product(), "Клиент Daskel");
    EXPECT_EQ(about.Version(), "АК Ostrel Daskel: монитор (x64) Версия 1.0.0453.0");
}

}  // namespace
}  // namespace daskel::monitor
