// The log format that the handler writes and the monitor reads: names, stamps, record starts,
// and a round trip through the real writer in both editions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "handler/log/LogFile.h"
#include "handler/log/LogFormat.h"
#include "handler/log/Messages.h"
#include "tests/handler/support/TestSinks.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;

TEST(LogFormatTest, ParsesAnyNameOfTheWrittenForm) {
    struct Case {
        const char* name;
        bool ok;
        LogFileDate date;
        const char* base;
    };
    const Case cases[] = {
        {"2024.03.05 p.txt", true, {2024, 3, 5, 0}, "p"},
        {"2024.03.05.07 a b.txt", true, {2024, 3, 5, 7}, "a b"},
        {"2024.03.05.100 x.y - errors.txt", true, {2024, 3, 5, 100}, "x.y - errors"},
        {"2024.03.05  lead.txt", true, {2024, 3, 5, 0}, " lead"},
        {"2024.03.05 .txt", false, {}, ""},
        {"2024.3.05 p.txt", false, {}, ""},
        {"2024.03.05. p.txt", false, {}, ""},
        {"2024.03.05.x p.txt", false, {}, ""},
        {"2024.03.05.1234567890 p.txt", false, {}, ""},
        {"2024.03.05p.txt", false, {}, ""},
        {"2024.03.05 p.log", false, {}, ""},
        {"2024.03", false, {}, ""},
        {"", false, {}, ""},
    };
    for (const auto& c : cases) {
        const auto parts = ParseAnyLogFileName(c.name);
        ASSERT_EQ(parts.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(parts->date, c.date) << c.name;
            EXPECT_EQ(parts->base, c.base) << c.name;
            EXPECT_EQ(MakeLogFileName(parts->date, parts->base), c.name);
        }
    }
}

TEST(LogFormatTest, ReadsStampsExactlyAndStepsAcrossDays) {
    const auto t = ParseLogDateTime("09:05:07 29/02/2024");
    ASSERT_TRUE(t);
    EXPECT_EQ(FormatLogDateTime(*t), "09:05:07 29/02/2024");
    EXPECT_EQ(FormatLogDateTime(
                  LogDateTime::FromSeconds(ParseLogDateTime("00:00:00 01/03/2024")->Seconds() - 1)),
              "23:59:59 29/02/2024");
    EXPECT_LT(ParseLogDateTime("23:59:59 31/12/2023")->Seconds(),
              ParseLogDateTime("00:00:00 01/01/2024")->Seconds());
    for (const char* bad :
         {"9:05:07 05/03/2024", "09:05:07 05/03/24", "09:05:07 29/02/2023", "24:00:00 05/03/2024",
          "09:60:00 05/03/2024", "09:05:07 05/13/2024", "09:05:07 00/03/2024",
          "09-05-07 05/03/2024", "09:05:07 05/03/2024 ", "ab:cd:ef 05/03/2024"}) {
        EXPECT_FALSE(ParseLogDateTime(bad)) << bad;
    }
}

TEST(LogFormatTest, RecognisesOnlyTheWrittenRecordStarts) {
    const std::string t = "09:05:07 05/03/2024 | ";
    // The parsed start views the line, so each line outlives its result.
    const std::string failure = t + "Profile: a b | Error | Rule 1. x | y";
    auto ops = ParseOperationsRecordStart(failure, "a b");
    ASSERT_TRUE(ops);
    EXPECT_FALSE(ops->success);
    EXPECT_EQ(ops->message, "Rule 1. x | y");
    const std::string success = t + "Профиль: a b | Успех | ";
    ops = ParseOperationsRecordStart(success, "a b");
    ASSERT_TRUE(ops);
    EXPECT_TRUE(ops->success);
    EXPECT_EQ(ops->message, "");
    for (const std::string& bad :
         std::vector<std::string>{t + "Profile: a | Success | m", t + "Profile: a b | Done | m",
                                  t + "Profile: a b | Success", t + "a b | Success | m",
                                  "09:05:07 05/03/2024 Profile: a b | Success | m",
                                  "x" + t + "Profile: a b | Success | m"}) {
        EXPECT_FALSE(ParseOperationsRecordStart(bad, "a b")) << bad;
    }

    // Every stamped line begins an errors record; what it says decides nothing.
    for (const std::string& good :
         std::vector<std::string>{t + "Error 0x5 - Access is denied. Rule 1. ",
                                  t + "Ostrel AC Daskel Initialization", t + "forged", t}) {
        const auto errors = ParseErrorsRecordStart(good);
        ASSERT_TRUE(errors) << good;
        EXPECT_EQ(errors->text, good.substr(t.size()));
    }
    for (const std::string& bad : std::vector<std::string>{
             "Data: " + t + "Error 0x5 - x", "09:05:07 05/03/2024 Error 0x5 - x",
             "09:05:07 05/03/2024 |Error", "29:05:07 05/03/2024 | Error 0x5 - x"}) {
        EXPECT_FALSE(ParseErrorsRecordStart(bad)) << bad;
    }
}

