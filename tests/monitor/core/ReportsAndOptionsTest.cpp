// The report's text in both editions, the detail window's layout of a record (of any length),
// and the command line.
#include <gtest/gtest.h>

#include <algorithm>

#include "monitor/core/MonitorTexts.h"
#include "monitor/core/ProgramOptions.h"
#include "monitor/core/RecordDetails.h"
#include "monitor/core/Reports.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::monitor {
namespace {

TEST(ReportsTest, NamesTheActionTheCodeItsTextAndTheDetail) {
    // The edition is state shared by the whole process. Tests that compare texts set it first and
    // put English back at the end, so that later tests do not read Russian.
    platform::SetEdition(platform::Edition::English);
    // With an empty third argument the description is looked up from the code. A description that
    // is given, as in the next call, is printed as it stands.
    EXPECT_EQ(ReportText(3, Text(TextId::OpeningFile, "logs"), "", Text(TextId::BadLogPath)),
              "Opening file logs.\r\nError 0x3 - The system cannot find the path specified.\r\n"
              "Bad Log path.");
    EXPECT_EQ(ReportText(0, "Wait", "Wait", ""), "Wait.\r\nError 0x0 - Wait.\r\n");
    // A code without a known description still gives a full report, with a fixed sentence in the
    // description's place.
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
    // The bar, and the comma or full stop after a closing parenthesis, turn into line breaks, and
    // "into" starts a line of its own. The comma inside "(n - 1, c - 1)" is kept, because breaks
    // are not made within parentheses.
    const DetailText operations =
        MakeDetailText(LogKind::Operations,
                       "Rule 1. CS profile : 'A' | Encrypt file a (size: 1) into 'b' (size: 2). "
                       "x (n - 1, c - 1), y");
    EXPECT_EQ(operations.text,
              "Rule 1. CS profile : 'A'\nEncrypt file a (size: 1)\ninto 'b' (size: 2)\nx (n - 1, "
              "c - 1)\ny");
    EXPECT_FALSE(operations.cut);
    // An error's text keeps its full stops and breaks after them. "Rule 1. " is followed by a line
    // break of its own, so the two together leave an empty line.
    EXPECT_EQ(
        MakeDetailText(LogKind::Errors, "Error 0x5 - Denied. Rule 1. \nstack (a), b (c). d").text,
        "Error 0x5 - Denied.\nRule 1.\n\nstack (a)\nb (c).\nd");
}

// Lines as "<length>" each; a text of long lines is seen by their lengths.
std::vector<size_t> LineLengths(const std::string& text) {
    std::vector<size_t> lengths;
    size_t start = 0;
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        lengths.push_back(lf - start);
        start = lf + 1;
    }
    // The rest after the last line break is a line too: "a\nbb" gives 1 and 2, and an empty text
    // gives one line of length 0.
    lengths.push_back(text.size() - start);
    return lengths;
}

TEST(ReportsTest, TheDetailWindowShowsTheFirstMebibyteInLinesItCanLayOut) {
    platform::SetEdition(platform::Edition::English);
    // 20 MB of names, each with a break to make: the first MiB, laid out, and cut.
    std::string names;
    while (names.size() < (size_t{20} << 20)) {
        names += "'/srv/" + std::string(200, 'n') + "' (size: 18231), ";
    }
    const DetailText many = MakeDetailText(LogKind::Operations, names);
    EXPECT_TRUE(many.cut);
    // Laying out just the first kDetailTextBytes gives the same text, so what comes after the
    // limit has no influence on the result.
    EXPECT_EQ(many.text,
              MakeDetailText(LogKind::Operations, names.substr(0, kDetailTextBytes)).text);
    // The first line has 6 + 200 + 15 = 221 bytes. With its line break that is 222, and the 7
    // bytes of "'/srv/n" make 229.
    EXPECT_EQ(many.text.substr(0, 229),
              "'/srv/" + std::string(200, 'n') + "' (size: 18231)\n'/srv/n");
    EXPECT_EQ(
        DetailCutNotice(names.size()), "The record is cut: its first 1 MiB of " + [&] {
            std::string grouped = std::to_string(names.size());
            // Commas go in from the right, so an insertion does not move the places still to come:
            // 20971528 becomes 20971,528 and then 20,971,528.
            for (int at = static_cast<int>(grouped.size()) - 3; at > 0; at -= 3) {
                grouped.insert(static_cast<size_t>(at), ",");
            }
            return grouped;
        }() + " bytes is shown.");

    // One word of 3 MiB of two-byte letters: cut between letters, in lines of 1,024 bytes;
    // words are broken at their blanks.
    std::string word;
    // The letter takes two bytes in UTF-8, so half as many rounds as bytes give 3 MiB.
    for (size_t i = 0; i < (size_t{3} << 20) / 2; ++i) {
        word += "ж";
    }
    const DetailText one = MakeDetailText(LogKind::Errors, word);
    EXPECT_TRUE(one.cut);
    const std::vector<size_t> lengths = LineLengths(one.text);
    // 1 MiB in lines of 1,024 bytes makes 1,024 lines, and the count below shows that none is
    // shorter. The line breaks come on top of the limit and are not part of it.
    EXPECT_EQ(lengths.size(), 1024u);
    EXPECT_EQ(std::count(lengths.begin(), lengths.end(), kDetailLineBytes), 1024);
    EXPECT_TRUE(platform::IsValidUtf8(one.text));
    std::string words;
    for (int i = 0; i < 200; ++i) {
        words += "word" + std::to_string(i % 10) + " ";
    }
    const DetailText wrapped = MakeDetailText(LogKind::Operations, words);
    EXPECT_FALSE(wrapped.cut);
    // Each word with its blank has 6 bytes, 1,200 in total. 170 words fill 1,020 bytes and one
    // more would pass 1,024, so the other 30 words, 180 bytes, go to the second line.
    EXPECT_EQ(LineLengths(wrapped.text), (std::vector<size_t>{1020, 180}));
    // The blank stays at the end of the line it closes, and the break is added after it; no byte
    // of the text is dropped.
    EXPECT_EQ(wrapped.text.substr(1014, 7), "word9 \n");

    platform::SetEdition(platform::Edition::Russian);
    EXPECT_EQ(DetailCutNotice(20971520),
              "Запись обрезана: показан её первый 1 МиБ из 20 971 520 байт.");
    platform::SetEdition(platform::Edition::English);
}

TEST(ProgramOptionsTest, TellsOptionsFromArguments) {
    const char* argv[] = {"daskel-monitor", "/logs", "--version", "x",
                          "--frobnicate",   "--",    "--help"};
    // The count must match the array, program name included; that name does not become an
    // argument. After "--" nothing is read as an option, so "--help" is an argument and the help
    // flag stays off. An unknown option is kept by name and does not stop the reading.
    const ProgramOptions options = ParseProgramOptions(7, argv);
    EXPECT_TRUE(options.version);
    EXPECT_FALSE(options.help);
    EXPECT_EQ(options.unknownOption, "--frobnicate");
    EXPECT_EQ(options.arguments, (std::vector<std::string>{"/logs", "x", "--help"}));
    EXPECT_EQ(VersionOutput(), AboutVersionText() + "\n");
}

}  // namespace
}  // namespace daskel::monitor
