// Where the monitor looks for the logs, from the handler's key or the command line.
#include <gtest/gtest.h>

#include "monitor/core/LogFolderChoice.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace daskel::monitor {
namespace {

namespace fs = std::filesystem;
using Next = LogFolderChoice::Next;
using platform::RegistryKey;

class LogFolderChoiceTest : public testing::MonitorTest {
  protected:
    fs::path DefaultFolder() const { return Dir() / "state" / "KORRIND" / "zorptray"; }
};

TEST_F(LogFolderChoiceTest, TheHandlersKeyGivesLogPathOrTheDefaultFolder) {
    RegistryKey root;
    ASSERT_EQ(RegistryKey::Create(kRootKeyPath, root), 0u);
    // Missing, then empty: the default folder, made with its parent.
    for (int round = 0; round < 2; ++round) {
        const LogFolderChoice choice = ChooseLogFolder({"/ignored", "x"});
        EXPECT_EQ(choice.next, Next::Run);
        EXPECT_EQ(choice.folder, DefaultFolder());
        EXPECT_TRUE(fs::is_directory(DefaultFolder()));
        fs::remove_all(Dir() / "state" / "KORRIND");
        root.SetString(kLogPathValue, "");
    }
    // Set: used as it stands, without any test.
    root.SetString(kLogPathValue, "/var/log/nowhere");
    EXPECT_EQ(ChooseLogFolder({}).folder, "/var/log/nowhere");
    EXPECT_FALSE(fs::exists(DefaultFolder()));
    // Too long to read: reported (above every window), and the default folder.
    root.SetString(kLogPathValue, std::string(kMaxRegStringChars + 1, 'a'));
    EXPECT_EQ(ChooseLogFolder({}).folder, DefaultFolder());
    ASSERT_EQ(reports.All().size(), 1u);
    EXPECT_TRUE(reports.All()[0].systemModal);
    EXPECT_EQ(reports.All()[0].text.substr(0, 29), "Reading string value 'LogPath");
}

TEST_F(LogFolderChoiceTest, WithoutTheKeyTheFirstOfTwoArgumentsOrTheUser) {
    struct Case {
        std::vector<std::string> arguments;
        Next next;
        fs::path folder;
    };
    const Case cases[] = {
        {{"/data/logs", "x"}, Next::Run, "/data/logs"},
        {{"'/data/logs'", "'x'"}, Next::Run, "/data/logs"},
        {{"relative", "x", "y"}, Next::Run, fs::current_path() / "relative"},
        {{"/data/logs"}, Next::AskUser, ""},
        {{"", "x"}, Next::AskUser, ""},
        {{}, Next::AskUser, ""},
    };
    for (const auto& c : cases) {
        const LogFolderChoice choice = ChooseLogFolder(c.arguments);
        EXPECT_EQ(choice.next, c.next) << c.arguments.size();
        EXPECT_EQ(choice.folder, c.folder);
    }
    EXPECT_TRUE(reports.Texts().empty());
    EXPECT_TRUE(IsUsableLogFolder(Logs()));
    EXPECT_FALSE(IsUsableLogFolder("logs"));
    EXPECT_FALSE(IsUsableLogFolder(Logs() / "missing"));
}

}  // namespace
}  // namespace daskel::monitor
