// A record list's rows: the bounds of a restored acknowledgement, acknowledging, lines that
// continue the last row, and the search by time.
#include <gtest/gtest.h>

#include "handler/log/LogFormat.h"
#include "monitor/core/RecordStore.h"

namespace daskel::monitor {
namespace {

int64_t At(const char* stamp) {
    return handler::ParseLogDateTime(stamp)->Seconds();
}

struct Record {
    const char* stamp;
    const char* text;
    bool success;
};

RecordBatch Batch(LogKind kind, std::initializer_list<Record> records,
                  std::string continuation = {}) {
    RecordBatch batch;
    batch.kind = kind;
    batch.continuation = std::move(continuation);
    for (const auto& r : records) {
        batch.records.push_back({At(r.stamp), static_cast<uint32_t>(batch.text.size()),
                                 static_cast<uint32_t>(std::string_view(r.text).size()),
                                 r.success});
        batch.text += r.text;
    }
    return batch;
}

std::vector<std::string> Rows(const RecordStore& store) {
    std::vector<std::string> rows;
    for (size_t i = 0; i < store.Count(); ++i) {
        rows.push_back(store.TimeText(i) + (store.At(i).acknowledged ? " seen " : " new ") +
                       std::string(store.Text(i)));
    }
    return rows;
}

TEST(RecordStoreTest, RestoredBoundsHideOlderRecordsAndMarkTheAcknowledgedOnes) {
    RecordStore store;
    // As restored from first_oper 10:00:00 and last_oper 10:00:05.
    store.SetBounds(At("10:00:00 05/03/2024") - 1, At("10:00:05 05/03/2024"));
    const auto added =
        store.Add(Batch(LogKind::Operations, {{"09:59:59 05/03/2024", "older", false},
                                              {"10:00:00 05/03/2024", "first", false},
                                              {"10:00:05 05/03/2024", "last", true},
                                              {"10:00:06 05/03/2024", "later", false}}));
    EXPECT_EQ(added.rows, 3u);
    EXPECT_EQ(added.newFailures, 1u);
    EXPECT_EQ(store.AcknowledgedRows(), 2u);
    EXPECT_EQ(Rows(store), (std::vector<std::string>{"10:00:00 05/03/2024 seen first",
                                                     "10:00:05 05/03/2024 seen last",
                                                     "10:00:06 05/03/2024 new later"}));
}

TEST(RecordStoreTest, AcknowledgingRemovesTheRowsSeenBeforeOnlyWhenNewOnesCame) {
    RecordStore store;
    EXPECT_EQ(store.Acknowledge().first, "");
    store.Add(Batch(LogKind::Errors,
                    {{"10:00:00 05/03/2024", "a", false}, {"10:00:01 05/03/2024", "b", false}}));
    auto range = store.Acknowledge();
    EXPECT_EQ(range.first, "10:00:00 05/03/2024");
    EXPECT_EQ(range.last, "10:00:01 05/03/2024");
    // Again with nothing new: nothing goes.
    store.Acknowledge();
    EXPECT_EQ(store.Count(), 2u);

    store.Add(Batch(LogKind::Errors, {{"10:00:01 05/03/2024", "c", false}}));
    range = store.Acknowledge();
    EXPECT_EQ(Rows(store), (std::vector<std::string>{"10:00:01 05/03/2024 seen c"}));
    EXPECT_EQ(range.first, "10:00:01 05/03/2024");
    EXPECT_EQ(store.AcknowledgedRows(), 1u);
}

TEST(RecordStoreTest, LinesOfALaterBatchContinueTheLastRowUnlessItWasHidden) {
    RecordStore store;
    store.Add(Batch(LogKind::Errors, {{"10:00:00 05/03/2024", "error", false}}));
    const auto added = store.Add(Batch(LogKind::Errors, {}, "stack 1\nstack 2"));
    EXPECT_TRUE(added.lastRowGrew);
    EXPECT_EQ(store.Text(0), "error\nstack 1\nstack 2");

    RecordStore hidden;
    hidden.SetBounds(At("10:00:00 05/03/2024"), std::nullopt);
    hidden.Add(Batch(LogKind::Errors, {{"09:00:00 05/03/2024", "shown", false}}));
    hidden.Add(Batch(LogKind::Errors, {{"09:59:00 05/03/2024", "hidden", false}}));
    EXPECT_EQ(hidden.Count(), 0u);
    EXPECT_FALSE(hidden.Add(Batch(LogKind::Errors, {}, "stack of the hidden")).lastRowGrew);
}

TEST(RecordStoreTest, KeepsLargeListsAndTheirTextsThroughAnAcknowledgement) {
    RecordStore store;
    std::string big(3 << 20, 'b');  // longer than a text chunk
    store.Add(Batch(LogKind::Operations, {{"10:00:00 05/03/2024", big.c_str(), false}}));
    for (int i = 0; i < 20000; ++i) {
        store.Add(Batch(LogKind::Operations, {{"10:00:01 05/03/2024", "row", true}}));
    }
    store.Acknowledge();
    store.Add(Batch(LogKind::Operations, {{"10:00:02 05/03/2024", "after", true}}, "continued"));
    store.Acknowledge();
    ASSERT_EQ(store.Count(), 1u);
    EXPECT_EQ(store.Text(0), "after");
}

TEST(RecordStoreTest, AnOperationsErrorIsTheOneInTheSamePlaceOfItsSecond) {
    RecordStore operations;
    operations.Add(Batch(LogKind::Operations, {{"10:00:00 05/03/2024", "start", true},
                                               {"10:00:01 05/03/2024", "a", false},
                                               {"10:00:01 05/03/2024", "b", true},
                                               {"10:00:01 05/03/2024", "c", false},
                                               {"10:00:02 05/03/2024", "d", false}}));
    RecordStore errors;
    errors.Add(
        Batch(LogKind::Errors, {{"10:00:00 05/03/2024", "Ostrel AC Daskel Initialization", false},
                                {"10:00:01 05/03/2024", "Moving file 'x' (size: 1)", false},
                                {"10:00:01 05/03/2024", "Error 0x5 - a. ", false},
                                {"10:00:01 05/03/2024", "QCERT error 0xE0700030 - c. ", false}}));
    EXPECT_EQ(FindErrorRow(operations, 1, errors), 2);
    EXPECT_EQ(FindErrorRow(operations, 3, errors), 3);
    EXPECT_EQ(FindErrorRow(operations, 2, errors), 1);  // a success: the second's first row
    EXPECT_EQ(FindErrorRow(operations, 0, errors), 0);
    EXPECT_EQ(FindErrorRow(operations, 4, errors), -1);
}

}  // namespace
}  // namespace daskel::monitor
