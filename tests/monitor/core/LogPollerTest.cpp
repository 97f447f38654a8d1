// What one scan hands over: the newest day's files in rotation order, each read from where
// the last read ended, whole records only, and the previous day's last records before the
// new day's first; and what scans hand over while the handler writes and a tool rotates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

#include "monitor/core/LogPoller.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace daskel::monitor {
namespace {

using handler::testing::LocalMoment;
using testing::AppendFile;

struct Scanned {
    std::vector<RecordBatch> batches;
    std::vector<PollProblem> problems;

    // "<kind>:<text>" of every record, in order; continuations as "+<text>".
    std::vector<std::string> Records() const {
        std::vector<std::string> out;
        for (const auto& batch : batches) {
            const char* kind = batch.kind == LogKind::Operations ? "ops:" : "err:";
            if (!batch.continuation.empty()) {
                out.push_back(std::string("+") + batch.continuation);
            }
            for (const auto& record : batch.records) {
                out.push_back(kind + std::string(batch.TextOf(record)));
            }
        }
        return out;
    }
};

class LogPollerTest : public testing::MonitorTest {
  protected:
    Scanned Scan(LogPoller& poller) {
        Scanned scanned;
        poller.Scan(
            [&](RecordBatch&& batch) {
                scanned.batches.push_back(std::move(batch));
                return true;
            },
            [&](const PollProblem& problem) { scanned.problems.push_back(problem); });
        return scanned;
    }
    static std::string Stamp(int hour, int minute, int second, int day = 5) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/03/2024 | ", hour, minute, second,
                      day);
        return text;
    }
    static std::string Operation(const std::string& stamp, const std::string& message,
                                 const std::string& profile = "p") {
        return stamp + "Profile: " + profile + " | Success | " + message + "\r\n";
    }
};

TEST_F(LogPollerTest, FirstScanReadsTheNewestDaysFilesInRotationOrder) {
    clock.Set(LocalMoment(2024, 3, 2, 12, 0, 0));
    // Listed in no particular order; .100 must come after .11, and the base file first.
    const std::pair<const char*, const char*> files[] = {
        {"2024.03.02.11 p.txt", "eleven"},       {"2024.03.01 p.txt", "yesterday"},
        {"2024.03.02.100 p.txt", "hundred"},     {"2024.03.02 p.txt", "base"},
        {"2024.03.02.01 p.txt", "one"},          {"2024.03.03 p.txt", "tomorrow"},
        {"2024.03.02 a p.txt", "other profile"},
    };
    for (const auto& [name, message] : files) {
        AppendFile(Logs() / name, Operation(Stamp(9, 0, 0, 2), message));
    }
    AppendFile(Logs() / "2024.03.02 p - errors.txt", Stamp(9, 0, 0, 2) + "Error 0x5 - x. \r\n");

    LogPoller poller(Logs(), {"p"});
    EXPECT_EQ(Scan(poller).Records(),
              (std::vector<std::string>{"ops:base", "ops:one", "ops:eleven", "ops:hundred",
                                        "err:Error 0x5 - x. "}));
    EXPECT_TRUE(Scan(poller).batches.empty());
}

TEST_F(LogPollerTest, HandsOverOnlyWhatIsNewAndEveryRecordOfTheSameSecond) {
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    Write("p", 0, "Rule 1. first");
    LogPoller poller(Logs(), {"p"});
    EXPECT_EQ(Scan(poller).Records(), (std::vector<std::string>{"ops:Rule 1. first"}));
    // The same second as the record already shown.
    Write("p", 0, "Rule 1. second");
    Write("p", 5, "Rule 1. third");
    EXPECT_EQ(Scan(poller).Records(),
              (std::vector<std::string>{"ops:Rule 1. second", "ops:Rule 1. third",
                                        "err:Error 0x5 - Access is denied. Rule 1. "}));
    EXPECT_TRUE(Scan(poller).batches.empty());
}

