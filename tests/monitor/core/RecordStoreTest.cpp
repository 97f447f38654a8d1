// A record list's rows: the bounds of a restored acknowledgement, acknowledging, lines that
// continue the last row, and the search by time.
#include <gtest/gtest.h>

#include "handler/log/LogFormat.h"
#include "monitor/core/RecordStore.h"

namespace daskel::monitor {
namespace {

// The parsed time is dereferenced without a check, so a stamp given to the helpers here must be in
// the log's form, such as "10:00:05 05/03/2024".
int64_t At(const char* stamp) {
    return handler::ParseLogDateTime(stamp)->Seconds();
}

// Offsets default to 0, which suits tests that go by times alone. Tests about places must give
// them, since the offset orders records within one file.
struct Record {
    const char* stamp;
    const char* text;
    bool success;
    uint64_t offset = 0;  // in the batch's file
};

// Lays the records out as one batch: their texts stand end to end in one string without
// separators, and each record points at its part. "older" and "first" give "olderfirst", with
// starts 0 and 5 and lengths of 5. The continuation holds lines that belong to the last row of an
// earlier batch.
RecordBatch Batch(LogKind kind, std::initializer_list<Record> records,
                  std::string continuation = {}, handler::LogFileDate file = {2024, 3, 5, 0}) {
    RecordBatch batch;
    batch.kind = kind;
    batch.file = file;
    batch.continuation = std::move(continuation);
    for (const auto& r : records) {
        BatchRecord record;
        record.time = At(r.stamp);
        record.offset = r.offset;
        // Taken before the text is appended below; afterwards it would point at the end of the
        // record's text instead of its start.
        record.textAt = batch.text.size();
        record.textLength = std::string_view(r.text).size();
        record.success = r.success;
        batch.records.push_back(record);
        batch.text += r.text;
    }
    return batch;
}

// Turns each row into one string, such as "10:00:00 05/03/2024 seen first", so that a single
// comparison checks order, time, acknowledgement and text together.
std::vector<std::string> Rows(const RecordStore& store) {
    std::vector<std::string> rows;
    for (size_t i = 0; i < store.Count(); ++i) {
        rows.push_back(store.TimeText(i) + (store.At(i).acknowledged ? " seen " : " new ") +
                       std::string(store.Text(i)));
    }
    return rows;
}

TEST(RecordStoreTest, ARangeOfTimesAloneHidesOlderRecordsAndMarksTheAcknowledgedOnes) {
    RecordStore store;
    // As stored before places were kept: first_oper 10:00:00 and last_oper 10:00:05.
    store.Restore({"10:00:00 05/03/2024", "10:00:05 05/03/2024", "", ""});
    // Both ends of the range count as acknowledged: 10:00:00 and 10:00:05 are marked, 09:59:59 is
    // hidden and 10:00:06 is new. "first" is a failure too, but an acknowledged one, so one new
    // failure is counted and not two.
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

TEST(RecordStoreTest, ARangeWithPlacesAcknowledgesNothingWrittenAfterItsLastRow) {
    RecordStore acknowledging;
    // The file's number 1 and the offsets 0 and 90 are what the range's places are made of below.
    acknowledging.Add(Batch(
        LogKind::Operations,
        {{"10:00:00 05/03/2024", "first", true, 0}, {"10:00:05 05/03/2024", "last", false, 90}}, {},
        {2024, 3, 5, 1}));
    const AcknowledgedRange range = acknowledging.Acknowledge();
    EXPECT_EQ(range, (AcknowledgedRange{"10:00:00 05/03/2024", "10:00:05 05/03/2024",
                                        "2024.03.05.01 0", "2024.03.05.01 90"}));

    // The next start reads the file again, and the next file of the day.
    RecordStore store;
    store.Restore(range);
    // The file is compared before the offset: number 0 comes before the acknowledged number 1, so
    // even the record at offset 180 counts as seen before and adds no row.
    auto added = store.Add(Batch(LogKind::Operations,
                                 {{"09:59:59 05/03/2024", "older", true, 0},
                                  {"10:00:00 05/03/2024", "first", true, 60},
                                  {"10:00:05 05/03/2024", "last", false, 90},
                                  // the same second as the last row, written after it
                                  {"10:00:05 05/03/2024", "same second", false, 180}},
                                 {}, {2024, 3, 5, 0}));
    EXPECT_EQ(added.rows, 0u);  // a file before the acknowledged one: all seen before
    // In the acknowledged file the offset settles what the time cannot: both records are of
    // 10:00:05, but 90 is the last acknowledged place and 180 lies after it. "last" is also a
    // failure, yet only the one at 180 is new.
    added = store.Add(Batch(LogKind::Operations,
                            {{"10:00:00 05/03/2024", "first", true, 0},
                             {"10:00:05 05/03/2024", "last", false, 90},
                             {"10:00:05 05/03/2024", "same second", false, 180}},
                            {}, {2024, 3, 5, 1}));
    EXPECT_EQ(added.newFailures, 1u);
    // Offset 0 is smaller than 90, but file 2 follows file 1, so the record is new although it
    // shares the last row's second.
    added = store.Add(Batch(LogKind::Operations, {{"10:00:05 05/03/2024", "next file", false, 0}},
                            {}, {2024, 3, 5, 2}));
    EXPECT_EQ(added.newFailures, 1u);
    EXPECT_EQ(Rows(store),
              (std::vector<std::string>{
                  "10:00:00 05/03/2024 seen first", "10:00:05 05/03/2024 seen last",
                  "10:00:05 05/03/2024 new same second", "10:00:05 05/03/2024 new next file"}));

    // A log written anew: a later record where older ones were is neither hidden nor seen.
    RecordStore rewritten;
    rewritten.Restore(range);
    // Offset 0 lies within the acknowledged places 0 to 90. The time 10:00:06 is after the range's
    // last time, though, and that makes the record new.
    rewritten.Add(Batch(LogKind::Operations, {{"10:00:06 05/03/2024", "anew", false, 0}}, {},
                        {2024, 3, 5, 1}));
    EXPECT_EQ(Rows(rewritten), (std::vector<std::string>{"10:00:06 05/03/2024 new anew"}));

    // Places that do not parse: the times decide.
    RecordStore damaged;
    // One unreadable place is enough to fall back to the times, even though the last place is
    // intact. By place, offset 180 would come after 90 and be new; by time, 10:00:05 is still
    // within the range and is acknowledged.
    damaged.Restore({range.first, range.last, "2024.03.05.01 x", range.lastPosition});
    damaged.Add(Batch(LogKind::Operations, {{"10:00:05 05/03/2024", "same second", false, 180}}, {},
                      {2024, 3, 5, 1}));
    EXPECT_EQ(damaged.AcknowledgedRows(), 1u);
}

TEST(RecordStoreTest, APlaceIsTheFilesDateAndNumberAndTheOffset) {
    // File number 0 is left out of the text and a number of three digits is written whole. The
    // large offset does not fit into 32 bits, so it also shows that none of it is lost either way.
    EXPECT_EQ(PositionText({{2024, 3, 5, 0}, 0}), "2024.03.05 0");
    EXPECT_EQ(PositionText({{2024, 3, 5, 100}, 123456789012}), "2024.03.05.100 123456789012");
    EXPECT_EQ(ParsePosition("2024.03.05.100 123456789012"),
              (LogPosition{{2024, 3, 5, 100}, 123456789012}));
    // Refused are a missing or empty offset, a month without its leading zero, characters after
    // the number, a sign, a file part that is no date, and an offset too large for 64 bits.
    for (const char* bad : {"", "2024.03.05", "2024.03.05 ", "2024.3.05 1", "2024.03.05 1x",
                            "2024.03.05 -1", "x 1", "2024.03.05 99999999999999999999"}) {
        EXPECT_FALSE(ParsePosition(bad)) << bad;
    }
}

TEST(RecordStoreTest, AcknowledgingRemovesTheRowsSeenBeforeOnlyWhenNewOnesCame) {
    RecordStore store;
    // An empty store has no first row to name, so the range's first time is empty.
    EXPECT_EQ(store.Acknowledge().first, "");
    store.Add(Batch(LogKind::Errors,
                    {{"10:00:00 05/03/2024", "a", false}, {"10:00:01 05/03/2024", "b", false}}));
    auto range = store.Acknowledge();
    EXPECT_EQ(range.first, "10:00:00 05/03/2024");
    EXPECT_EQ(range.last, "10:00:01 05/03/2024");
    // Again with nothing new: nothing goes.
    store.Acknowledge();
    EXPECT_EQ(store.Count(), 2u);

    // The same second as the acknowledged "b", but this store was given no range to restore, so
    // the row comes in as new.
    store.Add(Batch(LogKind::Errors, {{"10:00:01 05/03/2024", "c", false}}));
    range = store.Acknowledge();
    // Now that a new row is there, "a" and "b" go and "c" is marked. The range starts anew from
    // "c" and no longer at 10:00:00.
    EXPECT_EQ(Rows(store), (std::vector<std::string>{"10:00:01 05/03/2024 seen c"}));
    EXPECT_EQ(range.first, "10:00:01 05/03/2024");
    EXPECT_EQ(store.AcknowledgedRows(), 1u);
}

TEST(RecordStoreTest, LinesOfALaterBatchContinueTheLastRowUnlessItWasHidden) {
    RecordStore store;
    store.Add(Batch(LogKind::Errors, {{"10:00:00 05/03/2024", "error", false}}));
    // A batch without records carries just the continuation. A line break is put between the row's
    // text and the added lines.
    const auto added = store.Add(Batch(LogKind::Errors, {}, "stack 1\nstack 2"));
    EXPECT_TRUE(added.lastRowGrew);
    EXPECT_EQ(store.Text(0), "error\nstack 1\nstack 2");

    RecordStore hidden;
    hidden.Restore({"10:00:01 05/03/2024", "10:00:01 05/03/2024", "", ""});
    // Despite its text this record is hidden as well: 09:00:00 is before the range's start at
    // 10:00:01. The count of 0 below covers both records.
    hidden.Add(Batch(LogKind::Errors, {{"09:00:00 05/03/2024", "shown", false}}));
    hidden.Add(Batch(LogKind::Errors, {{"09:59:00 05/03/2024", "hidden", false}}));
    EXPECT_EQ(hidden.Count(), 0u);
    // The lines belong to a hidden record, so there is no row for them to extend and none may be
    // reported as grown.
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
    // The continuation comes before the batch's own record, so "continued" goes to the last of the
    // old rows and not to "after".
    store.Add(Batch(LogKind::Operations, {{"10:00:02 05/03/2024", "after", true}}, "continued"));
    // The first acknowledgement marked the 20,001 rows; this one removes them, because "after" is
    // new. Its text must still be found once the large texts before it are gone.
    store.Acknowledge();
    ASSERT_EQ(store.Count(), 1u);
    EXPECT_EQ(store.Text(0), "after");
}

TEST(RecordStoreTest, AnOperationsErrorIsTheOneInTheSamePlaceOfItsSecond) {
    RecordStore operations;
    // The second 10:00:01 holds two failures, "a" and "c", with the success "b" between them. The
    // errors below have three rows for that second, the first of which is no error message.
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
    // Failures are matched by their order within the second: "a" is the first and gets row 2, "c"
    // is the second and gets row 3. The "Moving file" row is passed over, and so is the success
    // "b" in the count.
    EXPECT_EQ(FindErrorRow(operations, 1, errors), 2);
    EXPECT_EQ(FindErrorRow(operations, 3, errors), 3);
    EXPECT_EQ(FindErrorRow(operations, 2, errors), 1);  // a success: the second's first row
    EXPECT_EQ(FindErrorRow(operations, 0, errors), 0);
    // The errors have no row of 10:00:02, so there is nothing to point at and the answer is -1.
    EXPECT_EQ(FindErrorRow(operations, 4, errors), -1);
}

}  // namespace
}  // namespace daskel::monitor
