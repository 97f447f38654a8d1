// Damaged, foreign and hostile log folders through the monitor's reading core, as the window
// drives it: profiles found from the names, scans handing batches to the record lists. What
// each list holds at the end says whether a record was lost, glued to another or shown.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "monitor/core/LogFiles.h"
#include "monitor/core/LogPoller.h"
#include "monitor/core/RecordStore.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace daskel::monitor {
namespace {

namespace fs = std::filesystem;
using testing::AppendFile;

// The window's side: the profiles found at the start, a list per profile and kind.
class ReadingCore {
  public:
    explicit ReadingCore(fs::path folder) : folder_(std::move(folder)) {}

    // Must run before the first Scan, since the poller and the lists are made here. A batch names
    // its profile by index, so lists_ gets one pair of lists for each entry of profiles_, in the
    // same order. The profiles are not looked for again: files a situation adds after the start
    // bring no new ones.
    void Start() {
        std::vector<LogFileEntry> entries;
        ASSERT_EQ(ListLogFiles(folder_, entries), 0u);
        profiles_ = DiscoverProfiles(entries);
        poller_ = std::make_unique<LogPoller>(folder_, profiles_);
        lists_.resize(profiles_.size());
    }
    // atFirstBatch runs once the scan has handed over its first batch, while it reads on.
    void Scan(const std::function<void()>& atFirstBatch = {}) {
        bool first = true;
        poller_->Scan(
            [&](RecordBatch&& batch) {
                // Index 0 holds the operations and 1 the errors; Rows walks the pair in that order
                // and takes index 1 for errors.
                lists_[batch.profile][batch.kind == LogKind::Operations ? 0 : 1].Add(
                    std::move(batch));
                // The hook runs inside the poller's callback, after the batch is stored and before
                // the scan goes on, so what it does to a file falls in the middle of a read. It is
                // tested first because calling an empty std::function throws.
                if (first && atFirstBatch) {
                    atFirstBatch();
                }
                first = false;
                return true;
            },
            [](const PollProblem&) {});
    }

    const std::vector<std::string>& Profiles() const { return profiles_; }
    // "ok <text>" and "FAIL <text>" of the operations list, then "err <text>" of the errors
    // list; a long text as its start and its length.
    std::vector<std::string> Rows(size_t profile) const {
        std::vector<std::string> rows;
        for (int kind = 0; kind < 2; ++kind) {
            const RecordStore& list = lists_[profile][kind];
            for (size_t i = 0; i < list.Count(); ++i) {
                std::string text(list.Text(i));
                if (text.size() > 1000) {
                    // The right side is worked out before the assignment, so the size given is
                    // that of the whole text. The start is 40 bytes, cut without regard to
                    // characters: "Rule 1. " and 2621440 times 'y' becomes those 8 bytes, 32 of
                    // 'y' and "...(2621448 bytes)".
                    text = text.substr(0, 40) + "...(" + std::to_string(text.size()) + " bytes)";
                }
                // The success flag is looked at for operations alone; a row of the errors list is
                // "err" whatever the flag says.
                rows.push_back((kind == 1 ? "err " : list.At(i).success ? "ok " : "FAIL ") + text);
            }
        }
        return rows;
    }

  private:
    fs::path folder_;
    std::vector<std::string> profiles_;
    std::unique_ptr<LogPoller> poller_;
    std::vector<std::array<RecordStore, 2>> lists_;
};

// Bytes read by this process so far (every read and pread counts).
uint64_t BytesRead() {
    // The kernel's counters for this process, one "name: value" pair a line. rchar counts the
    // bytes that read calls return, also those served from the page cache, so the figure does not
    // depend on what the disk had to do.
    std::ifstream io("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") {
            return value;
        }
    }
    return 0;
}

// The start of a log line on the day that the file names below carry, 5 March 2024, day before
// month. Stamp(5) is "09:00:05 05/03/2024 | ", 22 characters, which leaves room in the buffer for
// the closing zero.
std::string Stamp(int second) {
    char text[32];
    std::snprintf(text, sizeof text, "09:00:%02d 05/03/2024 | ", second);
    return text;
}

