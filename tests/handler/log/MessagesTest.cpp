#include <gtest/gtest.h>

#include "handler/log/Messages.h"

namespace daskel::handler {
namespace {

TEST(MessagesTest, EveryMessageHasBothEditions) {
    for (int id = 0; id <= static_cast<int>(kLastMessageId); ++id) {
        const auto m = static_cast<MessageId>(id);
        EXPECT_NE(std::string(MessageText(m, platform::Edition::English)), "") << id;
        EXPECT_NE(std::string(MessageText(m, platform::Edition::Russian)), "") << id;
    }
    EXPECT_STREQ(MessageText(MessageId::ProfileAllreadyOpened, platform::Edition::English),
                 "Profile '%s' is allready opened.");
    EXPECT_STREQ(MessageText(MessageId::CryptoStackHeader, platform::Edition::Russian),
                 "QCERT стек, ошибка номер %d ");
}

TEST(MessagesTest, FillsPlaceholdersInOrderWithoutRescanning) {
    struct Case {
        const char* format;
        std::vector<std::string> args;
        const char* result;
    } cases[] = {
        {"File %s (size: %s)", {"a", "1"}, "File a (size: 1)"},
        {"%s and %s", {"%s", "x"}, "%s and x"},
        {"100% of %s, %d", {"it"}, "100% of it, %d"},
        {"%s %s %s", {"a"}, "a %s %s"},
        {"trailing %", {"a"}, "trailing %"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FillPlaceholders(c.format, c.args.data(), c.args.size()), c.result);
    }
}

}  // namespace
}  // namespace daskel::handler
