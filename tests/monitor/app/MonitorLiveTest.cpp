// The monitor over the log folder of the real daskel-handler while it works: its records
// appear as they are written, and its failure turns the light red with an alert.
#include <gtest/gtest.h>

#include "HandlerSandbox.h"
#include "PkiFixture.h"
#include "monitor/app/LightsDialog.h"
#include "tests/monitor/app/MonitorAppSupport.h"

namespace daskel::monitor {
namespace {

using testing::CountingAlerts;
using testing::kWaitMs;

// A plain TEST without the monitor's fixture: it sets the edition and the report sink itself, and
// takes the sink back at the end because the sink is a local object.
TEST(MonitorLiveTest, FollowsTheHandlerAtWork) {
    platform::SetEdition(platform::Edition::English);
    testing::RecordingReports reports;
    SetReportSink(&reports);
    e2e::HandlerSandbox box("live profile");
    box.AddCsProfile("Live RSA", "rsa-both");
    const auto encrypt =
        box.AddRule({.operation = "ENCR",
                     .csProfile = "Live RSA",
                     .recipients = {zorp1test::TestPki::Get().Identity("rsa-both").subject}});
    const auto decrypt = box.AddRule({.operation = "DECR", .csProfile = "Live RSA"});
    e2e::WriteBytes(encrypt.in / "first.txt", "first");
    box.Start();
    // The window cannot start over a folder without logs, so the first record has to be on disk
    // before it is opened.
    ASSERT_TRUE(box.WaitForRecords(1));

    CountingAlerts alerts;
    MonitorWindow window(box.Logs(), alerts);
    ASSERT_TRUE(window.Start());
    ASSERT_EQ(window.Profiles(), std::vector<std::string>{"live profile"});
    RecordListModel& operations = window.OperationsPage(0)->Model();
    // Asks for a scan on each poll instead of waiting out the monitor's period. qWaitFor runs the
    // event loop between polls, which lets the window take in what the worker read. All rows are
    // searched, so the check does not depend on the order of the records.
    auto shows = [&](const QString& text) {
        return QTest::qWaitFor(
            [&] {
                window.Shared().RequestScan();
                for (int row = 0; row < operations.rowCount(); ++row) {
                    if (operations.index(row, 3).data().toString().contains(text)) {
                        return true;
                    }
                }
                return false;
            },
            testing::kWaitMs);
    };
    ASSERT_TRUE(shows("first.txt"));
    // So far there has been one success and no failure, so neither light nor alert may have moved.
    EXPECT_FALSE(window.Lights()->IsRed(0));
    EXPECT_EQ(alerts.count, 0);

    // Files arriving while both run.
    e2e::WriteBytes(encrypt.in / "second.txt", "second");
    e2e::WriteBytes(decrypt.in / "broken.p7e", "no CMS at all");
    EXPECT_TRUE(shows("second.txt"));
    EXPECT_TRUE(shows("broken.p7e"));
    // The broken file is the single failure of the run, so the count must come to exactly one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return alerts.count == 1; }, kWaitMs));
    EXPECT_TRUE(window.Lights()->IsRed(0));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            window.Shared().RequestScan();
            const RecordListModel& errors = window.ErrorsPage(0)->Model();
            // Row 0 is the handler's start record and row 1 the failure. The row count is tested
            // first so that RecordText(1) is not asked for before the row exists.
            return errors.rowCount() > 1 && errors.RecordText(1).contains("QCERT stek");
        },
        kWaitMs));
    // Stopping makes the handler write its closing record, which the still running window must
    // show as well.
    EXPECT_EQ(box.Stop(), 0);
    EXPECT_TRUE(shows("Ostrel AC Daskel Uninitialization"));
    EXPECT_TRUE(reports.Texts().empty());
    SetReportSink(nullptr);
}

}  // namespace
}  // namespace daskel::monitor