TEST_F(LogPollerTest, AHalfWrittenLineWaitsUntilItsLineEnd) {
    const auto log = Logs() / "2024.03.05 p.txt";
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    AppendFile(log, Operation(Stamp(9, 0, 0), "whole"));
    AppendFile(log, Stamp(9, 0, 1) + "Profile: p | Error | Rule 1. half");
    LogPoller poller(Logs(), {"p"});
    EXPECT_EQ(Scan(poller).Records(), (std::vector<std::string>{"ops:whole"}));
    EXPECT_TRUE(Scan(poller).batches.empty());
    AppendFile(log, " and the rest\r\n");
    const Scanned scanned = Scan(poller);
    ASSERT_EQ(scanned.Records(), (std::vector<std::string>{"ops:Rule 1. half and the rest"}));
    EXPECT_FALSE(scanned.batches[0].records[0].success);
}

TEST_F(LogPollerTest, AStampedLineBeginsAnErrorsRecordAndAForeignLineIsAFailureOfItsOwn) {
    // Written before names were escaped: a name with line ends inside a record.
    const auto errors = Logs() / "2024.03.05 p - errors.txt";
    AppendFile(errors, "stray line before the first record\r\n");
    AppendFile(errors, Stamp(9, 0, 0) + "QCERT error 0xE0700030 - Bad. Rule 2. \r\n" +
                           "QCERT stek, error number 1\r\n" + "Data: 'in/x\r\n" + Stamp(9, 0, 0) +
                           "forged | line'\r\n");
    AppendFile(Logs() / "2024.03.05 p.txt", Operation(Stamp(9, 0, 0), "Rule 1. file a") +
                                                Stamp(9, 0, 0) +
                                                "Profile: other | Success | fake\r\n");
    LogPoller poller(Logs(), {"p"});
    const Scanned scanned = Scan(poller);
    EXPECT_EQ(scanned.Records(),
              (std::vector<std::string>{
                  "ops:Rule 1. file a", "ops:" + Stamp(9, 0, 0) + "Profile: other | Success | fake",
                  "err:QCERT error 0xE0700030 - Bad. Rule 2. \nQCERT stek, error number 1\n"
                  "Data: 'in/x",
                  "err:forged | line'"}));
    const auto& foreign = scanned.batches[0].records[1];
    EXPECT_TRUE(foreign.foreign);
    EXPECT_FALSE(foreign.success);
    EXPECT_TRUE(foreign.stamped);
}

TEST_F(LogPollerTest, LinesWrittenAfterARecordWasHandedOverContinueIt) {
    const auto errors = Logs() / "2024.03.05 p - errors.txt";
    AppendFile(Logs() / "2024.03.05 p.txt", "");
    AppendFile(errors, Stamp(9, 0, 0) + "Error 0x5 - Access is denied. Rule 1. \r\n");
    LogPoller poller(Logs(), {"p"});
    EXPECT_EQ(Scan(poller).Records(),
              (std::vector<std::string>{"err:Error 0x5 - Access is denied. Rule 1. "}));
    AppendFile(errors, "stack line 1\r\nstack line 2\r\n" + Stamp(9, 0, 1) +
                           "Ostrel AC Daskel Uninitialization\r\n");
    EXPECT_EQ(Scan(poller).Records(),
              (std::vector<std::string>{"+stack line 1\nstack line 2",
                                        "err:Ostrel AC Daskel Uninitialization"}));
}