// An operations record's line, and the same with its line end.
std::string OpLine(int second, const char* word, const std::string& message,
                   const std::string& profile = "p", const char* label = "Profile: ") {
    // OpLine(2, "Error", "y", "q") gives "09:00:02 05/03/2024 | Profile: q | Error | y". With
    // profile "p" and "Success" 45 bytes stand before the message, with "Error" 43; the sizes
    // given in the situations below build on this.
    return Stamp(second) + label + profile + " | " + word + " | " + message;
}
std::string Op(int second, const char* word, const std::string& message,
               const std::string& profile = "p", const char* label = "Profile: ") {
    return OpLine(second, word, message, profile, label) + "\r\n";
}

std::string Cp(const std::string& utf8, platform::CodePage page) {
    // The result is dereferenced without a test, so the text may hold only characters that the
    // code page has.
    return *platform::FromUtf8(utf8, page);
}

// The two names differ by " - errors" alone. A profile is found only when both of its logs exist,
// so a situation about p has to make both files, if need be an empty one.
constexpr const char* kOps = "2024.03.05 p.txt";
constexpr const char* kErrors = "2024.03.05 p - errors.txt";
constexpr const char* kRotated = "2024.03.05 p.txt.1";  // a name the monitor does not read

// Steps is public because the table of situations, outside the class, names it in its function
// types; being nested, it can still reach the private names_.
class LogFolderSituationsTest : public testing::MonitorTest {
  public:
    // What a situation does: writes files through these and scans at the points it chooses.
    struct Steps {
        LogFolderSituationsTest& test;
        ReadingCore& core;
        void Append(const std::string& name, const std::string& bytes) {
            AppendFile(test.Logs() / name, bytes);
        }
        // The file is cut in place and stays the same file under the same name, as a copytruncate
        // rotation leaves it. Rename is the other kind of rotation: the file goes on under another
        // name, and a later Append to the old name makes a new one.
        void Empty(const std::string& name) { CutTo(name, 0); }
        void CutTo(const std::string& name, uint64_t size) {
            fs::resize_file(test.Logs() / name, size);
        }
        uint64_t Size(const std::string& name) { return fs::file_size(test.Logs() / name); }
        void Rename(const std::string& from, const std::string& to) {
            fs::rename(test.Logs() / from, test.Logs() / to);
        }
        void Scan() { core.Scan(); }
        // A scan during which the file is emptied, once its first batch is handed over.
        void ScanEmptyingMeanwhile(const std::string& name) {
            core.Scan([&] { Empty(name); });
        }
        // One record through the handler's own writer.
        void Write(const std::string& profile, const char* format, handler::LogArgs args = {}) {
            // The record gets the time of the test's clock, not of a Stamp. As the expected rows
            // show, each record written this way lands in the operations log and in the errors
            // log.
            ASSERT_EQ(handler::WriteLog(test.Logs(), test.names_[profile], profile, 0, format, {},
                                        {}, args, {}),
                      0u);
        }
    };

  private:
    // Kept per profile, so that successive records of one profile are written with the same names
    // object; the first use of a profile makes an empty one.
    std::map<std::string, handler::LogFileNames> names_;
};

struct Situation {
    // Also becomes the name of the test, so it must be unique and made of ASCII letters, digits
    // and underscores.
    const char* name;
    platform::Edition edition;
    std::function<void(LogFolderSituationsTest::Steps&)> before;  // before the start
    std::function<void(LogFolderSituationsTest::Steps&)> after;   // scans and what comes
    // Compared with what Start finds, order included. Each name here needs its entry in rows,
    // which is looked up with at() and throws when there is none.
    std::vector<std::string> profiles;
    std::map<std::string, std::vector<std::string>> rows;  // of each profile
    // Bytes that reading may take, as a multiple of what the logs hold (0: not looked at):
    // every byte once to find its line's end and once to take the line.
    double readsAtMost = 0;
};

// Before the start: the profile p's operations log holding these records, its errors log none.
std::function<void(LogFolderSituationsTest::Steps&)> Logs(std::string operations) {
    // The text is captured by value because the function returned outlives this call. Members of
    // the fixture that write Logs() get the folder's path instead, as the member hides this
    // function there.
    return [operations](LogFolderSituationsTest::Steps& s) {
        s.Append(kOps, operations);
        s.Append(kErrors, "");
    };
}

// GoogleTest finds this by the parameter's type and prints the name with a failure, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const Situation& situation, std::ostream* out) {
    *out << situation.name;
}

// kLong, 119 bytes, has to stay above kSituations: both are set up at program start in the order
// they are written, and the table copies this text while it is being built.
const std::string kLong =
    "Rule 1. File /srv/exchange/outgoing/report.txt (size: 18231) into "
    "'/srv/exchange/outgoing/report.txt.p7e' (size: 19022)";

