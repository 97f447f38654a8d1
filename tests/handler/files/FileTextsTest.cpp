/*
 * Checks that file messages are non-empty in both editions and that WithCount fills in a number.
 */
#include <gtest/gtest.h>

#include "handler/ops/files/FileTexts.h"

namespace daskel::handler {
namespace {

TEST(FileTextsTest, EveryTextHasBothEditions) {
    // Ids must run unbroken from 0; one placed after SearchingForFiles would not be visited.
    for (int id = 0; id <= static_cast<int>(FileText::SearchingForFiles); ++id) {
        const auto t = static_cast<FileText>(id);
        EXPECT_STRNE(FileTextOf(t, platform::Edition::English), "") << id;
        EXPECT_STRNE(FileTextOf(t, platform::Edition::Russian), "") << id;
    }
    EXPECT_EQ(WithCount(FileTextOf(FileText::UnpackedFilesCount, platform::Edition::Russian), 3),
              " (распаковано файлов: 3)");
}

}  // namespace
}  // namespace daskel::handler