TEST_F(LogPollerTest, ANewDayHandsOverThePreviousDaysLastRecordsFirst) {
    clock.Set(LocalMoment(2024, 3, 5, 23, 59, 58));
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    Write("p", 0, "Rule 1. evening");
    LogPoller poller(Logs(), {"p"});
    EXPECT_EQ(Scan(poller).Records(), (std::vector<std::string>{"ops:Rule 1. evening"}));
    clock.Set(LocalMoment(2024, 3, 5, 23, 59, 59));
    Write("p", 5, "Rule 1. late");
    clock.Set(LocalMoment(2024, 3, 6, 0, 0, 1));
    Write("p", 0, "Rule 1. morning");
    ASSERT_TRUE(std::filesystem::exists(Logs() / "2024.03.06 p.txt"));
    EXPECT_EQ(Scan(poller).Records(),
              (std::vector<std::string>{"ops:Rule 1. late", "ops:Rule 1. morning",
                                        "err:Error 0x5 - Access is denied. Rule 1. "}));
    // Yesterday's files are left alone from now on.
    AppendFile(Logs() / "2024.03.05 p.txt", Operation(Stamp(23, 59, 59), "too late"));
    EXPECT_TRUE(Scan(poller).batches.empty());
}

TEST_F(LogPollerTest, RotationLosesNoRecord) {
    handler::SetLogSizeLimit(400);  // 400,000 bytes a file
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    LogPoller poller(Logs(), {"p"});
    const std::string padding(300, 'x');
    std::vector<std::string> expected;
    std::vector<std::string> seen;
    for (int i = 0; i < 3000; ++i) {
        const std::string message = "Rule 1. record " + std::to_string(i) + " " + padding;
        Write("p", 0, message);
        expected.push_back("ops:" + message);
        if (i % 701 == 0) {
            for (auto& record : Scan(poller).Records()) {
                seen.push_back(record);
            }
        }
    }
    for (auto& record : Scan(poller).Records()) {
        seen.push_back(record);
    }
    ASSERT_TRUE(std::filesystem::exists(Logs() / "2024.03.05.02 p.txt"));
    EXPECT_EQ(seen, expected);
}

// The handler's writer in cycles that keep their files open, without a pause between records,
// on a thread of its own until it is stopped; the test's thread scans and rotates.
class NeverPausingWriter {
  public:
    static constexpr int kCycle = 100;  // records a cycle writes with its files kept open

    explicit NeverPausingWriter(std::filesystem::path logs)
        : logs_(std::move(logs)), thread_([this] { Run(); }) {}
    ~NeverPausingWriter() { Stop(); }

    int Written() const { return written_; }
    // Waits until the writer has written this many records.
    void WaitUntilWritten(int count) const {
        while (written_ < count) {
            std::this_thread::yield();
        }
    }
    // Ends it after a few more cycles, once they are written; the count of records.
    int Stop() {
        if (thread_.joinable()) {
            WaitUntilWritten(written_ + 2 * kCycle);
            stop_ = true;
            thread_.join();
        }
        return written_;
    }

  private:
    void Run() {
        handler::LogFileNames names;
        while (!stop_) {
            handler::KeepLogFilesOpen cycle;
            for (int j = 0; j < kCycle; ++j) {
                ASSERT_EQ(handler::WriteLog(logs_, names, "p", 0, "Rule 1. record %s", {}, {},
                                            {std::to_string(written_.load())}),
                          0u);
                ++written_;
            }
        }
    }

    std::filesystem::path logs_;
    std::atomic<int> written_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The record numbers the scans showed, and the highest of them.
struct ShownRecords {
    std::vector<int> numbers;
    std::vector<std::string> others;
    int Last() const { return numbers.empty() ? -1 : numbers.back(); }
    void Add(const Scanned& scanned) {
        for (const std::string& record : scanned.Records()) {
            static const std::string kPrefix = "ops:Rule 1. record ";
            if (record.compare(0, kPrefix.size(), kPrefix) == 0) {
                numbers.push_back(std::stoi(record.substr(kPrefix.size())));
            } else {
                others.push_back(record);
            }
        }
    }
};

// The record numbers in the operations logs and their copies at the end.
std::set<int> NumbersInFiles(const std::filesystem::path& logs) {
    std::set<int> numbers;
    static const std::regex record(R"(\| Rule 1\. record ([0-9]+)\r$)");
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        std::smatch match;
        // A copy may end in the part of a record it caught being written: not a record.
        while (std::getline(in, line) && !in.eof()) {
            if (std::regex_search(line, match, record)) {
                numbers.insert(std::stoi(match[1].str()));
            }
        }
    }
    return numbers;
}