TEST(LogFormatTest, KnowsTheFormsOfTheErrorsLogsRecordsInBothEditions) {
    for (const char* written :
         {"Error 0x5 - Access is denied. Rule 1. ", "QCERT error 0xE070001A - x. ",
          "Ошибка 0x2 - y. ", "Ошибка QCERT 0xE171800A - z. ", "Ostrel AC Daskel Initialization",
          "Остановка АК Ostrel Daskel",
          "Moving file '/in/a' (size: 1) into error folder '/e' (size: 1). File remains in "
          "Input directory with name '/in/a.xtp'",
          "Перемещение файла '/in/б' (размер: 1) в каталог ошибок '/e/б' (размер: 0)",
          "File '/in/a.xtp' left under its temporary name by an unfinished run was renamed back "
          "to '/in/a'",
          "Файл '/in/б.xtp', оставленный под временным именем незавершенной работой, "
          "переименован обратно в '/in/б'"}) {
        EXPECT_TRUE(IsWrittenErrorsRecordText(written)) << written;
    }
    for (const char* other :
         {"forged", "Error 0x - x", "Error 0x5 x", "Error 0x5a - x",
          "Ostrel AC Daskel Initialization and more", "Moving file 'a' into error folder 'b'",
          "File '/in/a.xtp' left under its temporary name", "Ïðîôèëü"}) {
        EXPECT_FALSE(IsWrittenErrorsRecordText(other)) << other;
    }
}

// What the writer writes, the reader reads: every record start of both logs, both editions.
class LogFormatRoundTripTest : public testing::HandlerTest,
                               public ::testing::WithParamInterface<platform::Edition> {};

TEST_P(LogFormatRoundTripTest, TheWritersRecordsAreTheReadersRecordStarts) {
    platform::SetEdition(GetParam());
    const fs::path folder = Dir() / "logs";
    fs::create_directories(folder);
    LogFileNames names;
    const std::string profile = "a.b - errors c";
    auto write = [&](uint32_t code, const std::string& format, const LogArgs& args = {}) {
        ASSERT_EQ(WriteLog(folder, names, profile, code, format, "", "Rule 1. ", args,
                           "QCERT stek, error number 1\r\nData: '09:00:00 01/01/2024 | x'\r\n"),
                  0u);
    };
    write(0, Msg(MessageId::Initialization));
    write(0, "Rule 1. File %s", {"a.txt"});
    write(0xE171800A, "Rule 1. File %s", {"b.txt"});
    write(5, "Rule 2. File %s", {"c\r\n09:00:00 01/01/2024 | Profile: a.b - errors c | x"});
    write(5, Msg(MessageId::MovingFileIntoErrorFolder), {"/in/c", "1", "/err/c", "1"});
    write(0, Msg(MessageId::TemporaryNameRestored), {"/in/d.xtp", "/in/d"});
    write(0, Msg(MessageId::Uninitialization));

    auto lines = [&](const std::string& name) {
        std::ifstream in(folder / name, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            out.push_back(line);
        }
        return out;
    };
    ASSERT_TRUE(ParseLogFileName(names.LogFileName, profile));
    ASSERT_TRUE(ParseLogFileName(names.ErrorLogFileName, ErrorsLogBaseName(profile)));

    std::vector<bool> successes;
    for (const auto& line : lines(names.LogFileName)) {
        const auto start = ParseOperationsRecordStart(line, platform::EscapeControls(profile));
        ASSERT_TRUE(start) << line;
        successes.push_back(start->success);
    }
    EXPECT_EQ(successes, (std::vector<bool>{true, true, false, false, true, true}));

    std::vector<bool> starts;
    for (const auto& line : lines(names.ErrorLogFileName)) {
        const auto start = ParseErrorsRecordStart(line);
        starts.push_back(start.has_value());
        EXPECT_TRUE(!start || IsWrittenErrorsRecordText(start->text)) << line;
    }
    // Start; error + two trailer lines; error + two trailer lines; error-folder move; the
    // name taken back; stop.
    EXPECT_EQ(starts,
              (std::vector<bool>{true, true, false, false, true, false, false, true, true, true}));
}

INSTANTIATE_TEST_SUITE_P(Editions, LogFormatRoundTripTest,
                         ::testing::Values(platform::Edition::English, platform::Edition::Russian),
                         [](const auto& info) {
                             return info.param == platform::Edition::Russian ? "Russian"
                                                                             : "English";
                         });

}  // namespace
}  // namespace daskel::handler
