/*
 * Checks the two logs of a profile, operations and errors: which dated file a record goes to, what
 * its bytes are, and what happens when it cannot be written. Log passes names_ to WriteLog, which
 * updates it, so each call continues from the files the previous one chose. A file gives way to
 * another when its date is not today's or its size is over the limit. The clock is the fixture's,
 * and cases set file sizes directly instead of writing records until a file is full.
 * KeepLogFilesOpen changes how long files stay open, not what is written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "handler/log/EventSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "tests/handler/support/TestSinks.h"
#include "tests/platform/FileSizeLimit.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;

// Works in a real folder of its own. The size limit is process-wide, so it is set for each case
// and put back afterwards.
class LogFileTest : public testing::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        folder_ = Dir() / "logs";
        fs::create_directories(folder_);
        // The limit counts thousands of bytes, so this is 400,000 bytes. It is also the floor: a
        // smaller value such as 100 is raised to it.
        SetLogSizeLimit(400);
        crypto.texts[0xE171800A] = "File skipped.\r\n";
    }
    void TearDown() override {
        SetLogSizeLimit(kDefaultLogFileSize);
        HandlerTest::TearDown();
    }
    // Binary mode keeps the "\r\n" of the records intact. A file that cannot be opened reads as an
    // empty string, the same as an empty one.
    std::string Read(const std::string& name) const {
        std::ifstream in(folder_ / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Creates the file, or empties an existing one, and then stretches it with zero bytes; the
    // cases that use it depend on its name and size, not on its content.
    void Make(const std::string& name, uintmax_t size) const {
        std::ofstream(folder_ / name).close();
        fs::resize_file(folder_ / name, size);
    }
    // Takes the arguments before the description and detail, unlike WriteLog, since most cases
    // need arguments alone.
    uint32_t Log(uint32_t code, std::string_view format, const LogArgs& args = {},
                 std::string_view description = {}, std::string_view detail = {},
                 std::string_view trailer = {}) {
        return WriteLog(folder_, names_, profile_, code, format, description, detail, args,
                        trailer);
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(folder_)) {
            files.push_back(e.path().filename().string());
        }
        // Directory order is unspecified. Sorted, "p - errors.txt" comes before "p.txt", as a
        // space sorts before a period.
        std::sort(files.begin(), files.end());
        return files;
    }

    fs::path folder_;
    // Empty at first, which makes the first record choose its files from what the folder holds.
    LogFileNames names_;
    std::string profile_ = "p";
};

TEST_F(LogFileTest, WritesTheFourRecordFormsByteForByte) {
    ASSERT_EQ(Log(0, "Rule 1. Copy file %s (size: %s)", {"/in/a.txt", "3"}), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.05 p.txt");
    // The errors log already has its name, but a plain success does not create the file.
    EXPECT_EQ(names_.ErrorLogFileName, "2024.03.05 p - errors.txt");
    EXPECT_EQ(Files(), (std::vector<std::string>{"2024.03.05 p.txt"}));

    // A failure writes to both logs. The operations log gets the message alone; the errors log
    // gets the code, its text, the detail and, after the line end, the trailer. The empty
    // description makes the text come from the crypto library, trimmed.
    ASSERT_EQ(Log(0xE171800A, "Rule 1. Copy file %s", {"/in/a.xtp"}, "", "Rule 1. ",
                  "QCERT stek, error number 1\r\nError: e\r\nFile: f\r\nData: d\r\n"),
              0u);
    ASSERT_EQ(Log(0, Msg(MessageId::Initialization)), 0u);
    // The message decides where a record goes: moves into the error folder are written to the
    // errors log alone, even when they succeed. The detail is joined with ". ", hence the ". ." in
    // the expected text.
    ASSERT_EQ(Log(0, Msg(MessageId::MovingFileIntoErrorFolder), {"/in/b", "4", "/err/b", "4"}, "",
                  ". Renaming file '/err/b' (size: 4) into '/err/b~1' (size: 4)"),
              0u);
    // Two messages joined into one format take their arguments in sequence, four and then one.
    // Starting with the move message is enough for the record to stay out of the operations log.
    ASSERT_EQ(
        Log(5,
            Msg(MessageId::MovingFileIntoErrorFolder) + Msg(MessageId::FileRemainsInInputDirectory),
            {"/in/c", "1", "/err/c", "0", "/in/c.xtp"}, "Access is denied", "Rule 2. "),
        0u);
    ASSERT_EQ(Log(0, Msg(MessageId::MovingFileIntoErrorFolder), {"/in/d", "1", "/err/d", "1"}), 0u);

    // Records give day, month and year, while file names start with the year so that they sort by
    // date.
    const std::string t = "09:05:07 05/03/2024 | ";
    EXPECT_EQ(Read("2024.03.05 p.txt"),
              t + "Profile: p | Success | Rule 1. Copy file /in/a.txt (size: 3)\r\n" + t +
                  "Profile: p | Error | Rule 1. Copy file /in/a.xtp\r\n" + t +
                  "Profile: p | Success | Ostrel AC Daskel Initialization\r\n");
    EXPECT_EQ(Read("2024.03.05 p - errors.txt"),
              t + "QCERT error 0xE171800A - File skipped. Rule 1. \r\n" +
                  "QCERT stek, error number 1\r\nError: e\r\nFile: f\r\nData: d\r\n" + t +
                  "Ostrel AC Daskel Initialization\r\n" + t +
                  "Moving file '/in/b' (size: 4) into error folder '/err/b' (size: 4). . Renaming "
                  "file '/err/b' (size: 4) into '/err/b~1' (size: 4)\r\n" +
                  t +
                  "Moving file '/in/c' (size: 1) into error folder '/err/c' (size: 0). File "
                  "remains in Input directory with name '/in/c.xtp'. Error 0x5 - Access is "
                  "denied. Rule 2. . \r\n" +
                  t + "Moving file '/in/d' (size: 1) into error folder '/err/d' (size: 1)\r\n");
}

TEST_F(LogFileTest, WritesTheRussianEditionsWords) {
    platform::SetEdition(platform::Edition::Russian);
    crypto.texts[0xE171800A] = "Файл пропущен.";
    ASSERT_EQ(Log(0xE171800A, "Правило 1. Файл %s", {"/in/а.xtp"}, "", "Правило 1. "), 0u);
    ASSERT_EQ(Log(0, Msg(MessageId::Uninitialization)), 0u);
    // Written out instead of taken from Msg: the Russian wording too must be recognised as a move,
    // and so be missing from the operations log.
    ASSERT_EQ(Log(0, "Перемещение файла '%s' (размер: %s) в каталог ошибок '%s' (размер: %s)",
                  {"/in/б", "1", "/err/б", "1"}),
              0u);
    const std::string t = "09:05:07 05/03/2024 | ";
    EXPECT_EQ(Read("2024.03.05 p.txt"), t + "Профиль: p | Ошибка | Правило 1. Файл /in/а.xtp\r\n" +
                                            t +
                                            "Профиль: p | Успех | Остановка АК Ostrel Daskel\r\n");
    EXPECT_EQ(Read("2024.03.05 p - errors.txt"),
              t + "Ошибка QCERT 0xE171800A - Файл пропущен. Правило 1. \r\n" + t +
                  "Остановка АК Ostrel Daskel\r\n" + t +
                  "Перемещение файла '/in/б' (размер: 1) в каталог ошибок '/err/б' (размер: 1)"
                  "\r\n");
}

TEST_F(LogFileTest, TakesMessagesAndNamesLiterally) {
    // Without arguments the placeholders stay in the text as they are.
    ASSERT_EQ(Log(0, "Rule 1. Delete file 50%s %d.txt"), 0u);
    // The %s inside the first argument must not take the second one, which belongs between the
    // brackets.
    ASSERT_EQ(Log(0, "Rule 1. Delete file %s (%s)", {"100%s %d.txt", "%s"}), 0u);
    ASSERT_EQ(Log(0, "Rule 1. Delete file %s", {"evil\r\n09:00:00 05/03/2024 | forged"}), 0u);
    const std::string log = Read("2024.03.05 p.txt");
    const std::string t = "09:05:07 05/03/2024 | Profile: p | Success | ";
    EXPECT_EQ(log, t + "Rule 1. Delete file 50%s %d.txt\r\n" + t +
                       "Rule 1. Delete file 100%s %d.txt (%s)\r\n" + t + "Rule 1. Delete file " +
                       platform::EscapeControls("evil\r\n09:00:00 05/03/2024 | forged") + "\r\n");
    // Three records, three line ends: the one in the argument did not start a fourth line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

TEST_F(LogFileTest, AStartRecordCreatesTheErrorsLog) {
    ASSERT_EQ(Log(0, Msg(MessageId::Initialization)), 0u);
    EXPECT_EQ(Files(), (std::vector<std::string>{"2024.03.05 p - errors.txt", "2024.03.05 p.txt"}));
}

TEST_F(LogFileTest, ContinuesTheNewestFileOfTodayAndRotatesWhenItIsFull) {
    // The date is compared before the number: yesterday's 07 loses to today's 02, and 02 wins over
    // today's plain name.
    Make("2024.03.05 p.txt", 10);
    Make("2024.03.05.02 p.txt", 10);
    Make("2024.03.04.07 p.txt", 10);
    ASSERT_EQ(Log(0, "one"), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.05.02 p.txt");

    // One byte over the limit is enough. The next file takes the number after the current one, 03.
    fs::resize_file(folder_ / "2024.03.05.02 p.txt", LogSizeLimitBytes() + 1);
    ASSERT_EQ(Log(0, "two"), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.05.03 p.txt");
    EXPECT_EQ(Read("2024.03.05.03 p.txt"), "09:05:07 05/03/2024 | Profile: p | Success | two\r\n");
}

TEST_F(LogFileTest, AFileOfExactlyTheLimitIsStillWritten) {
    ASSERT_EQ(Log(0, "first"), 0u);
    // The size is checked before a record is added, so a file at exactly 400,000 bytes takes one
    // more and ends up over the limit. The record after that moves on, and the plain name is
    // followed by 01.
    fs::resize_file(folder_ / "2024.03.05 p.txt", LogSizeLimitBytes());
    ASSERT_EQ(Log(0, "at the limit"), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.05 p.txt");
    ASSERT_EQ(Log(0, "over it"), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.05.01 p.txt");
}

TEST_F(LogFileTest, RotationSkipsFullFilesAndGoesPastNinetyNine) {
    Make("2024.03.05.98 p.txt", LogSizeLimitBytes() + 1);
    Make("2024.03.05.99 p.txt", LogSizeLimitBytes() + 1);
    // Starts from a full current file whose successor is full too, so the choice has to step
    // twice, from 98 to 100.
    names_.LogFileName = "2024.03.05.98 p.txt";
    ASSERT_EQ(Log(0, "x"), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.05.100 p.txt");

    // With no current name, the newest file is found from the folder. Numbers must be compared as
    // numbers here: as text, "100" would sort before "99".
    LogFileNames fresh;
    ASSERT_EQ(WriteLog(folder_, fresh, profile_, 0, "y"), 0u);
    EXPECT_EQ(fresh.LogFileName, "2024.03.05.100 p.txt");
}

TEST_F(LogFileTest, YesterdaysFileWithRoomGivesWayToTodaysPlainName) {
    // The file has plenty of room, but its date alone rules it out, and it must keep its 10 bytes.
    Make("2024.03.04 p.txt", 10);
    ASSERT_EQ(Log(0, "x"), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.05 p.txt");
    EXPECT_EQ(fs::file_size(folder_ / "2024.03.04 p.txt"), 10u);
}

// A file dated after today (an empty one from a clock once set forward, a copied file) is
// never written: today's file is created beside it, and the future file stays as it was.
TEST_F(LogFileTest, FilesDatedAfterTodayAreNeverChosen) {
    Make("2024.03.09 p.txt", 0);
    Make("2025.01.01.04 p - errors.txt", 0);
    Make("2024.03.05.02 p.txt", 10);
    // A failure uses both logs. The operations log continues today's 02, while the errors log has
    // no file of today and starts with the plain name.
    ASSERT_EQ(Log(13, "failed", {}, "Bad"), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.05.02 p.txt");
    EXPECT_EQ(names_.ErrorLogFileName, "2024.03.05 p - errors.txt");
    EXPECT_EQ(fs::file_size(folder_ / "2024.03.09 p.txt"), 0u);
    EXPECT_EQ(fs::file_size(folder_ / "2025.01.01.04 p - errors.txt"), 0u);

    // A current name that the clock has left behind, backwards too, is chosen afresh.
    clock.Set(testing::LocalMoment(2024, 3, 4, 12, 0, 0));
    // The current name, of 5 March, is now the future one, and no file of 4 March exists, so a
    // plain name is made for that day.
    ASSERT_EQ(Log(0, "clock set back"), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.04 p.txt");
    EXPECT_EQ(Read("2024.03.04 p.txt"),
              "12:00:00 04/03/2024 | Profile: p | Success | clock set back\r\n");
}

TEST_F(LogFileTest, TheFirstRecordAfterMidnightStartsTodaysFiles) {
    clock.Set(testing::LocalMoment(2024, 3, 5, 23, 59, 59));
    // Leaves both names set to the files of 5 March, which the next record must drop although they
    // are far from full.
    ASSERT_EQ(Log(5, "late", {}, "Denied"), 0u);
    clock.Set(testing::LocalMoment(2024, 3, 6, 0, 0, 1));
    ASSERT_EQ(Log(0, "early"), 0u);
    EXPECT_EQ(names_.LogFileName, "2024.03.06 p.txt");
    EXPECT_EQ(names_.ErrorLogFileName, "2024.03.06 p - errors.txt");
    EXPECT_EQ(Read("2024.03.06 p.txt"), "00:00:01 06/03/2024 | Profile: p | Success | early\r\n");
    EXPECT_EQ(Read("2024.03.06 p - errors.txt"), "");
    EXPECT_EQ(Read("2024.03.05 p.txt"), "23:59:59 05/03/2024 | Profile: p | Error | late\r\n");
}

TEST_F(LogFileTest, ChoosesOnlyFilesOfItsOwnProfile) {
    // Names that contain the wanted one without being it: "a b" ends in "b", "p - errors" ends in
    // "errors", and the last carries an extra suffix. Today's date and high numbers would make
    // them win if they matched.
    Make("2024.03.05.07 a b.txt", 10);
    Make("2024.03.05.03 p - errors.txt", 10);
    Make("2024.03.05.09 b.txt.bak", 10);
    std::string chosen;
    ASSERT_EQ(SelectLogFileName(folder_, "b", chosen), 0u);
    EXPECT_EQ(chosen, "2024.03.05 b.txt");
    ASSERT_EQ(SelectLogFileName(folder_, "errors", chosen), 0u);
    EXPECT_EQ(chosen, "2024.03.05 errors.txt");
    // An errors log is chosen by the same rule, with " - errors" as part of the profile's name.
    ASSERT_EQ(SelectLogFileName(folder_, "p - errors", chosen), 0u);
    EXPECT_EQ(chosen, "2024.03.05.03 p - errors.txt");
    // Choosing a name creates no file.
    EXPECT_FALSE(fs::exists(folder_ / "2024.03.05 b.txt"));
}

TEST_F(LogFileTest, ParsesNamesExactly) {
    EXPECT_EQ(ParseLogFileName("2024.03.05.12 p.txt", "p"), (LogFileDate{2024, 3, 5, 12}));
    // A name without a number counts as number 0, which places it before 01.
    EXPECT_EQ(ParseLogFileName("2024.03.05 p.txt", "p"), (LogFileDate{2024, 3, 5, 0}));
    // Near misses, in turn: a one-digit month, a period without a number, a letter after the day,
    // the extension in capitals, another profile, no date, and dashes for periods.
    for (const char* bad : {"2024.3.05 p.txt", "2024.03.05. p.txt", "2024.03.05x p.txt",
                            "2024.03.05 p.TXT", "2024.03.05 q.txt", " p.txt", "2024-03-05 p.txt"}) {
        EXPECT_FALSE(ParseLogFileName(bad, "p")) << bad;
    }
    EXPECT_FALSE(ParseLogFileDate("nodate.txt"));
    EXPECT_FALSE(ParseLogFileDate(" 2024.03.05 p.txt"));
    EXPECT_FALSE(ParseLogFileDate("2024.03 p.txt"));
    // The number is padded to two digits, so 1 is written as 01.
    EXPECT_EQ(MakeLogFileName({2024, 3, 5, 1}, "p - errors"), "2024.03.05.01 p - errors.txt");
}

TEST_F(LogFileTest, TheSizeLimitIsComputedIn64Bits) {
    // 3,000,000 times 1,000 is 3,000,000,000, more than a signed 32-bit integer holds
    // (2,147,483,647).
    SetLogSizeLimit(3000000);
    EXPECT_EQ(LogSizeLimitBytes(), 3000000000ull);
    SetLogSizeLimit(100);
    EXPECT_EQ(LogSizeLimit(), 400u);
}

TEST_F(LogFileTest, AnErrorFolderRecordRecreatesARemovedErrorsLog) {
    ASSERT_EQ(Log(0, Msg(MessageId::Initialization)), 0u);
    // names_ still points at the removed file. The next record must create it again under the same
    // name, so it holds that record alone.
    fs::remove(folder_ / "2024.03.05 p - errors.txt");
    ASSERT_EQ(Log(0, Msg(MessageId::MovingFileIntoErrorFolder), {"/in/a", "1", "/err/a", "1"}), 0u);
    EXPECT_EQ(Read("2024.03.05 p - errors.txt"),
              "09:05:07 05/03/2024 | Moving file '/in/a' (size: 1) into error folder '/err/a' "
              "(size: 1)\r\n");
}

TEST_F(LogFileTest, AnUnwritableFolderEndsTheCallWithTwoReports) {
    // An ordinary file takes the folder's place, so no log can be created under that path. The
    // removal works because the folder is still empty.
    fs::remove(folder_);
    std::ofstream(folder_) << "a file";
    EXPECT_EQ(Log(0, "Rule 1. x"), 3u);
    const auto shown = boxes.Boxes();
    ASSERT_EQ(shown.size(), 2u);
    const std::string head = "Write to log path " + folder_.string() + ".\r\nError 0x3 - ";
    EXPECT_EQ(shown[0].text.rfind(head, 0), 0u) << shown[0].text;
    EXPECT_EQ(shown[1].text.rfind(head, 0), 0u);
    // The second box quotes the record that could not be written, so its content is not lost.
    EXPECT_NE(shown[1].text.find("| Profile: p | Success | Rule 1. x\r\n"), std::string::npos);
    // The case never opens the event source: the failing call opens it for its own report and
    // closes it again.
    ASSERT_EQ(events.Records().size(), 1u);
    EXPECT_NE(events.Records()[0].text.find("Rule 1. x"), std::string::npos);
    EXPECT_FALSE(IsEventSourceOpen());
    // No name is kept after the failure, so a later call would choose afresh.
    EXPECT_TRUE(names_.LogFileName.empty());
}

// A record cut short by a full disk or a file-size limit is taken back to its start: the log
// ends with the last whole record, and the reports give the system's own text of the error.
TEST_F(LogFileTest, AWriteCutShortLeavesNoTornRecord) {
    ASSERT_EQ(Log(0, Msg(MessageId::Initialization)), 0u);
    const std::string errors = Read("2024.03.05 p - errors.txt");
    const std::string message = "Rule 1. " + std::string(200, 'x');
    // The operations record of a failure, 253 bytes: 22 of time, 21 of profile and result, 208 of
    // message and 2 of line end.
    const std::string failure = "09:05:07 05/03/2024 | Profile: p | Error | " + message + "\r\n";
    struct Case {
        // Names the case in failure messages.
        const char* what;
        uint32_t code;
        size_t room;  // bytes the operations log may still grow by
    } cases[] = {
        {"the operations record", 0, 20},
        // The errors log is the shorter one: its record of 600 bytes' detail fails there.
        {"the errors record after a whole operations record", 5, failure.size()},
    };
    for (const bool kept : {false, true}) {
        // The same while the files are kept open for a cycle.
        std::optional<KeepLogFilesOpen> cycle;
        // The optional is declared outside the condition, so the files stay open for all the cases
        // of this pass and are closed when it ends.
        if (kept) {
            cycle.emplace();
        }
        for (const auto& c : cases) {
            const std::string operations = Read("2024.03.05 p.txt");
            // Boxes pile up over the cases, so the first one of this call is found at this index.
            const size_t before = boxes.Boxes().size();
            {
                // Holds for this block. In the first case 20 bytes of a 255-byte record fit. In
                // the second the operations record fits to the last byte, and the errors log hits
                // the limit: 331 bytes in the first pass and 584 in the second, against its 55
                // bytes plus a detail of 600. A further pass would raise the limit by another 253
                // bytes and might let that record through.
                daskel::testing::FileSizeLimit limit(operations.size() + c.room);
                EXPECT_EQ(Log(c.code, message, {}, "", std::string(600, 'd')), 31u) << c.what;
            }
            // A failed errors record does not take back the operations record already written
            // whole.
            EXPECT_EQ(Read("2024.03.05 p.txt"), c.code == 0 ? operations : operations + failure)
                << c.what;
            EXPECT_EQ(Read("2024.03.05 p - errors.txt"), errors) << c.what;
            const auto shown = boxes.Boxes();
            ASSERT_GT(shown.size(), before) << c.what;
            EXPECT_NE(shown[before].text.find("Error 0x1F - File too large."), std::string::npos)
                << shown[before].text;
        }
    }
}

// The descriptors this process holds on a file.
size_t OpenDescriptorsOf(const fs::path& path) {
    size_t count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Compares the files themselves, not their names. Descriptors of pipes or sockets lead to
        // no real path; the error code keeps that from throwing, and they are not counted.
        if (fs::equivalent(fs::read_symlink(fd.path(), ec), path, ec)) {
            ++count;
        }
    }
    return count;
}

// A cycle writes a record per file: its log files are opened once for the cycle, not three
// times a record, and are closed at its end. What a record relies on holds all the same: a
// file removed meanwhile is made anew, a full one is rotated.
TEST_F(LogFileTest, ACycleKeepsItsLogFilesOpen) {
    const fs::path operations = folder_ / "2024.03.05 p.txt";
    {
        KeepLogFilesOpen cycle;
        ASSERT_EQ(Log(0, Msg(MessageId::Initialization)), 0u);
        ASSERT_EQ(Log(5, "Rule 1. failed"), 0u);
        // One descriptor after two records shows that the second record reused the first one's.
        EXPECT_EQ(OpenDescriptorsOf(operations), 1u);
        EXPECT_EQ(OpenDescriptorsOf(folder_ / "2024.03.05 p - errors.txt"), 1u);

        // On Linux a removed file lives on while a descriptor is open. Writing on through the old
        // one would succeed and lose the record, so the name has to be checked for each record.
        fs::remove(operations);
        ASSERT_EQ(Log(0, "Rule 1. after removal"), 0u);
        EXPECT_EQ(Read("2024.03.05 p.txt"),
                  "09:05:07 05/03/2024 | Profile: p | Success | Rule 1. after removal\r\n");

        // The size is changed behind the open descriptor's back; the next record must still notice
        // it and rotate.
        fs::resize_file(operations, LogSizeLimitBytes() + 1);
        ASSERT_EQ(Log(0, "Rule 1. rotated"), 0u);
        EXPECT_EQ(names_.LogFileName, "2024.03.05.01 p.txt");
        EXPECT_EQ(Read("2024.03.05.01 p.txt"),
                  "09:05:07 05/03/2024 | Profile: p | Success | Rule 1. rotated\r\n");
    }
    // Covers the file rotated away from as well as the current one: neither may stay open once the
    // cycle has ended.
    for (const auto& name : Files()) {
        EXPECT_EQ(OpenDescriptorsOf(folder_ / name), 0u) << name;
    }
    // Without a cycle the file is closed again after each record.
    ASSERT_EQ(Log(0, "Rule 1. between cycles"), 0u);
    EXPECT_EQ(OpenDescriptorsOf(folder_ / "2024.03.05.01 p.txt"), 0u);
}

TEST_F(LogFileTest, LogFilesAreReadableByTheOwnerAndTheGroupOnly) {
    // Under this mask a file created with the usual 0666 would come out as 0644, readable by
    // others, so 0640 shows that the mode was asked for. The mask belongs to the whole process and
    // is put back before the files are checked.
    const mode_t old = umask(022);
    ASSERT_EQ(Log(0, Msg(MessageId::Initialization)), 0u);
    fs::resize_file(folder_ / "2024.03.05 p.txt", LogSizeLimitBytes() + 1);
    ASSERT_EQ(Log(0, "rotated"), 0u);
    umask(old);
    // The errors log, the full operations log and the one after it, so files made by rotation are
    // checked too.
    ASSERT_EQ(Files().size(), 3u);
    for (const auto& name : Files()) {
        struct stat st {};
        ASSERT_EQ(stat((folder_ / name).c_str(), &st), 0);
        // The mask drops the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
}

TEST_F(LogFileTest, AMissingFolderFailsTheChoice) {
    // On failure the caller's string must stay as it was.
    std::string chosen = "kept";
    EXPECT_EQ(SelectLogFileName(Dir() / "missing", "p", chosen), 3u);
    EXPECT_EQ(chosen, "kept");
}

TEST_F(LogFileTest, TellsFileSizes) {
    Make("f", 12345);
    // Gives plain digits without separators. A missing file and a folder both give "0" instead of
    // an error, so a message can always state a size.
    EXPECT_EQ(FileSizeText(folder_ / "f"), "12345");
    EXPECT_EQ(FileSizeText(folder_ / "missing"), "0");
    EXPECT_EQ(FileSizeText(folder_), "0");
}

}  // namespace
}  // namespace daskel::handler
