#include <gtest/gtest.h>

#include "platform/EventLog.h"

using namespace daskel::platform;

TEST(EventLogTest, SyslogEntryCarriesTheIdAndCannotBeForged) {
    struct Case {
        std::string text;
        std::string entry;
    } cases[] = {
        {"Create mutex.\r\nError 0x5 - Access is denied.\r\n\r\n",
         "Event 10023: Create mutex.\nError 0x5 - Access is denied."},
        {"plain", "Event 10023: plain"},
        {"name a\rb\x1B[31m\x7F", "Event 10023: name a\\x0Db\\x1B[31m\\x7F"},
        {"100% %s %n", "Event 10023: 100% %s %n"},
        {"", "Event 10023: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyslogMessage(10023, c.text), c.entry);
    }
}

TEST(EventLogTest, CurrentSinkCanBeReplacedAndRestored) {
    RecordingSink recording;
    SetEventSink(&recording);
    CurrentEventSink().ReportError(10023, "one");
    CurrentEventSink().ReportError(7, "two\r\n");
    SetEventSink(nullptr);
    EXPECT_NE(&CurrentEventSink(), &recording);
    const auto records = recording.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].eventId, 10023u);
    EXPECT_EQ(records[0].text, "one");
    EXPECT_EQ(records[1].eventId, 7u);
    EXPECT_EQ(records[1].text, "two\r\n");
    EXPECT_NE(dynamic_cast<SyslogSink*>(&CurrentEventSink()), nullptr);
}
