/*
 * Checks how error codes become readable text, and the message boxes and event records that carry
 * it. A code first finds its text in the crypto library, in the system's table or as a fixed
 * phrase; the library's error stack can then extend it, and ReportError wraps it in a description,
 * the code and a detail. Cases plant texts and stacks in the fixture's crypto and read the results
 * back from its boxes and events. The edition and the reporting program are set by free functions,
 * so they must be set before the calls that depend on them.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "handler/log/CryptoErrorSource.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "handler/log/Messages.h"
#include "tests/handler/support/TestSinks.h"

namespace daskel::handler {
namespace {

class ErrorReportTest : public testing::HandlerTest {
  protected:
    // Just the address is used: a non-null context, and the key under which a case plants a stack.
    // The number itself is not read.
    int context_ = 0;
    LibraryContextHandle ctx() { return &context_; }
};

// Codes are printed in hex without padding, so 5 gives 0x5. 0xFFFFFFFF gets the plain form
// although its high bits are set like those of the QCERT codes, while its neighbour 0xFFFFFFF7
// gets the QCERT form.
TEST_F(ErrorReportTest, CodeTextsFollowTheCryptoBit) {
    struct Case {
        uint32_t code;
        platform::Edition edition;
        const char* text;
    } cases[] = {
        {0, platform::Edition::English, "Error 0x0"},
        {5, platform::Edition::English, "Error 0x5"},
        {0xE171800A, platform::Edition::English, "QCERT error 0xE171800A"},
        {0xE0700106, platform::Edition::English, "QCERT error 0xE0700106"},
        {0xFFFFFFFF, platform::Edition::English, "Error 0xFFFFFFFF"},
        {0xFFFFFFF7, platform::Edition::English, "QCERT error 0xFFFFFFF7"},
        {0x40018, platform::Edition::English, "Error 0x40018"},
        {0xE171800A, platform::Edition::Russian, "Ошибка QCERT 0xE171800A"},
        {5, platform::Edition::Russian, "Ошибка 0x5"},
    };
    for (const auto& c : cases) {
        platform::SetEdition(c.edition);
        EXPECT_EQ(CodeText(c.code), c.text);
    }
}

TEST_F(ErrorReportTest, DescribesCodesFromTheRightSource) {
    crypto.texts[0] = "No error.";
    crypto.texts[0xE0700001] = "Lists refreshed..\r\n\r\n";
    // Traps: if the lookup asked the library for these two codes, the planted words would turn up
    // in the result and fail the comparison. The parameter errors near 0xFFFFFFFF have a fixed
    // phrase instead.
    crypto.texts[0xFFFFFFFF] = "never asked";
    crypto.texts[5] = "never asked";
    struct Case {
        uint32_t code;
        std::string text;
    } cases[] = {
        {0xFFFFFFFF, "Bad parameter"},
        {0xFFFFFFF7, "Bad parameter"},
        {0, "No error"},
        {0xE0700001, "Lists refreshed"},
        {0xE0700099, "Error description not found"},
        {0x12345, "Error description not found"},
    };
    // Periods and line ends at the end of a text are trimmed, however many there are: "Lists
    // refreshed..\r\n\r\n" becomes "Lists refreshed".
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorCodeText(c.code), c.text) << std::hex << c.code;
    }
    // System codes come from the system's table, never from the crypto library.
    const std::string system = platform::WindowsErrorText(5);
    // The system's table may have no text for 5, and then the general phrase is expected, so the
    // expectation is worked out at run time.
    EXPECT_EQ(ErrorCodeText(5), system.empty() ? "Error description not found" : system);
    platform::SetEdition(platform::Edition::Russian);
    EXPECT_EQ(ErrorCodeText(0xFFFFFFFB), "Неправильный параметр");
    EXPECT_EQ(ErrorCodeText(0xE0700099), "Описание ошибки не найдено");
}

// An errno without a Windows counterpart is recorded as 31 with the system's own text, not
// with 31's; every code the programs produce has a text of its own.
TEST_F(ErrorReportTest, UnmappedErrnoAndTheStoresCodesHaveTheirOwnTexts) {
    // The conversion has to run first: it leaves behind the errno's own text, which the next
    // lookup of 31 returns.
    ASSERT_EQ(platform::WindowsCodeFromErrno(EHOSTUNREACH), platform::kErrorGenFailure);
    EXPECT_EQ(ErrorCodeText(platform::kErrorGenFailure), "No route to host");
    for (const uint32_t code : {1359u, 161u}) {
        EXPECT_NE(ErrorCodeText(code), "Error description not found") << code;
    }
    EXPECT_EQ(ErrorCodeText(1359), "An internal error occurred");
    platform::SetEdition(platform::Edition::Russian);
    EXPECT_EQ(ErrorCodeText(1359), "Внутренняя ошибка");
}

// What the library says comes from outside (subjects, paths): a line end in it is escaped, so
// that no configured name can forge a record line.
TEST_F(ErrorReportTest, LibraryTextsCannotForgeRecordLines) {
    const std::string forged = "CN=x\r\n09:00:00 05/03/2024 | Profile: p | Success | forged";
    const std::string escaped = "CN=x\\x0D\\x0A09:00:00 05/03/2024 | Profile: p | Success | forged";
    // The text's own closing period and line end must be trimmed before the escaping, or they
    // would show up as \x0D\x0A in the result. The line end inside the quoted name is the one to
    // be escaped.
    crypto.texts[0xE0700046] = "Certificate '" + forged + "' not found.\r\n";
    crypto.stacks[ctx()] = {{forged, "Find\x01.cpp", 7, forged}};
    EXPECT_EQ(ErrorCodeText(0xE0700046, ctx()),
              "Certificate '" + escaped + "' not found\r\n" + escaped +
                  ",\r\nfile: Find\\x01.cpp, line 7, data: " + escaped);
    // The block form reads the stack planted under the null context and escapes the same fields.
    crypto.stacks[nullptr] = {{forged, "f", 1, forged}};
    EXPECT_EQ(FormatCryptoErrorStack(nullptr), "QCERT stek, error number 1\r\nError: " + escaped +
                                                   "\r\nFile: f\r\nData: " + escaped + "\r\n");
}

TEST_F(ErrorReportTest, ExtendsCryptoTextsWithTheContextsStack) {
    crypto.texts[0xE0700002] = "Decryption failed.";
    // Each entry becomes "text,\r\nfile: F, line N, data: D.\r\n" after one leading line end. The
    // final trim takes the last period and line end, which is why d1 keeps its period and d2 does
    // not. A line number of -1 is printed as it is.
    crypto.stacks[ctx()] = {{"first", "a.c", 10, "d1"}, {"second", "b.c", -1, "d2"}};
    EXPECT_EQ(ErrorCodeText(0xE0700002, ctx()),
              "Decryption failed\r\nfirst,\r\nfile: a.c, line 10, data: d1.\r\nsecond,\r\nfile: "
              "b.c, line -1, data: d2");
    // Two entries, two releases, each with the context they were read from. Reading also uses the
    // stack up, so the next call finds it empty.
    EXPECT_EQ(crypto.freedWith, (std::vector<LibraryContextHandle>{ctx(), ctx()}));
    // An empty stack adds only a line end, which the final trim removes again.
    EXPECT_EQ(ErrorCodeText(0xE0700002, ctx()), "Decryption failed");
}

// A null context leaves the text untouched, while a context with an empty stack still adds a line
// end. In the last step the text therefore has two line ends in a row: the earlier one and the one
// that opens the new lines.
TEST_F(ErrorReportTest, AppendsStackLinesOnlyWithAContext) {
    std::string text = "x";
    AppendCryptoErrorLines(nullptr, text);
    EXPECT_EQ(text, "x");
    AppendCryptoErrorLines(ctx(), text);
    EXPECT_EQ(text, "x\r\n");
    platform::SetEdition(platform::Edition::Russian);
    crypto.stacks[ctx()] = {{"ошибка", "c.c", 7, "данные"}};
    AppendCryptoErrorLines(ctx(), text);
    EXPECT_EQ(text, "x\r\n\r\nошибка,\r\nфайл: c.c, строка 7, данные: данные.\r\n");
}

// An empty stack gives an empty string, without a heading. Numbers start at 1 for each call, and
// the Russian heading has a space before its line end while the labels under it stay English.
TEST_F(ErrorReportTest, FormatsTheStackAsBlocksInBothEditions) {
    EXPECT_EQ(FormatCryptoErrorStack(nullptr), "");
    crypto.stacks[nullptr] = {{"e1", "f1", 1, "d1"}, {"e2", "f2", 2, "d2"}};
    EXPECT_EQ(FormatCryptoErrorStack(nullptr),
              "QCERT stek, error number 1\r\nError: e1\r\nFile: f1\r\nData: d1\r\n"
              "QCERT stek, error number 2\r\nError: e2\r\nFile: f2\r\nData: d2\r\n");
    platform::SetEdition(platform::Edition::Russian);
    crypto.stacks[ctx()] = {{"e", "f", 3, "d"}};
    EXPECT_EQ(FormatCryptoErrorStack(ctx()),
              "QCERT стек, ошибка номер 1 \r\nError: e\r\nFile: f\r\nData: d\r\n");
    // The last release was recorded with the null context, although the second stack was read
    // through ctx().
    EXPECT_EQ(crypto.freedWith.back(), nullptr);
}

TEST_F(ErrorReportTest, ReportsToTheEventLogFirstAndThenInABox) {
    OpenEventSource();
    // The description is given here, so it is used as it stands and no text is looked up for 5.
    // The code comes back as the result, which lets a caller report and return in one step.
    EXPECT_EQ(ReportError(nullptr, nullptr, REPORT_BOX | REPORT_EVENT_LOG, 5, "Open file %s",
                          "Access is denied", "detail", {"/in/a.txt"}),
              5u);
    CloseEventSource();
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text,
              "Open file /in/a.txt.\r\nError 0x5 - Access is denied.\r\ndetail");
    EXPECT_EQ(boxes.Boxes()[0].caption, "daskel-handler");
    EXPECT_EQ(boxes.Boxes()[0].type, MB_ICONERROR);
    ASSERT_EQ(events.Records().size(), 1u);
    EXPECT_EQ(events.Records()[0].eventId, kHandlerEventId);
    // rfind from position 0 can match just at the start, so this compares a prefix and leaves what
    // follows "0x" open.
    EXPECT_EQ(events.Records()[0].text.rfind("Open file /in/a.txt.\r\nError 0x5 - Access is "
                                             "denied.\r\ndetail\r\n; Module: Ostrel AC - "
                                             "handler.exe; Process: 0x",
                                             0),
              0u)
        << events.Records()[0].text;
}

TEST_F(ErrorReportTest, HonoursEachFlag) {
    crypto.texts[0xE0700002] = "Bad data";
    EXPECT_EQ(ReportError(nullptr, nullptr, 0, 0xE0700002, "Nothing"), 0xE0700002u);
    // The modal flag alone shows nothing: it changes the type of a box that REPORT_BOX asks for.
    EXPECT_EQ(ReportError(nullptr, nullptr, REPORT_SYSTEM_MODAL, 1, "Nothing"), 1u);
    EXPECT_TRUE(boxes.Boxes().empty());

    // Without an open source an event report writes nothing and reports no failure.
    ReportError(nullptr, nullptr, REPORT_EVENT_LOG, 1, "Event only");
    EXPECT_TRUE(events.Records().empty());
    EXPECT_TRUE(boxes.Boxes().empty());

    // Stands in for a window: its address must arrive at the box unchanged.
    int owner = 0;
    ReportError(&owner, nullptr, REPORT_BOX | REPORT_SYSTEM_MODAL, 0xE0700002, "Worker end");
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].type, MB_ICONERROR | MB_SYSTEMMODAL);
    EXPECT_EQ(boxes.Boxes()[0].owner, &owner);
    EXPECT_EQ(boxes.Boxes()[0].text, "Worker end.\r\nQCERT error 0xE0700002 - Bad data.\r\n");
}

// The first argument brings its own %s, which must not swallow the second one; the line end in the
// second is escaped.
TEST_F(ErrorReportTest, ArgumentsAreTextNeverFormats) {
    ReportError(nullptr, nullptr, REPORT_BOX, 2, "Move %s to %s", "x", {}, {"%s%n%x", "b\nc"});
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text.rfind(
                  "Move %s%n%x to " + platform::EscapeControls("b\nc") + ".\r\n", 0),
              0u);
}

TEST_F(ErrorReportTest, CutsLongEventTextsOnACharacterBoundary) {
    const std::string exact(16000, 'x');
    EXPECT_EQ(EventRecordText(exact).rfind(exact + "; Module: ", 0), 0u);
    EXPECT_EQ(EventRecordText(exact + "y").rfind(exact + "...; Module: ", 0), 0u);
    // Each letter takes two bytes in UTF-8, so 16,001 letters are 32,002 bytes. The cut keeps
    // 32,000 bytes, which is 16,000 letters: the limit counts characters, and no letter is split.
    std::string cyrillic;
    for (int i = 0; i < 16001; ++i) {
        cyrillic += "ж";
    }
    EXPECT_EQ(EventRecordText(cyrillic).rfind(cyrillic.substr(0, 32000) + "...; Module: ", 0), 0u);
}

TEST_F(ErrorReportTest, ShowMessageCaptionsWithTheProgramTitle) {
    boxes.QueueAnswer(IDNO);
    EXPECT_EQ(ShowMessage(nullptr, "Question?", MB_YESNOCANCEL | MB_ICONQUESTION), IDNO);
    // The queue holds one answer, used by the first box; with none left, the box sink answers
    // IDYES.
    EXPECT_EQ(ShowMessage(nullptr, "Again?", MB_YESNOCANCEL | MB_ICONQUESTION), IDYES);
    EXPECT_EQ(boxes.Boxes()[1].caption, "daskel-handler");
}

TEST_F(ErrorReportTest, AnotherProgramCaptionsItsBoxesAndKeepsNoEventLog) {
    SetReportingProgram({"daskel-configuration", false, false});
    OpenEventSource();
    ReportError(nullptr, nullptr, REPORT_BOX | REPORT_EVENT_LOG, 5, "Opening file %s", std::nullopt,
                {}, {"/x"});
    ReportError(nullptr, nullptr, REPORT_EVENT_LOG, 5, "Not shown");
    ReportError(nullptr, nullptr, REPORT_BOX, 3, "Opening file %s", std::nullopt, "Bad Log path.",
                {"/y"});
    CloseEventSource();
    // The program is a process-wide setting. It is put back before the first ASSERT, because a
    // failing ASSERT leaves the case at once and later cases would inherit the other caption.
    SetReportingProgram({});
    ASSERT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_EQ(boxes.Boxes()[0].caption, "daskel-configuration");
    // Its detail follows the description's period; without one the text ends there.
    EXPECT_EQ(boxes.Boxes()[0].text,
              "Opening file /x.\r\nError 0x5 - " + ErrorCodeText(5, nullptr) + ".");
    // For this program the detail follows the period directly; the handler's own form, checked
    // last, puts it on a new line.
    EXPECT_EQ(boxes.Boxes()[1].text,
              "Opening file /y.\r\nError 0x3 - " + ErrorCodeText(3, nullptr) + ".Bad Log path.");
    EXPECT_TRUE(events.Records().empty());
    ShowMessage(nullptr, "Back", MB_OK);
    EXPECT_EQ(boxes.Boxes()[2].caption, "daskel-handler");
    ReportError(nullptr, nullptr, REPORT_BOX, 3, "Opening file %s", std::nullopt, "Detail.",
                {"/y"});
    EXPECT_EQ(boxes.Boxes()[3].text,
              "Opening file /y.\r\nError 0x3 - " + ErrorCodeText(3, nullptr) + ".\r\nDetail.");
}

}  // namespace
}  // namespace daskel::handler