// Twelve records of kLong: more than the first kilobyte of their file.
std::string FirstKilobyte() {
    // A record is 45 bytes, the 119 of kLong, " #0" and the line end: 169 bytes, or 170 for #10
    // and #11. The twelve come to 2030 bytes, so a change after them lies well beyond the first
    // kilobyte.
    std::string records;
    for (int i = 0; i < 12; ++i) {
        records += Op(0, "Success", kLong + " #" + std::to_string(i));
    }
    return records;
}
std::vector<std::string> FirstKilobyteRows() {
    std::vector<std::string> rows;
    for (int i = 0; i < 12; ++i) {
        rows.push_back("ok " + kLong + " #" + std::to_string(i));
    }
    return rows;
}
// Equal rows are kept: a log read again from its start has to give its rows a second time.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The expected rows are in the order the lists hold them, operations first, then errors. The
// lambdas take auto& and are called with Steps& through the std::function they are stored in.
const Situation kSituations[] = {
    {"NamesNotInUtf8ArePassedOverAndTheOtherProfilesWatched",
     platform::Edition::English,
     [](auto& s) {
         // A profile of the other platform, its name in cp1251, beside a healthy one.
         s.Append("2024.03.05 \xCF\xF0\xEE\xF4.txt",
                  Cp(Op(0, "Error", "x", "Проф"), platform::CodePage::Cp1251));
         // The second log is there so that the name alone keeps this profile out; with one log it
         // would be passed over anyway. The name is not UTF-8, as 0xCF opens a two-byte character
         // and 0xF0 cannot continue it.
         s.Append("2024.03.05 \xCF\xF0\xEE\xF4 - errors.txt", "");
         s.Append(kOps, Op(0, "Success", "Rule 1. a"));
         s.Append(kErrors, "");
     },
     [](auto& s) { s.Scan(); },
     {"p"},
     {{"p", {"ok Rule 1. a"}}}},

    {"ALogEmptiedAndRegrownPastTheOldPlaceIsReadFromItsStart",
     platform::Edition::English,
     Logs(Op(0, "Success", "Rule 1. one")),
     [](auto& s) {
         s.Scan();
         s.Empty(kOps);
         // The first scan stopped at byte 58, and the new content is 164 + 166 = 330 bytes. The
         // size has grown, so it does not tell that the file was emptied; the content does.
         s.Append(kOps, Op(1, "Error", kLong) + Op(2, "Success", kLong));
         s.Scan();
     },
     {"p"},
     {{"p", {"ok Rule 1. one", "FAIL " + kLong, "ok " + kLong}}}},

    {"CopytruncateRotationWithTheSameFirstRecordIsReadFromItsStart",
     platform::Edition::English,
     Logs(Op(0, "Success", "Rule 1. a") + Op(1, "Success", "Rule 1. b")),
     [](auto& s) {
         s.Scan();
         // Copied away, emptied, and written again from the same second on.
         s.Append(kRotated, Op(0, "Success", "Rule 1. a") + Op(1, "Success", "Rule 1. b"));
         s.Empty(kOps);
         // The first 56 bytes are the same as before, and the 276 bytes now there go past the old
         // place at 112. The difference begins in the second record's stamp. The row "a" is
         // expected twice, as it was written twice, while the copy under kRotated adds no rows.
         s.Append(kOps, Op(0, "Success", "Rule 1. a") + Op(2, "Error", kLong) +
                            Op(3, "Success", "Rule 1. d"));
         s.Scan();
     },
     {"p"},
     {{"p", {"ok Rule 1. a", "ok Rule 1. b", "ok Rule 1. a", "FAIL " + kLong, "ok Rule 1. d"}}}},

    {"ALogRewrittenInPlaceWithTheSameFirstKilobyteIsReadFromItsStart",
     platform::Edition::English,
     Logs(FirstKilobyte() + Op(1, "Success", "Rule 1. last")),
     [](auto& s) {
         s.Scan();
         // The same records, but the last one a failure now, and one more after it.
         s.Empty(kOps);
         // The old place was 2030 + 59 = 2089 and the file now ends at 2146, so neither its size
         // nor its first 2030 bytes show the change. It lies just before the old place, where
         // "Error" stands in the last record instead of "Success".
         s.Append(kOps, FirstKilobyte() + Op(1, "Error", "Rule 1. last") +
                            Op(2, "Success", "Rule 1. more"));
         s.Scan();
     },
     {"p"},
     {{"p", FirstKilobyteRows() + std::vector<std::string>{"ok Rule 1. last"} +
                FirstKilobyteRows() +
                std::vector<std::string>{"FAIL Rule 1. last", "ok Rule 1. more"}}}},

    {"ARecordTheWriterCouldNotFinishAndTookBackIsNoneAndTheRestIsReadOnce",
     platform::Edition::English,
     Logs(Op(0, "Success", "Rule 1. a")),
     [](auto& s) {
         s.Scan();
         // Torn short, and torn past what is kept of a line while its end is awaited.
         for (const std::string& torn :
              {Stamp(1) + "Profile: p | Error | Rule 1. to",
               Stamp(1) + "Profile: p | Error | Rule 1. " + std::string(3 << 20, 'y')}) {
             // The size before the torn text is where the writer cuts back to. The scan in between
             // sees text without a line end and must give no row.
             const uint64_t size = s.Size(kOps);
             s.Append(kOps, torn);
             s.Scan();
             s.CutTo(kOps, size);
             // This record takes 54 bytes where the first torn text took 53, so the file is again
             // longer than what was looked at. Anything remembered of the torn line would end up
             // glued to this record or hide it. Each round adds one "FAIL Rule 1. b".
             s.Append(kOps, Op(2, "Error", "Rule 1. b"));
             s.Scan();
         }
     },
     {"p"},
     {{"p", {"ok Rule 1. a", "FAIL Rule 1. b", "FAIL Rule 1. b"}}}},

    {"ForeignLinesAreFailuresOrPassedOverNeverGluedToARecord",
     platform::Edition::English,
     [](auto& s) {
         // Four fields make a failure row of the whole line, stamp included: an unknown result
         // word, another profile's record, and "a | b | c | d". Lines with fewer fields and the
         // blank line give no row, and the record after them is still read as the handler's.
         s.Append(kOps, Op(0, "Success", "Rule 1. a") + Stamp(1) + "Profile: p | Done | b\r\n" +
                            Op(2, "Success", "c", "other") + "a | b | c | d\r\n" +
                            "junk without fields\r\n" + "x | y | z\r\n\r\n" +
                            Op(3, "Success", "Rule 1. e"));
         // The line before the first record belongs to none and is dropped. The stack line joins
         // the record above it, with a single LF between them in the row and the record's trailing
         // blank kept.
         s.Append(kErrors, "a line before the first record\r\n" + Stamp(0) +
                               "Error 0x5 - Access is denied. Rule 1. \r\nstack line\r\n");
     },
     [](auto& s) { s.Scan(); },
     {"p"},
     {{"p",
       {"ok Rule 1. a", "FAIL " + Stamp(1) + "Profile: p | Done | b",
        "FAIL " + OpLine(2, "Success", "c", "other"), "FAIL a | b | c | d", "ok Rule 1. e",
        "err Error 0x5 - Access is denied. Rule 1. \nstack line"}}}},

    {"ARussianLogInCp1251ReadByTheEnglishEdition",
     platform::Edition::English,
     [](auto& s) {
         // The file's name is UTF-8 while its content is cp1251. The profile named inside the
         // records must be decoded before it is compared with the name, or both records would
         // count as foreign and show as whole lines.
         const auto cp1251 = platform::CodePage::Cp1251;
         s.Append("2024.03.05 отчёт.txt",
                  Cp(Op(0, "Успех", "Правило 1. готово", "отчёт", "Профиль: ") +
                         Op(1, "Ошибка", "Правило 2. сбой", "отчёт", "Профиль: "),
                     cp1251));
         s.Append("2024.03.05 отчёт - errors.txt",
                  Cp(Stamp(1) + "Ошибка 0x5 - Отказано в доступе. Правило 2. \r\n" +
                         "QCERT стек, ошибка номер 1\r\n",
                     cp1251));
     },
     [](auto& s) { s.Scan(); },
     {"отчёт"},
     {{"отчёт",
       {"ok Правило 1. готово", "FAIL Правило 2. сбой",
        "err Ошибка 0x5 - Отказано в доступе. Правило 2. \nQCERT стек, ошибка номер 1"}}}},

    {"ARussianLogInCp1251ReadByTheRussianEdition",
     platform::Edition::Russian,
     [](auto& s) {
         s.Append("2024.03.05 отчёт.txt",
                  Cp(Op(1, "Ошибка", "Правило 2. сбой", "отчёт", "Профиль: "),
                     platform::CodePage::Cp1251));
         s.Append("2024.03.05 отчёт - errors.txt", "");
     },
     [](auto& s) { s.Scan(); },
     {"отчёт"},
     {{"отчёт", {"FAIL Правило 2. сбой"}}}},

    {"AnEnglishLogInCp1252ReadByTheRussianEdition",
     platform::Edition::Russian,
     [](auto& s) {
         // The byte 0xE9 is "é" in cp1252 and "й" in cp1251, so taking the page from the edition
         // would make "cafй" of the profile and foreign lines of its records.
         const auto cp1252 = platform::CodePage::Cp1252;
         s.Append("2024.03.05 café.txt", Cp(Op(0, "Success", "Rule 1. déjà", "café") +
                                                Op(1, "Error", "Rule 2. reçu", "café"),
                                            cp1252));
         s.Append("2024.03.05 café - errors.txt",
                  Cp(Stamp(1) + "Error 0x5 - Accès refusé. Rule 2. \r\n", cp1252));
     },
     [](auto& s) { s.Scan(); },
     {"café"},
     {{"café",
       {"ok Rule 1. déjà", "FAIL Rule 2. reçu", "err Error 0x5 - Accès refusé. Rule 2. "}}}},

    {"TheHandlersRecordOfANameTakenBackStartsItsOwnRow",
     platform::Edition::English,
     [](auto& s) {
         s.Write("p", "Ostrel AC Daskel Initialization");
         // The text is the handler's own message, so the test follows its wording. The temporary
         // name goes in first, then the one restored.
         s.Write("p", handler::kLogTemporaryNameRestored.english, {"/in/a.txt.xtp", "/in/a.txt"});
         // Put into the errors log by hand between two records of the writer, hence four rows of
         // errors and three of operations. It has a stamp but none of the handler's known texts,
         // and still starts a row at the beginning of its line.
         s.Append(kErrors, Stamp(0) + "a record of a later handler\r\n");
         s.Write("p", "Ostrel AC Daskel Uninitialization");
     },
     [](auto& s) { s.Scan(); },
     {"p"},
     {{"p",
       {"ok Ostrel AC Daskel Initialization",
        "ok File '/in/a.txt.xtp' left under its temporary name by an unfinished run was renamed "
        "back to '/in/a.txt'",
        "ok Ostrel AC Daskel Uninitialization", "err Ostrel AC Daskel Initialization",
        "err File '/in/a.txt.xtp' left under its temporary name by an unfinished run was "
        "renamed back to '/in/a.txt'",
        "err a record of a later handler", "err Ostrel AC Daskel Uninitialization"}}}},

    {"TheRussianHandlersRecordOfANameTakenBackStartsItsOwnRow",
     platform::Edition::Russian,
     [](auto& s) {
         s.Write("p", "Запуск АК Ostrel Daskel");
         s.Write("p", handler::kLogTemporaryNameRestored.russian, {"/in/б.xtp", "/in/б"});
     },
     [](auto& s) { s.Scan(); },
     {"p"},
     {{"p",
       {"ok Запуск АК Ostrel Daskel",
        "ok Файл '/in/б.xtp', оставленный под временным именем незавершенной работой, "
        "переименован обратно в '/in/б'",
        "err Запуск АК Ostrel Daskel",
        "err Файл '/in/б.xtp', оставленный под временным именем незавершенной работой, "
        "переименован обратно в '/in/б'"}}}},

    {"ARotationByRenameWithAWriterThatNeverPausesLosesNothing",
     platform::Edition::English,
     Logs(Op(0, "Success", "Rule 1. a")),
     [](auto& s) {
         s.Scan();
         s.Append(kOps, Op(1, "Error", "Rule 1. b"));
         // The first scan has to come before this, so that the monitor already follows the file.
         // Record b is not read yet, and until e is written no file has the name kOps.
         s.Rename(kOps, kRotated);
         // Its writer still has it open: records go on into it under its new name.
         s.Append(kRotated, Op(2, "Success", "Rule 1. c"));
         s.Scan();
         // Between the same two scans d goes into the old file and e into the new one. The old
         // file has to be read out first, or the rows would come out of order or d would be lost.
         s.Append(kRotated, Op(3, "Error", "Rule 1. d"));
         s.Append(kOps, Op(4, "Success", "Rule 1. e"));
         s.Scan();
         s.Append(kOps, Op(5, "Error", "Rule 1. f"));
         s.Scan();
     },
     {"p"},
     {{"p",
       {"ok Rule 1. a", "FAIL Rule 1. b", "ok Rule 1. c", "FAIL Rule 1. d", "ok Rule 1. e",
        "FAIL Rule 1. f"}}}},

    {"ARotationByRenameThatMakesTheNewFileAtOnceLosesNothing",
     platform::Edition::English,
     Logs(Op(0, "Success", "Rule 1. a")),
     [](auto& s) {
         s.Scan();
         s.Append(kOps, Op(1, "Error", "Rule 1. b"));
         s.Rename(kOps, kRotated);
         // An empty new file is no sign that the old one is finished: the loop below adds three
         // more records to the old one, with a scan after each. They have the same text, so a
         // record lost or read twice shows in the number of rows.
         s.Append(kOps, "");
         // The writer keeps the renamed file until its cycle ends, over several scans.
         for (int second = 2; second < 5; ++second) {
             s.Append(kRotated, Op(second, "Error", "Rule 1. in old"));
             s.Scan();
         }
         s.Append(kOps, Op(5, "Success", "Rule 1. in new"));
         s.Scan();
         s.Append(kOps, Op(6, "Success", "Rule 1. later"));
         s.Scan();
     },
     {"p"},
     {{"p",
       {"ok Rule 1. a", "FAIL Rule 1. b", "FAIL Rule 1. in old", "FAIL Rule 1. in old",
        "FAIL Rule 1. in old", "ok Rule 1. in new", "ok Rule 1. later"}}}},

    {"ALogRenamedToARotatedNameIsReadOnce",
     platform::Edition::English,
     Logs(Op(0, "Success", "Rule 1. a")),
     [](auto& s) {
         s.Scan();
         s.Append(kOps, Op(1, "Error", "Rule 1. b"));
         // No new kOps is made here. Record b is unread when the name changes and c is written
         // under the new name; each has to come once, and a must not come again.
         s.Rename(kOps, "2024.03.05.01 p.txt");
         s.Scan();
         s.Append("2024.03.05.01 p.txt", Op(2, "Success", "Rule 1. c"));
         s.Scan();
     },
     {"p"},
     {{"p", {"ok Rule 1. a", "FAIL Rule 1. b", "ok Rule 1. c"}}}},

    {"ALogCutShortDuringAReadIsReadAgainWhenItRegrows",
     platform::Edition::English,
     Logs(Op(0, "Success", "Rule 1. " + std::string(5 << 19, 'y')) + Op(1, "Success", "Rule 1. b")),
     [](auto& s) {
         // The file held 2621551 bytes, and both of its records are expected although it is
         // emptied while the scan is still under way.
         s.ScanEmptyingMeanwhile(kOps);
         // Written anew past where the read had come: twenty records, ten of them failures.
         for (int i = 0; i < 20; ++i) {
             // The last record alone carries 3 MiB, which takes the file past the 2621551 bytes it
             // had before. Continuing from the old place would land inside that record and miss
             // the nineteen before it.
             s.Append(kOps, Op(2 + i, i % 2 == 0 ? "Success" : "Error",
                               "Rule 1. again " + std::to_string(i) +
                                   (i == 19 ? " " + std::string(3 << 20, 'z') : "")));
         }
         s.Scan();
     },
     {"p"},
     {{"p",
       [] {
           std::vector<std::string> rows{
               "ok Rule 1. " + std::string(32, 'y') + "...(2621448 bytes)", "ok Rule 1. b"};
           // Even numbers succeed and odd ones fail, as they were written above. The long row is
           // "Rule 1. again 19 ", 17 bytes, with 23 of 'z' to make 40; its full length is 17 +
           // 3145728 = 3145745.
           for (int i = 0; i < 20; ++i) {
               rows.push_back((i % 2 == 0 ? "ok " : "FAIL ") +
                              (i < 19 ? "Rule 1. again " + std::to_string(i)
                                      : std::string("Rule 1. again 19 ") + std::string(23, 'z') +
                                            "...(3145745 bytes)"));
           }
           return rows;
       }()}}},

    {"AHandlersRecordAfterTextLeftWithoutALineEndIsReadAsTheHandlers",
     platform::Edition::English,
     [](auto& s) {
         // Zeros a crash left, and a torn line of four fields, each followed by a record.
         s.Append(kOps, Op(0, "Success", "Rule 1. a") + std::string(512, '\0') +
                            Op(1, "Success", "Rule 1. b") + "torn | line | of | four" +
                            Op(2, "Error", "Rule 1. c"));
         // The torn stack line stays with the first record, and the stamp right behind it opens
         // the second, though no line end parts them.
         s.Append(kErrors, Stamp(2) + "Error 0x5 - Access is denied. Rule 1. \r\n" +
                               "a stack line torn" + Stamp(3) +
                               "Error 0x2 - The system cannot find the file specified. Rule 1. "
                               "\r\n");
     },
     [](auto& s) { s.Scan(); },
     {"p"},
     {{"p",
       {"ok Rule 1. a", "ok Rule 1. b", "FAIL torn | line | of | four", "FAIL Rule 1. c",
        "err Error 0x5 - Access is denied. Rule 1. \na stack line torn",
        "err Error 0x2 - The system cannot find the file specified. Rule 1. "}}}},

    {"AHandlersRecordCutShortByAKillAndTheFailureAfterItAreRowsOfTheirOwn",
     platform::Edition::English,
     [](auto& s) {
         // Each log's record left without its line end, the next run's records after it.
         s.Append(kOps, Op(0, "Success", "Rule 1. a") +
                            OpLine(1, "Success", "Rule 1. File '/in/long.txt' (size: 18") +
                            Op(2, "Error", "Rule 2. b") + Op(3, "Success", "Rule 1. c"));
         // The first record breaks off inside a file name and the next stamp follows at once. The
         // row is split there because an error text in the handler's form comes after a stamp of
         // the log's own day; the last errors record of the next situation has a stamp of another
         // day and is not split.
         s.Append(kErrors, Stamp(1) + "Error 0x5 - Access is denied. Rule 1. File '/in/lo" +
                               Stamp(2) +
                               "Error 0x2 - The system cannot find the file specified. Rule 2. "
                               "\r\nstack line\r\n");
     },
     [](auto& s) { s.Scan(); },
     {"p"},
     {{"p",
       {"ok Rule 1. a", "ok Rule 1. File '/in/long.txt' (size: 18", "FAIL Rule 2. b",
        "ok Rule 1. c", "err Error 0x5 - Access is denied. Rule 1. File '/in/lo",
        "err Error 0x2 - The system cannot find the file specified. Rule 2. \nstack line"}}}},

    {"TextInAMessageThatOnlyLooksLikeARecordStaysInIt",
     platform::Edition::English,
     [](auto& s) {
         // A stamp and a separator, another profile's record, another day's, another result
         // word, and in the errors log text that is no form the handler writes.
         s.Append(kOps,
                  Op(0, "Success", "Rule 1. '/in/" + Stamp(1) + "x'") +
                      Op(1, "Success", "Rule 1. '/in/" + OpLine(2, "Error", "y", "q") + "'") +
                      Op(2, "Error", "Rule 1. '/in/09:00:03 04/03/2024 | Profile: p | Error | z'") +
                      Op(3, "Success", "Rule 1. '/in/" + OpLine(4, "Done", "w") + "'"));
         // In the first record the inner stamp is followed by an operations text, which is no form
         // of the errors log. In the second an error text does follow, but its stamp is of 4 March
         // in a log of 5 March. Both stay whole.
         s.Append(kErrors, Stamp(2) + "Error 0x5 - Access is denied. Rule 1. '/in/" + Stamp(3) +
                               "Profile: p | Error | x'\r\n" + Stamp(3) +
                               "Error 0x5 - Access is denied. Rule 1. '/in/09:00:04 04/03/2024 | "
                               "Error 0x2 - y'\r\n");
     },
     [](auto& s) { s.Scan(); },
     {"p"},
     {{"p",
       {"ok Rule 1. '/in/" + Stamp(1) + "x'",
        "ok Rule 1. '/in/" + OpLine(2, "Error", "y", "q") + "'",
        "FAIL Rule 1. '/in/09:00:03 04/03/2024 | Profile: p | Error | z'",
        "ok Rule 1. '/in/" + OpLine(4, "Done", "w") + "'",
        "err Error 0x5 - Access is denied. Rule 1. '/in/" + Stamp(3) + "Profile: p | Error | x'",
        "err Error 0x5 - Access is denied. Rule 1. '/in/09:00:04 04/03/2024 | Error 0x2 - y'"}}}},

    {"ACopytruncateCopysTailIsReadBeforeTheEmptiedLog",
     platform::Edition::English,
     Logs(Op(0, "Success", "Rule 1. a")),
     [](auto& s) {
         s.Scan();
         // Written after the look, copied aside with it, and emptied.
         s.Append(kOps, Op(1, "Error", "Rule 1. b") + Op(2, "Success", "Rule 1. c"));
         // The copy starts with the 56 bytes already read and goes on with b and c, which exist
         // nowhere else once the log is emptied. They have to be taken from behind those 56 bytes,
         // so that a is not shown twice, and before d, which is in the emptied log.
         s.Append(kRotated, Op(0, "Success", "Rule 1. a") + Op(1, "Error", "Rule 1. b") +
                                Op(2, "Success", "Rule 1. c"));
         s.Empty(kOps);
         s.Append(kOps, Op(3, "Error", "Rule 1. d"));
         s.Scan();
     },
     {"p"},
     {{"p", {"ok Rule 1. a", "FAIL Rule 1. b", "ok Rule 1. c", "FAIL Rule 1. d"}}}},

    {"A200MegabyteLineWrittenInPiecesIsReadOnceOver",
     platform::Edition::English,
     Logs(Op(0, "Success", "Rule 1. a")),
     [](auto& s) {
         s.Scan();
         const std::string piece(20 << 20, 'x');
         s.Append(kOps, Stamp(1) + "Profile: p | Error | Rule 1. ");
         // Read again from its start at each of these ten scans, the line would cost 20 + 40 + ...
         // + 200 = 1100 MiB, over five times the size of the logs. The limit of 3 at the end of
         // this situation rules that out.
         for (int i = 0; i < 10; ++i) {
             s.Append(kOps, piece);
             s.Scan();  // not ended yet: nothing
         }
         // The line is complete only now. Its text is 8 bytes and ten pieces of 20971520, which
         // gives the 209715208 of the expected row.
         s.Append(kOps, "\r\n" + Op(2, "Success", "Rule 1. b"));
         s.Scan();
     },
     {"p"},
     {{"p",
       {"ok Rule 1. a", "FAIL Rule 1. " + std::string(32, 'x') + "...(209715208 bytes)",
        "ok Rule 1. b"}}},
     3},
};