TEST_F(LogPollerTest, RotationByRenameWhileTheWriterNeverPausesLosesNoRecord) {
    // The handler's writer in cycles that keep their files open, without a pause between
    // records; four times meanwhile a rotating tool renames the operations log away, once the
    // monitor has read from it; the monitor scans all along.
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    const auto log = Logs() / "2024.03.05 p.txt";
    LogPoller poller(Logs(), {"p"});
    ShownRecords shown;
    int records = 0;
    {
        NeverPausingWriter writer(Logs());
        int firstOfFile = 0;  // the first record of a cycle begun after the last rename
        for (int k = 1; k <= 4; ++k) {
            // The monitor has read from the file about to be renamed (the writer may still
            // be writing into the one renamed last, which the monitor reads too).
            while (shown.Last() < firstOfFile || !std::filesystem::exists(log)) {
                shown.Add(Scan(poller));
            }
            std::filesystem::rename(log, Logs() / ("2024.03.05 p.txt." + std::to_string(k)));
            const int kCycle = NeverPausingWriter::kCycle;
            firstOfFile = (writer.Written() + kCycle) / kCycle * kCycle;
        }
        records = writer.Stop();
    }
    shown.Add(Scan(poller));
    shown.Add(Scan(poller));
    EXPECT_TRUE(shown.others.empty()) << shown.others.front();
    std::vector<int> expected(records);
    std::iota(expected.begin(), expected.end(), 0);
    const auto [read, wanted] =
        std::mismatch(shown.numbers.begin(), shown.numbers.end(), expected.begin(), expected.end());
    EXPECT_TRUE(read == shown.numbers.end() && wanted == expected.end())
        << "in place of " << (wanted == expected.end() ? "nothing" : std::to_string(*wanted))
        << ": " << (read == shown.numbers.end() ? "nothing" : std::to_string(*read)) << "; "
        << shown.numbers.size() << " read";
    EXPECT_TRUE(std::filesystem::exists(Logs() / "2024.03.05 p.txt.4"));
}

