// What a row of the record lists shows of a record of any length: the start of its first line,
// never more than a cell can draw at once, cut between characters; the detail window still
// gets the whole record. And how new rows reach the views: a burst of batches in a few steps.
#include <gtest/gtest.h>

#include <string>

#include "monitor/app/RecordListModel.h"
#include "monitor/app/RecordsDialog.h"
#include "tests/monitor/app/MonitorAppSupport.h"

namespace daskel::monitor::testing {
namespace {

// One record of the given text, written at 10:00:00 of the batch's day.
RecordBatch OneRecord(LogKind kind, const std::string& text, bool foreign = false) {
    RecordBatch batch;
    batch.kind = kind;
    batch.file = {2026, 12, 16, 0};
    batch.text = text;
    BatchRecord record;
    record.time = handler::LogDateTime{2026, 12, 16, 10, 0, 0}.Seconds();
    record.textLength = text.size();
    record.foreign = foreign;
    batch.records.push_back(record);
    return batch;
}

std::string Cell(const RecordListModel& model, int column) {
    return model.data(model.index(0, column), Qt::DisplayRole).toString().toStdString();
}

TEST(RecordListModelTest, ACellShowsAtMostFourKilobytesOfARecordCutBetweenCharacters) {
    // "ё" takes the 4096th and 4097th bytes: the cell ends before it.
    const std::string straddling = std::string(4095, 'a') + "ё" + std::string(100, 'b');
    const std::string huge = std::string(3 << 20, 'c');
    struct Case {
        const char* what;
        LogKind kind;
        std::string text;
        bool foreign;
        int column;
        std::string shown;
    };
    const Case cases[] = {
        {"a short record whole", LogKind::Operations, "Rule 1. short", false,
         RecordListModel::OperationColumn, "Rule 1. short"},
        {"a character at the limit", LogKind::Operations, straddling, false,
         RecordListModel::OperationColumn, std::string(4095, 'a')},
        {"a line of megabytes", LogKind::Operations, huge, false, RecordListModel::OperationColumn,
         std::string(4096, 'c')},
        {"the first line of an errors record", LogKind::Errors, straddling + "\nstack line", false,
         RecordListModel::ProfileColumn, std::string(4095, 'a')},
        {"whom a foreign line names", LogKind::Operations,
         "10:00:00 16/12/2026 | Profile: " + huge + " | Error | x", true,
         RecordListModel::ProfileColumn, std::string(4096, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordListModel model(c.kind, "p");
        model.Add(OneRecord(c.kind, c.text, c.foreign));
        ASSERT_EQ(model.rowCount(), 1);
        EXPECT_EQ(Cell(model, c.column), c.shown);
        EXPECT_EQ(model.RecordText(0).toStdString(), c.text) << "the details show it all";
    }
}

TEST(RecordListModelTest, ABurstOfBatchesReachesTheViewsInAFewStepsAndASelectionAtOnce) {
    RecordsDialog page(LogKind::Operations, 0, "p");
    RecordListModel& model = page.Model();
    int told = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++told; });
    // A first load: fifty batches handed over one after another.
    for (int i = 0; i < 50; ++i) {
        model.Add(OneRecord(LogKind::Operations, "Rule 1. " + std::to_string(i)));
    }
    EXPECT_EQ(told, 1) << "the first batch at once, the rest together";
    EXPECT_EQ(model.rowCount(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 50; }, kWaitMs));
    EXPECT_EQ(told, 2);
    // A row selected (the jump to an error just read) is shown whatever the moment.
    model.Add(OneRecord(LogKind::Operations, "Rule 1. late"));
    EXPECT_EQ(model.rowCount(), 50);
    page.SelectRow(50);
    EXPECT_EQ(model.rowCount(), 51);
    EXPECT_EQ(page.SelectedRow(), 50);
}

}  // namespace
}  // namespace daskel::monitor::testing
