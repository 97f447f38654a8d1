#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WorkerTestSupport.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/RootSettings.h"
#include "handler/engine/CrlRefresh.h"

namespace daskel::handler {
namespace {

using ::testing::ElementsAre;
using testing::FakeCrypto;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kNow = 1709629507;  // the fixed clock: 2024-03-05 09:05:07 UTC

struct DueCase {
    const char* label;
    std::vector<std::string> entries;
    bool due;
};

TEST(CrlRefreshDue, Table) {
    const std::string last = "A;;" + std::to_string(kNow - (23 * 3600 + 59 * 60));
    const std::string dayAgo = "A;;" + std::to_string(kNow - 24 * 3600);
    const DueCase cases[] = {
        {"no entry", {}, true},
        {"other profile only", {"B;;" + std::to_string(kNow)}, true},
        {"23 h 59 min ago", {last}, false},
        {"24 h ago to the minute", {dayAgo}, true},
        {"time missing", {"A;;"}, true},
        {"no separator", {"A" + std::to_string(kNow)}, true},
        {"one of two recent", {dayAgo, "A;;" + std::to_string(kNow - 60)}, false},
        {"in the future", {"A;;" + std::to_string(kNow + 3600)}, true},
        {"name compared case-sensitively", {"a;;" + std::to_string(kNow)}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CrlRefreshDue(c.entries, "A", kNow, 24), c.due) << c.label;
    }
    // A stored time past 2038 is read as the same 64-bit number.
    EXPECT_FALSE(CrlRefreshDue({"A;;9999999999"}, "A", 9999999999 + 60, 1));
}

// The name is everything before the last ";;": names that hold ";;" or end in ";" find their
// own entry (and are refreshed once per period, not every cycle).
TEST(CrlRefreshDue, NamesHoldingSemicolonsFindTheirEntry) {
    const std::string recent = std::to_string(kNow - 60);
    for (const std::string name : {"A;;B", "A;", "A;;", ";", "x;;;y"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CrlRefreshDue({name + ";;" + recent}, name, kNow, 24));
        EXPECT_TRUE(CrlRefreshDue({"A;;" + recent}, name, kNow, 24));
        std::vector<std::string> entries{"A;;" + recent, name + ";;5"};
        SetLastCrlUpdate(entries, name, kNow);
        SetLastCrlUpdate(entries, name, kNow + 1);
        EXPECT_THAT(entries, ElementsAre("A;;" + recent, name + ";;" + std::to_string(kNow + 1)));
    }
    EXPECT_TRUE(CrlRefreshDue({"A;;B;;" + recent}, "A", kNow, 24));  // that is "A;;B"'s entry
}

class CrlRefreshTest : public testing::RegistryTest {
  protected:
    std::vector<std::string> Entries() {
        std::vector<std::string> entries;
        EXPECT_EQ(OpenConfigKey("SOFTWARE\\KORRIND\\zorptray"), 0u);
        ReadRegStringArray("LastCrlUpdate", entries);
        return entries;
    }
    uint32_t Update(std::string& detail) {
        ProfileSettings settings;
        settings.ZCSProfile = {"A"};
        settings.CrlUpdatePeriod = {24};
        return UpdateCrlsIfDue(settings, 0, "A", reinterpret_cast<LibraryContextHandle>(7), library,
                               detail);
    }
    // A CS profile "A" whose lists are due once a day.
    static ProfileSettings Daily() {
        ProfileSettings settings;
        settings.ZCSProfile = {"A"};
        settings.CrlUpdatePeriod = {24};
        return settings;
    }
    FakeCrypto library;
    const LibraryContextHandle context = reinterpret_cast<LibraryContextHandle>(7);
};

TEST_F(CrlRefreshTest, DueRefreshAppendsTheEntryAndKeepsTheOthers) {
    ASSERT_EQ(CurrentConfigKey().SetMultiString("LastCrlUpdate", {"junk", "B;;5"}), 0u);
    std::string detail;
    EXPECT_EQ(Update(detail), kCrlsRefreshed);
    EXPECT_THAT(library.refreshed, ElementsAre(reinterpret_cast<LibraryContextHandle>(7)));
    EXPECT_THAT(detail, IsEmpty());
    EXPECT_THAT(Entries(), ElementsAre("junk", "B;;5", "A;;1709629507"));
}

TEST_F(CrlRefreshTest, NothingToDoCountsAsRefreshed) {
    library.refreshResult = QCERT_E_CRL_NOTHING_DONE;
    std::string detail;
    EXPECT_EQ(Update(detail), kCrlsRefreshed);
}

TEST_F(CrlRefreshTest, RecentEntryMeansNothingIsDone) {
    ASSERT_EQ(CurrentConfigKey().SetMultiString("LastCrlUpdate", {"A;;1709629000"}), 0u);
    std::string detail;
    EXPECT_EQ(Update(detail), 0u);
    EXPECT_THAT(library.refreshed, IsEmpty());
    EXPECT_THAT(Entries(), ElementsAre("A;;1709629000"));
}

TEST_F(CrlRefreshTest, FailedRefreshStillMovesTheTimeAndExplainsItself) {
    ASSERT_EQ(CurrentConfigKey().SetMultiString("LastCrlUpdate", {"A;;5", "A;;6"}), 0u);
    library.refreshResult = QCERT_E_CRL_UNTRUSTED;
    library.refreshText = "http://127.0.0.1/ca.crl";
    crypto.stacks[reinterpret_cast<LibraryContextHandle>(7)].push_back(
        {"Revocation list is not signed by a trusted issuer", "Crl.cpp", 3, "ca.crl"});
    std::string detail;
    EXPECT_EQ(Update(detail), QCERT_E_CRL_UNTRUSTED);
    EXPECT_THAT(Entries(), ElementsAre("A;;5", "A;;1709629507"));  // the last match rewritten
    EXPECT_THAT(detail, HasSubstr("Connetion to CRL distribution point.\r\n\r\n"
                                  "http://127.0.0.1/ca.crl.\r\n\r\nQCERT stek, error number 1"));
}

// A list whose issuer was not known yet does not wait a whole period: the next cycle tries
// again (the library refuses it when its issuer is still unknown then).
TEST_F(CrlRefreshTest, ListWhoseIssuerIsNotKnownYetIsTriedAgainAtTheNextCycle) {
    ASSERT_EQ(CurrentConfigKey().SetMultiString("LastCrlUpdate", {"A;;5"}), 0u);
    library.refreshResult = QCERT_E_CRL_ISSUER_UNKNOWN;
    library.refreshText = "http://127.0.0.1/issuing.crl: the list of CN=CA is kept unchecked";
    std::string detail;
    EXPECT_EQ(Update(detail), QCERT_E_CRL_ISSUER_UNKNOWN);
    EXPECT_THAT(detail, HasSubstr("kept unchecked"));
    EXPECT_THAT(Entries(), ElementsAre("A;;5"));
    library.refreshResult = 0;
    EXPECT_EQ(Update(detail), kCrlsRefreshed);
    EXPECT_EQ(library.refreshed.size(), 2u);
    EXPECT_THAT(Entries(), ElementsAre("A;;1709629507"));
}

// A refresh that the profile's stop ended is no attempt and no failure: nothing is written,
// and the next start refreshes.
TEST_F(CrlRefreshTest, StoppedRefreshCountsForNothing) {
    library.refreshResult = QCERT_E_STOPPED;
    library.refreshText = "stopped on request";
    std::string detail;
    EXPECT_EQ(Update(detail), 0u);
    EXPECT_THAT(detail, IsEmpty());
    EXPECT_THAT(Entries(), IsEmpty());
}

TEST_F(CrlRefreshTest, FailureWithoutTextKeepsTheErrorStack) {
    library.refreshResult = QCERT_E_CRL_CORRUPT;
    crypto.stacks[reinterpret_cast<LibraryContextHandle>(7)].push_back(
        {"Revocation list is corrupt", "Crl.cpp", 9, ""});
    std::string detail;
    EXPECT_EQ(Update(detail), QCERT_E_CRL_CORRUPT);
    EXPECT_THAT(detail, HasSubstr("Error: Revocation list is corrupt"));
}

// A notice of a CS profile's lists, heard once a period: at the first cycle, not at the others
// of that period, again once it has passed. `tell` gives the notice's code (0: nothing told)
// with the record's detail; `asked` counts the library's calls.
void ExpectOncePerPeriod(platform::FixedClock& clock,
                         const std::function<uint32_t(std::string&)>& tell, uint32_t code,
                         const std::string& text, const std::function<size_t()>& asked) {
    std::string detail;
    EXPECT_EQ(tell(detail), code);
    EXPECT_THAT(detail, HasSubstr(text + ".\r\n\r\nQCERT stek, error number 1"));
    clock.Advance(std::chrono::hours(23) + std::chrono::minutes(59));
    EXPECT_EQ(tell(detail), 0u);
    EXPECT_THAT(detail, IsEmpty());
    clock.Advance(std::chrono::minutes(1));
    EXPECT_EQ(tell(detail), code);
    EXPECT_EQ(asked(), 2u);
}

// A CS profile that keeps to its folder hears once a period that a list it holds has run
// out; with no period, once a run.
TEST_F(CrlRefreshTest, RunOutListsAreToldOncePerPeriod) {
    library.expiredResult = QCERT_E_CRL_EXPIRED;
    library.expiredText = "the list of CN=CA in /crl/ca.crl expired on Mar  5 09:05:07 2023 GMT";
    crypto.stacks[context].push_back({"Revocation list has expired", "Crl.cpp", 3, "ca.crl"});
    ProfileSettings settings = Daily();
    ExpiredCrlNotices notices;
    ExpectOncePerPeriod(
        clock,
        [&](std::string& detail) {
            return notices.TellIfDue(settings, 0, "A", context, library, detail);
        },
        QCERT_E_CRL_EXPIRED, library.expiredText, [&] { return library.askedForExpired.size(); });

    std::string detail;
    settings.CrlUpdatePeriod = {0};
    ExpiredCrlNotices onceARun;
    EXPECT_EQ(onceARun.TellIfDue(settings, 0, "A", context, library, detail), QCERT_E_CRL_EXPIRED);
    clock.Advance(std::chrono::hours(48));
    EXPECT_EQ(onceARun.TellIfDue(settings, 0, "A", context, library, detail), 0u);
    EXPECT_EQ(library.askedForExpired.size(), 3u);
    // Nothing to say: nothing told.
    library.expiredResult = 0;
    ExpiredCrlNotices fresh;
    EXPECT_EQ(fresh.TellIfDue(settings, 0, "A", context, library, detail), 0u);
    EXPECT_THAT(detail, IsEmpty());
}

// Lists of the folder that cannot be used leave the status of what they could speak of
// unknown, so they are told: a CS profile that keeps to its folder reads it again at the
// first cycle and once a period (not at every cycle) and hears what it cannot use; one that
// downloads lists and has no refresh at the start is asked what its opening could not use.
TEST_F(CrlRefreshTest, ListsThatCannotBeUsedAreToldAtTheStartAndOncePerPeriod) {
    library.refreshResult = QCERT_E_CRL_CORRUPT;
    library.refreshText = "/crl/ca.crl: the list of CN=CA cannot be used: no revocation list";
    crypto.stacks[context].push_back({"Revocation list is corrupt", "Crl.cpp", 3, "ca.crl"});
    const ProfileSettings settings = Daily();
    UnusableCrlNotices notices;
    ExpectOncePerPeriod(
        clock,
        [&](std::string& detail) {
            return notices.ReadFolderIfDue(settings, 0, "A", context, library, detail);
        },
        QCERT_E_CRL_CORRUPT, library.refreshText, [&] { return library.refreshed.size(); });
    // Every list usable, or none there: nothing to tell.
    std::string detail;
    for (const uint32_t quiet : {0u, QCERT_E_CRL_NOTHING_DONE}) {
        library.refreshResult = quiet;
        UnusableCrlNotices fresh;
        EXPECT_EQ(fresh.ReadFolderIfDue(settings, 0, "A", context, library, detail), 0u);
        EXPECT_THAT(detail, IsEmpty());
    }

    library.unusableResult = QCERT_E_CRL_UNTRUSTED;
    library.unusableText = "/crl/ca.crl: the list of CN=CA cannot be used: its signature";
    EXPECT_EQ(UnusableCrlNotices::Tell(context, library, detail), QCERT_E_CRL_UNTRUSTED);
    EXPECT_THAT(detail, HasSubstr(library.unusableText));
    library.unusableResult = 0;
    EXPECT_EQ(UnusableCrlNotices::Tell(context, library, detail), 0u);
    EXPECT_THAT(detail, IsEmpty());
}

}  // namespace
}  // namespace daskel::handler