TEST_F(LogPollerTest, CopytruncateWhileTheWriterNeverPausesLosesNothingACopyHolds) {
    // Four times a rotating tool copies the operations log aside (older copies renamed up a
    // number first) and empties it, while the writer goes on; each time some records were
    // written after the monitor's last look, so that they are in the copy alone.
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    const auto log = Logs() / "2024.03.05 p.txt";
    LogPoller poller(Logs(), {"p"});
    ShownRecords shown;
    int firstOfFile = 0;  // no record below it is in the file under the name
    {
        NeverPausingWriter writer(Logs());
        for (int k = 1; k <= 4; ++k) {
            // The monitor has read from the file that is about to be copied.
            while (shown.Last() < firstOfFile) {
                shown.Add(Scan(poller));
            }
            writer.WaitUntilWritten(writer.Written() + 50);
            for (int older = k - 1; older >= 1; --older) {
                std::filesystem::rename(Logs() / ("2024.03.05 p.txt." + std::to_string(older)),
                                        Logs() / ("2024.03.05 p.txt." + std::to_string(older + 1)));
            }
            std::filesystem::copy_file(log, Logs() / "2024.03.05 p.txt.1");
            std::filesystem::resize_file(log, 0);
            // The record being written meanwhile may have gone before the emptying.
            firstOfFile = writer.Written() + 1;
        }
        writer.Stop();
    }
    shown.Add(Scan(poller));
    shown.Add(Scan(poller));
    EXPECT_TRUE(shown.others.empty()) << shown.others.front();
    // Once each and in order: every number higher than the one before.
    EXPECT_TRUE(std::adjacent_find(shown.numbers.begin(), shown.numbers.end(),
                                   std::greater_equal<int>()) == shown.numbers.end());
    // Every record that a file holds (the lines written between a copy and its emptying are
    // in none).
    std::vector<int> missing;
    const std::set<int> seen(shown.numbers.begin(), shown.numbers.end());
    for (int number : NumbersInFiles(Logs())) {
        if (!seen.count(number)) {
            missing.push_back(number);
        }
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " not shown, the first " << missing.front()
                                 << " last " << missing.back();
    EXPECT_TRUE(std::filesystem::exists(Logs() / "2024.03.05 p.txt.4"));
}

TEST_F(LogPollerTest, TwoRenamesBetweenTwoLooksWhileTheWriterNeverPausesLoseNothing) {
    // The log renamed away, its successor written and renamed away too before the monitor
    // looks again; three times over.
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    const auto log = Logs() / "2024.03.05 p.txt";
    LogPoller poller(Logs(), {"p"});
    ShownRecords shown;
    int records = 0;
    {
        NeverPausingWriter writer(Logs());
        // Once the writer writes into a file under the name.
        const auto written = [&] {
            std::error_code ec;
            while (!(std::filesystem::exists(log, ec) && std::filesystem::file_size(log, ec) > 0)) {
                std::this_thread::yield();
            }
        };
        const auto rotated = [&](int number) {
            return Logs() / ("2024.03.05 p.txt." + std::to_string(number));
        };
        for (int k = 1; k <= 3; ++k) {
            // The monitor has read from the file under the name: a record written after it
            // was there.
            written();
            const int inFile = writer.Written();
            while (shown.Last() < inFile) {
                shown.Add(Scan(poller));
            }
            for (int older = 2 * k - 2; older >= 1; --older) {
                std::filesystem::rename(rotated(older), rotated(older + 1));
            }
            std::filesystem::rename(log, rotated(1));
            written();
            for (int older = 2 * k - 1; older >= 1; --older) {
                std::filesystem::rename(rotated(older), rotated(older + 1));
            }
            std::filesystem::rename(log, rotated(1));
        }
        records = writer.Stop();
    }
    shown.Add(Scan(poller));
    shown.Add(Scan(poller));
    std::vector<int> expected(static_cast<size_t>(records));
    std::iota(expected.begin(), expected.end(), 0);
    const auto [read, wanted] =
        std::mismatch(shown.numbers.begin(), shown.numbers.end(), expected.begin(), expected.end());
    EXPECT_TRUE(read == shown.numbers.end() && wanted == expected.end())
        << "in place of " << (wanted == expected.end() ? -1 : *wanted) << ": "
        << (read == shown.numbers.end() ? -1 : *read) << "; " << shown.numbers.size() << " read";
    EXPECT_TRUE(shown.others.empty());
    EXPECT_TRUE(std::filesystem::exists(Logs() / "2024.03.05 p.txt.6"));
}

TEST_F(LogPollerTest, ARecordBegunInsideARecordIsOneOfItsOwnWithItsTimeAndResult) {
    // The handler killed while it wrote a record in each log, and the next run's failure.
    const std::string torn[2] = {Stamp(9, 0, 1) + "Profile: p | Success | Rule 1. File '/in/a",
                                 Stamp(9, 0, 1) + "Error 0x5 - Access is denied. Rule 1. Fi"};
    AppendFile(Logs() / "2024.03.05 p.txt",
               torn[0] + Stamp(9, 0, 7) + "Profile: p | Error | Rule 2. b\r\n");
    AppendFile(Logs() / "2024.03.05 p - errors.txt",
               torn[1] + Stamp(9, 0, 7) + "Error 0x2 - Not found. Rule 2. \r\nstack\r\n");
    LogPoller poller(Logs(), {"p"});
    const Scanned scanned = Scan(poller);
    ASSERT_EQ(scanned.Records(),
              (std::vector<std::string>{"ops:Rule 1. File '/in/a", "ops:Rule 2. b",
                                        "err:Error 0x5 - Access is denied. Rule 1. Fi",
                                        "err:Error 0x2 - Not found. Rule 2. \nstack"}));
    const auto at = [](int second) {
        return handler::LogDateTime{2024, 3, 5, 9, 0, second}.Seconds();
    };
    for (const RecordBatch& batch : scanned.batches) {
        ASSERT_EQ(batch.records.size(), 2u);
        EXPECT_EQ(batch.records[0].time, at(1));
        EXPECT_EQ(batch.records[1].time, at(7));
        EXPECT_EQ(batch.records[1].offset, torn[batch.kind == LogKind::Operations ? 0 : 1].size());
    }
    EXPECT_TRUE(scanned.batches[0].records[0].success);
    EXPECT_FALSE(scanned.batches[0].records[1].success);
}

TEST_F(LogPollerTest, AFileReplacedOrCutShortIsReadFromItsStart) {
    const auto log = Logs() / "2024.03.05 p.txt";
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    AppendFile(log, Operation(Stamp(9, 0, 0), "one") + Operation(Stamp(9, 0, 1), "two"));
    LogPoller poller(Logs(), {"p"});
    EXPECT_EQ(Scan(poller).Records().size(), 2u);
    std::filesystem::remove(log);
    AppendFile(log, Operation(Stamp(9, 0, 2), "new"));
    EXPECT_EQ(Scan(poller).Records(), (std::vector<std::string>{"ops:new"}));
}

TEST_F(LogPollerTest, MissingLogsAreReportedOnceUntilTheyAreBack) {
    AppendFile(Logs() / "2024.03.05 p.txt", Operation(Stamp(9, 0, 0), "one"));
    LogPoller poller(Logs(), {"p"});
    Scanned scanned = Scan(poller);
    ASSERT_EQ(scanned.problems.size(), 1u);
    EXPECT_EQ(scanned.problems[0].code, 2u);
    EXPECT_EQ(Text(scanned.problems[0].action, scanned.problems[0].argument),
              "Search files by template " + (Logs() / "????.??.??* p - errors.txt").string());
    EXPECT_TRUE(scanned.batches.empty());
    EXPECT_TRUE(Scan(poller).problems.empty());
    AppendFile(Logs() / "2024.03.05 p - errors.txt", "");
    scanned = Scan(poller);
    EXPECT_TRUE(scanned.problems.empty());
    EXPECT_EQ(scanned.Records(), (std::vector<std::string>{"ops:one"}));

    std::filesystem::remove_all(Logs());
    EXPECT_EQ(Scan(poller).problems.size(), 1u);
    EXPECT_TRUE(Scan(poller).problems.empty());
}

TEST_F(LogPollerTest, ReadsBothEditionsAndTheOtherPlatformsCodePage) {
    platform::SetEdition(platform::Edition::Russian);
    Write("отчёт", 0, "Правило 1. готово");
    Write("отчёт", 5, "Правило 2. сбой");
    // A record of the other platform's Russian edition, in cp1251.
    const std::string cp1251 =
        *platform::FromUtf8(Stamp(10, 0, 1) + "Профиль: отчёт | Ошибка | Правило 3. старый\r\n",
                            platform::CodePage::Cp1251);
    AppendFile(Logs() / "2024.03.05 отчёт.txt", cp1251);
    LogPoller poller(Logs(), {"отчёт"});
    const Scanned scanned = Scan(poller);
    ASSERT_EQ(scanned.Records(),
              (std::vector<std::string>{"ops:Правило 1. готово", "ops:Правило 2. сбой",
                                        "ops:Правило 3. старый",
                                        "err:Ошибка 0x5 - Отказано в доступе. Rule 1. "}));
    EXPECT_TRUE(scanned.batches[0].records[0].success);
    EXPECT_FALSE(scanned.batches[0].records[1].success);
    EXPECT_FALSE(scanned.batches[0].records[2].success);
}

}  // namespace
}  // namespace daskel::monitor
