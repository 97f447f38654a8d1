#include <errno.h>
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

using namespace daskel::platform;
using daskel::testing::ScopedEnv;

TEST(TextTest, EditionFollowsOverrideThenTheFirstSetLocaleVariable) {
    struct Case {
        const char* edition;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        Edition expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, Edition::English},
        {nullptr, nullptr, nullptr, "ru_RU.UTF-8", Edition::Russian},
        {nullptr, nullptr, "ru_RU.CP1251", "en_US.UTF-8", Edition::Russian},
        {nullptr, "C.UTF-8", "ru_RU.UTF-8", "ru_RU.UTF-8", Edition::English},
        {nullptr, "", "", "ru", Edition::Russian},  // empty ones do not count
        {nullptr, "de_DE.UTF-8", nullptr, nullptr, Edition::English},
        {"ru", "en_US.UTF-8", nullptr, nullptr, Edition::Russian},
        {"en", nullptr, nullptr, "ru_RU.UTF-8", Edition::English},
        {"fr", nullptr, nullptr, "ru_RU.UTF-8", Edition::Russian},  // unknown: locale decides
    };
    for (const auto& c : cases) {
        ScopedEnv e("DASKEL_EDITION", c.edition);
        ScopedEnv a("LC_ALL", c.lcAll);
        ScopedEnv m("LC_MESSAGES", c.lcMessages);
        ScopedEnv l("LANG", c.lang);
        EXPECT_EQ(DetectEdition(), c.expected)
            << (c.edition ? c.edition : "-") << " " << (c.lcAll ? c.lcAll : "-") << " "
            << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(TextTest, SetEditionOverridesTheDetectedOne) {
    const Edition before = CurrentEdition();
    SetEdition(Edition::Russian);
    EXPECT_EQ(CurrentEdition(), Edition::Russian);
    EXPECT_EQ(WindowsErrorText(5), "Отказано в доступе");
    SetEdition(Edition::English);
    EXPECT_EQ(WindowsErrorText(5), "Access is denied");
    SetEdition(before);
}

TEST(TextTest, MapsErrnoToWindowsCodesBySite) {
    struct Case {
        int err;
        ErrnoSite site;
        uint32_t code;
    } cases[] = {
        {0, ErrnoSite::File, 0},
        {ENOENT, ErrnoSite::File, 2},
        {ENOENT, ErrnoSite::Rename, 2},
        {ENOENT, ErrnoSite::Folder, 3},
        {ENOENT, ErrnoSite::CreateNew, 3},
        {ENOTDIR, ErrnoSite::File, 3},
        {EACCES, ErrnoSite::File, 5},
        {EPERM, ErrnoSite::Folder, 5},
        {ENOMEM, ErrnoSite::File, 8},
        {EMFILE, ErrnoSite::File, 4},
        {EBUSY, ErrnoSite::File, 32},
        {ETXTBSY, ErrnoSite::File, 32},
        {EAGAIN, ErrnoSite::File, 32},
        {EEXIST, ErrnoSite::File, 80},
        {EEXIST, ErrnoSite::CreateNew, 80},
        {EEXIST, ErrnoSite::Rename, 183},
        {EEXIST, ErrnoSite::Folder, 183},
        {EXDEV, ErrnoSite::Rename, 17},
        {EROFS, ErrnoSite::File, 19},
        {ENOSPC, ErrnoSite::File, 112},
        {EDQUOT, ErrnoSite::File, 112},
        {ENAMETOOLONG, ErrnoSite::File, 206},
        {EIO, ErrnoSite::File, 1117},
        {ELOOP, ErrnoSite::File, 31},
        {ENXIO, ErrnoSite::File, 31},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowsCodeFromErrno(c.err, c.site), c.code)
            << "errno " << c.err << " site " << static_cast<int>(c.site);
    }
}