// The base is already a GoogleTest fixture, so only the parameter interface is added. The leading
// colons are needed because inside daskel::monitor a plain testing means the project's own
// namespace.
class LogFolderSituationTest : public LogFolderSituationsTest,
                               public ::testing::WithParamInterface<Situation> {};

TEST_P(LogFolderSituationTest, EveryRecordIsARowOfItsOwnAndNothingElseStopsTheScan) {
    const Situation& situation = GetParam();
    platform::SetEdition(situation.edition);
    // The day of the file names in the table. Records that a situation writes through the handler
    // must fall on it to go into the same files as those it appends by hand, so the clock and the
    // edition are set before any step runs.
    clock.Set(handler::testing::LocalMoment(2024, 3, 5, 9, 0, 0));
    ReadingCore core(Logs());
    Steps steps{*this, core};
    // Has to come before Start, which finds the profiles from the files that exist at that moment.
    situation.before(steps);
    core.Start();
    ASSERT_EQ(core.Profiles(), situation.profiles);
    // Taken after the start, so that the limit covers what the scans read and not the listing of
    // the folder.
    const uint64_t before = BytesRead();
    situation.after(steps);
    if (situation.readsAtMost > 0) {
        // Sums the files in the folder as they stand at the end, whatever their names. For the
        // line of 200 MiB the limit comes to about 600 MiB.
        uint64_t logs = 0;
        for (const auto& entry : fs::directory_iterator(Logs())) {
            logs += entry.file_size();
        }
        EXPECT_LE(static_cast<double>(BytesRead() - before), situation.readsAtMost * logs);
    }
    for (size_t p = 0; p < core.Profiles().size(); ++p) {
        // The whole lists are compared, so a missing row, an extra one, a repeated one or a
        // changed order each fail.
        EXPECT_EQ(core.Rows(p), situation.rows.at(core.Profiles()[p])) << core.Profiles()[p];
    }
}

// The situation's name ends the test's full name, so a single situation can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Situations, LogFolderSituationTest, ::testing::ValuesIn(kSituations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace daskel::monitor
