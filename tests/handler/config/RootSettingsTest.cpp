/*
 * Checks how extensions and log settings are read from the configuration key and how the last CRL
 * update times are written to it. The tests store values through CurrentConfigKey() and then call
 * the reader. ReadLogSettings takes its folder from LogPath or falls back to one below
 * XDG_STATE_HOME, and where it returns false the tests look for the message boxes collected in
 * boxes. The CRL tests start with helpers that work on a list of "name;;time" strings and end with
 * the stored value.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "handler/config/ConfigRegistry.h"
#include "handler/config/RootSettings.h"
#include "handler/log/LogFolder.h"
#include "tests/handler/support/TestSinks.h"

namespace daskel::handler {
namespace {

class RootSettingsTest : public testing::RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // Moves the default log folder below the test's own folder, so that no test writes into
        // the state folder of the account running it. The 1 overwrites a value already set.
        setenv("XDG_STATE_HOME", (Dir() / "state").c_str(), 1);
    }
};

TEST_F(RootSettingsTest, ExtensionsTakeTheirDefaultsUnlessStored) {
    // Two values are stored and the rest are left out, so one read shows stored values winning and
    // defaults filling the gaps.
    CurrentConfigKey().SetString("EncExt", "enc");
    CurrentConfigKey().SetMultiString("ExtExt", {"sig", "bak"});
    ExtensionSet e;
    ReadExtensionSet(e);
    EXPECT_EQ(e.SigExt, "p7s");
    EXPECT_EQ(e.DsigExt, "p7d");
    EXPECT_EQ(e.EncExt, "enc");
    EXPECT_EQ(e.B64Ext, "b64");
    EXPECT_EQ(e.HashExt, "hsh");
    EXPECT_EQ(e.VerifyFileExt, "vrf");
    EXPECT_EQ(e.ArchiveExt(1), "zip");
    EXPECT_EQ(e.ArchiveExt(2), "gz");
    EXPECT_EQ(e.ExtExt, (std::vector<std::string>{"sig", "bak"}));
}

TEST_F(RootSettingsTest, LogSizeIsAtLeast400AndTheDefaultFolderIsCreated) {
    // A number below 400 is raised to 400, but a missing value or one of the wrong type gives
    // 4000: the string "7" is not read as 7 and raised. 0x80000000 is 2147483648 and must be
    // compared unsigned; as a signed number it would be negative and come out as 400.
    struct Case {
        const char* what;
        bool stored;
        bool asString;
        uint32_t value;
        uint32_t limit;
    } cases[] = {
        {"missing", false, false, 0, 4000},
        {"small", true, false, 100, 400},
        {"large", true, false, 3000000, 3000000},
        {"above 2^31 stays large", true, false, 0x80000000u, 0x80000000u},
        {"a short string", true, true, 0, 4000},
    };
    for (const auto& c : cases) {
        // Each case must start without the value, or "missing" would depend on its place in the
        // table.
        CurrentConfigKey().DeleteValue("Log filesize");
        if (c.stored && c.asString) {
            CurrentConfigKey().SetString("Log filesize", "7");
        } else if (c.stored) {
            CurrentConfigKey().SetDword("Log filesize", c.value);
        }
        LogSettings settings;
        ASSERT_TRUE(ReadLogSettings(nullptr, settings)) << c.what;
        EXPECT_EQ(settings.LogSizeLimit, c.limit) << c.what;
        EXPECT_EQ(settings.LogFolder, Dir() / "state" / "KORRIND" / "zorptray");
    }
    EXPECT_TRUE(std::filesystem::is_directory(Dir() / "state" / "KORRIND" / "zorptray"));
    // The folder has been proved writable once per case by now, and none of those proofs may leave
    // a file.
    EXPECT_TRUE(std::filesystem::is_empty(Dir() / "state" / "KORRIND" / "zorptray"));
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(RootSettingsTest, ALogFolderThatIsAFileEndsTheStartWithAReport) {
    const auto file = Dir() / "logs";
    std::ofstream(file) << "not a folder";
    CurrentConfigKey().SetString("LogPath", file.string());
    LogSettings settings;
    EXPECT_FALSE(ReadLogSettings(nullptr, settings));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    const auto box = boxes.Boxes()[0];
    EXPECT_EQ(box.type, MB_ICONERROR | MB_SYSTEMMODAL);
    // rfind with position 0 can match only at the start of the text, so this is a prefix test. The
    // message after the error code is left open because it depends on the system.
    EXPECT_EQ(box.text.rfind("Write to log path " + file.string() + ".\r\nError 0x3 - ", 0), 0u)
        << box.text;
    // The detail names the folder, never the random name's template, and what to do.
    EXPECT_NE(box.text.find(".\r\nCreate file " + file.string() +
                            ". The log folder must exist and the account "),
              std::string::npos)
        << box.text;
    ASSERT_EQ(events.Records().size(), 1u);
}

// A relative LogPath is refused as a rule's relative folder is (code 161), before anything is
// made below whatever folder the handler was started in.
TEST_F(RootSettingsTest, ARelativeLogPathEndsTheStartWithoutMakingAnything) {
    for (const std::string relative : {"logs", "./logs", "var/log/daskel"}) {
        SCOPED_TRACE(relative);
        // The boxes pile up over the loop, so each case counts from the number already shown.
        const size_t shown = boxes.Boxes().size();
        CurrentConfigKey().SetString("LogPath", relative);
        const auto before = std::filesystem::current_path();
        // Inside Dir() a relative folder made by mistake would appear where the last check looks.
        // The old folder is restored before any check, because a failing ASSERT returns at once
        // and would leave later tests in the wrong place.
        std::filesystem::current_path(Dir());
        LogSettings settings;
        const bool read = ReadLogSettings(nullptr, settings);
        std::filesystem::current_path(before);
        EXPECT_FALSE(read);
        ASSERT_EQ(boxes.Boxes().size(), shown + 1);
        const std::string text = boxes.Boxes().back().text;
        EXPECT_EQ(text.rfind("Write to log path " + relative + ".\r\nError 0xA1 - ", 0), 0u)
            << text;
        EXPECT_NE(text.find("LogPath '" + relative + "' is no absolute path"), std::string::npos)
            << text;
        EXPECT_FALSE(std::filesystem::exists(Dir() / relative));
    }
}

TEST_F(RootSettingsTest, AnUnreadableLogPathEndsTheStartAfterTheReadersReport) {
    // One character over the limit makes the read itself fail, which is a different path from a
    // missing LogPath: no default folder is used.
    CurrentConfigKey().SetString("LogPath", std::string(kMaxRegStringChars + 1, 'x'));
    LogSettings settings;
    EXPECT_FALSE(ReadLogSettings(nullptr, settings));
    const auto shown = boxes.Boxes();
    // The order matters: first the reader's box with its own code 0xEA, then the box that ends the
    // start, which has no code left to show and says 0x0.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text.rfind("Reading string value 'LogPath' from register.\r\nError 0xEA", 0),
              0u)
        << shown[0].text;
    EXPECT_EQ(shown[1].text.rfind("Reading string value 'HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\"
                                  "zorptray' from register.\r\nError 0x0 - ",
                                  0),
              0u)
        << shown[1].text;
}

TEST_F(RootSettingsTest, ADefaultFolderThatCannotBeMadeEndsTheStart) {
    std::ofstream(Dir() / "blocked") << "a file where a folder should be";
    // Replaces the value from SetUp. No folder can be made below a regular file, so creating the
    // default folder has to fail.
    setenv("XDG_STATE_HOME", (Dir() / "blocked").c_str(), 1);
    LogSettings settings;
    EXPECT_FALSE(ReadLogSettings(nullptr, settings));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    // Only "Error 0x" is fixed here; the code itself is left open.
    EXPECT_EQ(boxes.Boxes()[0].text.rfind(
                  "Create file " + (Dir() / "blocked" / "KORRIND" / "zorptray").string() +
                      ".\r\nError 0x",
                  0),
              0u)
        << boxes.Boxes()[0].text;
    EXPECT_EQ(events.Records().size(), 1u);
}

TEST_F(RootSettingsTest, TheWriteProofLeavesNoFileBehindAndSparesOthers) {
    const auto folder = Dir() / "logs";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "test.fpc") << "someone's";
    EXPECT_EQ(ProveLogFolderWritable(folder), 0u);
    // The empty braces make the end iterator, so this counts the folder's entries. One entry means
    // that only the file that was there before is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    EXPECT_TRUE(std::filesystem::exists(folder / "test.fpc"));
}

TEST_F(RootSettingsTest, SplitsAtEveryDoubleSemicolon) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitDoubleSemicolon("A;;1700000000"), (V{"A", "1700000000"}));
    EXPECT_EQ(SplitDoubleSemicolon("A;;"), (V{"A", ""}));
    EXPECT_EQ(SplitDoubleSemicolon("A"), (V{"A"}));
    // Pairs are taken from the left. Of the three semicolons the first two separate, and the third
    // stays at the head of the next part, as ";1".
    EXPECT_EQ(SplitDoubleSemicolon("A;;;1;;x"), (V{"A", ";1", "x"}));
}

TEST_F(RootSettingsTest, RewritesOnlyTheLastEntryOfItsCsProfile) {
    // "A" occurs twice and only its later entry changes. "a;;4" stands behind it but differs in
    // case, and "junk" has no separator; both stay. The new time does not fit in 32 bits, so a
    // narrower type would show.
    std::vector<std::string> entries{"A;;1", "B;;2", "junk", "A;;3", "a;;4"};
    SetLastCrlUpdate(entries, "A", 9999999999);
    EXPECT_EQ(entries, (std::vector<std::string>{"A;;1", "B;;2", "junk", "A;;9999999999", "a;;4"}));
    // A name without an entry gets a new one at the end.
    SetLastCrlUpdate(entries, "C", 5);
    EXPECT_EQ(entries.back(), "C;;5");
}

TEST_F(RootSettingsTest, WritesLastCrlUpdateKeepingOtherProfilesEntries) {
    // "A" is stored second, so the result shows that its entry is replaced where it stands, while
    // "C" is appended.
    CurrentConfigKey().SetMultiString("LastCrlUpdate", {"B;;2", "A;;1"});
    ASSERT_EQ(WriteLastCrlUpdate("A", 1700000000), 1);
    ASSERT_EQ(WriteLastCrlUpdate("C", 1700000060), 1);
    std::vector<std::string> entries;
    ASSERT_EQ(ReadRegStringArray("LastCrlUpdate", entries), 1);
    EXPECT_EQ(entries, (std::vector<std::string>{"B;;2", "A;;1700000000", "C;;1700000060"}));
}

}  // namespace
}  // namespace daskel::handler