TEST(TextTest, UnmappedErrnoKeepsItsOwnDescription) {
    EXPECT_EQ(WindowsCodeFromErrno(ENXIO), kErrorGenFailure);
    EXPECT_EQ(LastUnmappedErrno(), ENXIO);
    EXPECT_EQ(WindowsCodeDescription(kErrorGenFailure, Edition::English),
              "No such device or address");
    // A later mapped errno forgets it: 31 then has the system's own text.
    EXPECT_EQ(WindowsCodeFromErrno(ENOENT), 2u);
    EXPECT_EQ(LastUnmappedErrno(), 0);
    EXPECT_EQ(WindowsCodeDescription(kErrorGenFailure, Edition::English),
              "A device attached to the system is not functioning");
    EXPECT_EQ(WindowsCodeDescription(2, Edition::Russian), "Не удается найти указанный файл");
}

TEST(TextTest, EveryCodeWeProduceHasBothEditionsWithoutFinalPeriod) {
    const uint32_t codes[] = {// what the errno map and the file layer give
                              2, 3, 4, 5, 6, 8, 17, 19, 31, 32, 80, 112, 123, 183, 206, 1117,
                              // the registry's
                              kRegInvalidParameter, kRegBusy, kRegMoreData, kRegNoMoreItems,
                              kRegCorrupt, 1018,
                              // others the programs show
                              0, 13, 18, 21, 23, 29, 30, 39, 1224};
    for (uint32_t code : codes) {
        const std::string en = WindowsErrorText(code, Edition::English);
        const std::string ru = WindowsErrorText(code, Edition::Russian);
        ASSERT_FALSE(en.empty()) << code;
        ASSERT_FALSE(ru.empty()) << code;
        EXPECT_NE(en, ru) << code;
        EXPECT_TRUE(IsValidUtf8(ru)) << code;
        for (const std::string* text : {&en, &ru}) {
            const char last = text->back();
            EXPECT_TRUE(last != '.' && last != '\n' && last != '\r') << code << ": " << *text;
        }
    }
    EXPECT_EQ(WindowsErrorText(32, Edition::English),
              "The process cannot access the file because it is being used by another process");
    EXPECT_EQ(WindowsErrorText(183, Edition::English),
              "Cannot create a file when that file already exists");
    EXPECT_EQ(WindowsErrorText(32, Edition::Russian),
              "Процесс не может получить доступ к файлу, так как этот файл занят другим процессом");
    EXPECT_EQ(WindowsErrorText(12345, Edition::English), "");
}

// Controls, bytes that are not UTF-8 and the Unicode line breaks, one \xNN per byte: the
// result is UTF-8 and one line, whatever the name.
TEST(TextTest, EscapesControlsInvalidBytesAndLineBreaks) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\nb", "a\\x0Ab"},
        {"x\r\n09:00:00 | Success", "x\\x0D\\x0A09:00:00 | Success"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"tab\there\x1F\x7F", "tab\\x09here\\x1F\\x7F"},
        {"back\\slash", "back\\slash"},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x84\x96",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x84\x96"},  // Привет №
        {"cp1251 \xCF\xF0\xE8.txt", "cp1251 \\xCF\\xF0\\xE8.txt"},
        {"lone \xFF and cut \xD0", "lone \\xFF and cut \\xD0"},
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"NEL \xC2\x85 LS \xE2\x80\xA8 PS \xE2\x80\xA9",
         "NEL \\xC2\\x85 LS \\xE2\\x80\\xA8 PS \\xE2\\x80\\xA9"},
        {"other C1 \xC2\x9F stays, as does U+2027 \xE2\x80\xA7",
         "other C1 \xC2\x9F stays, as does U+2027 \xE2\x80\xA7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeControls(c.in), c.out);
        EXPECT_TRUE(IsValidUtf8(EscapeControls(c.in)));
        EXPECT_EQ(EscapeControls(EscapeControls(c.in)), EscapeControls(c.in));
    }
}
