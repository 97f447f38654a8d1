// The report's text in both editions, the detail window's layout of a record, and the
// command line.
#include <gtest/gtest.h>

#include "monitor/core/MonitorTexts.h"
#include "monitor/core/ProgramOptions.h"
#include "monitor/core/RecordDetails.h"
#include "monitor/core/Reports.h"
#include "platform/Text.h"

namespace daskel::monitor {
namespace {

TEST(ReportsTest, NamesTheActionTheCodeItsTextAndTheDetail) {
    platform::SetEdition(platform::Edition::English);
    EXPECT_EQ(ReportText(3, Text(TextId::OpeningFile, "logs"), "", Text(TextId::BadLogPath)),
              "Opening file logs.\r\nError 0x3 - The system cannot find the path specified.\r\n"
              "Bad Log path.");
    EXPECT_EQ(ReportText(0, "Wait", "Wait", ""), "Wait.\r\nError 0x0 - Wait.\r\n");
    EXPECT_EQ(ReportText(0xE1234567, "x", "", ""),
              "x.\r\nError 0xE1234567 - Error description not found.\r\n");
    platform::SetEdition(platform::Edition::Russian);
    EXPECT_EQ(ReportText(5, Text(TextId::CreationFile, "/x"), "", ""),
              "Создание файла /x.\r\nОшибка 0x5 - Отказано в доступе.\r\n");
    EXPECT_EQ(Text(TextId::MonitorTitle), "АК Ostrel Daskel: монитор");
    EXPECT_EQ(AboutVersionText(), "АК Ostrel Daskel: монитор (x64) Версия 1.0.0453.0");
    platform::SetEdition(platform::Edition::English);
    EXPECT_EQ(AboutVersionText(), "Ostrel AC Daskel: monitor (x64) Version 1.0.0453.0");
}

TEST(ReportsTest, TheDetailWindowBreaksFieldsAndParentheses) {
    EXPECT_EQ(DetailText(LogKind::Operations,
                         "Rule 1. CS profile : 'A' | Encrypt file a (size: 1) into 'b' (size: 2). "
                         "x (n - 1, c - 1), y"),
              "Rule 1. CS profile : 'A'\nEncrypt file a (size: 1)\ninto 'b' (size: 2)\nx (n - 1, "
              "c - 1)\ny");
    EXPECT_EQ(DetailText(LogKind::Errors, "Error 0x5 - Denied. Rule 1. \nstack (a), b (c). d"),
              "Error 0x5 - Denied.\nRule 1.\n\nstack (a)\nb (c).\nd");
}

TEST(ProgramOptionsTest, TellsOptionsFromArguments) {
    const char* argv[] = {"daskel-monitor", "/logs", "--version", "x",
                          "--frobnicate",   "--",    "--help"};
    const ProgramOptions options = ParseProgramOptions(7, argv);
    EXPECT_TRUE(options.version);
    EXPECT_FALSE(options.help);
    EXPECT_EQ(options.unknownOption, "--frobnicate");
    EXPECT_EQ(options.arguments, (std::vector<std::string>{"/logs", "x", "--help"}));
    EXPECT_EQ(VersionOutput(), AboutVersionText() + "\n");
}

}  // namespace
}  // namespace daskel::monitor
