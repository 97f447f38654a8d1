#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "handler/common/types/FileCollection.h"
#include "tests/handler/support/TestSinks.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class FileCollectionTest : public testing::HandlerTest {
  protected:
    void File(const std::string& name) const { std::ofstream(Dir() / name) << "x"; }
    Names Collect(std::vector<std::string> masks, Names start = {}) const {
        EXPECT_EQ(CollectFilesByMasks(Dir(), start, std::move(masks)), 0u);
        return start;
    }
};

TEST_F(FileCollectionTest, CollectsByMaskInMaskOrderEachNameOnce) {
    for (const char* name : {"b.txt", "a.doc", "a.txt", "A.TXT", "readme", ".hidden", "a.txtx"}) {
        File(name);
    }
    struct Case {
        std::vector<std::string> masks;
        Names expected;
    } cases[] = {
        {{"*.txt", "a*"}, {"A.TXT", "a.txt", "b.txt", "a.doc", "a.txtx"}},
        {{"*.*"}, {".hidden", "a.doc", "A.TXT", "a.txt", "a.txtx", "b.txt", "readme"}},
        {{"*"}, {".hidden", "a.doc", "A.TXT", "a.txt", "a.txtx", "b.txt", "readme"}},
        {{"?.DOC"}, {"a.doc"}},
        {{"*.xml", "read*"}, {"readme"}},
        {{}, {}},
        {{""}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Collect(c.masks), c.expected) << ::testing::PrintToString(c.masks);
    }
}

TEST_F(FileCollectionTest, KeepsWhatTheListHeldAndAddsNoDuplicate) {
    File("a.txt");
    File("b.txt");
    EXPECT_EQ(Collect({"*.txt"}, {"z", "b.txt"}), (Names{"z", "b.txt", "a.txt"}));
}

TEST_F(FileCollectionTest, TakesRegularFilesOnly) {
    File("plain.txt");
    fs::create_directory(Dir() / "folder.txt");
    fs::create_symlink(Dir() / "plain.txt", Dir() / "link.txt");
    fs::create_symlink(Dir() / "missing", Dir() / "dangling.txt");
    ASSERT_EQ(mkfifo((Dir() / "fifo.txt").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (Dir() / "sock.txt").string();
    if (sockPath.size() < sizeof addr.sun_path) {
        std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    File(".out.txt.1a2b.daskel-part");
    EXPECT_EQ(Collect({"*.txt", "*"}), (Names{"plain.txt"}));
    close(sock);
}

TEST_F(FileCollectionTest, MatchesCyrillicNamesWithoutRegardToCase) {
    File("отчёт.тхт");
    EXPECT_EQ(Collect({"*.ТХТ"}), (Names{"отчёт.тхт"}));
}

TEST_F(FileCollectionTest, AFolderThatCannotBeListedIsAnError) {
    File("file");
    Names selected{"kept"};
    EXPECT_EQ(CollectFilesByMasks(Dir() / "missing", selected, {"*"}), 3u);
    EXPECT_EQ(CollectFilesByMasks(Dir() / "file", selected, {"*"}), 3u);
    EXPECT_EQ(selected, (Names{"kept"}));
}

// Files that come and go while the folder is listed (another program at work there) are
// passed over; they never fail the listing of the files that stay.
TEST_F(FileCollectionTest, FilesVanishingDuringTheListingAreSkipped) {
    File("stays.txt");
    std::atomic<bool> stop{false};
    std::thread churner([&] {
        for (int i = 0; i < 200000 && !stop; ++i) {
            const fs::path path = Dir() / ("churn" + std::to_string(i % 64) + ".txt");
            std::ofstream(path) << "x";
            unlink(path.c_str());
        }
    });
    int failures = 0;
    int missing = 0;
    for (int round = 0; round < 3000; ++round) {
        Names selected;
        if (CollectFilesByMasks(Dir(), selected, {"*"}) != 0) {
            ++failures;
        } else if (std::find(selected.begin(), selected.end(), "stays.txt") == selected.end()) {
            ++missing;
        }
    }
    stop = true;
    churner.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(missing, 0);
}

TEST_F(FileCollectionTest, ConvertsSlashesUnlessThePathIsAbsolute) {
    EXPECT_EQ(ConvertSlashesToBackslashes("a/b/c"), "a\\b\\c");
    EXPECT_EQ(ConvertSlashesToBackslashes("/a/b"), "/a/b");
    EXPECT_EQ(ConvertSlashesToBackslashes("a\\b/"), "a\\b\\");
    EXPECT_EQ(JoinPath("/in", "a\\b.txt"), fs::path("/in/a\\b.txt"));
}

}  // namespace
}  // namespace daskel::handler
