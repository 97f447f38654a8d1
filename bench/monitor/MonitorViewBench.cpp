// A record list of 100,000 rows on screen (offscreen platform): what adding a batch, going
// to the end and selecting a row cost once the list is that long.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QTreeView>
#include <random>

#include "handler/log/LogFormat.h"
#include "monitor/app/RecordsDialog.h"

namespace {

using daskel::handler::LogDateTime;
using daskel::monitor::LogKind;
using daskel::monitor::RecordBatch;
using daskel::monitor::RecordsDialog;

// The fill loop in Page() adds whole batches, so kRows has to stay a multiple of kBatch: 100000 /
// 1000 gives exactly 100 batches.
constexpr int kRows = 100000;
constexpr int kBatch = 1000;

// Rows follow from their number alone, so a caller continues the list by passing the next free
// number. Six rows share a second and one in ten carries false: row 19 gets start + 3 and, as 19 %
// 10 is 9, false.
RecordBatch Batch(int first, int count) {
    RecordBatch batch;
    batch.kind = LogKind::Operations;
    const int64_t start = LogDateTime{2024, 3, 5, 0, 0, 0}.Seconds();
    for (int i = first; i < first + count; ++i) {
        const std::string text =
            "Rule 1. CS profile : 'Bench RSA' | Encrypt file /srv/out/report-" + std::to_string(i) +
            ".txt (size: 18231) into '/srv/sent/report-" + std::to_string(i) +
            ".txt.p7e' (size: 19022)";
        // The offset is the length of the shared text before this row's text is appended, so the
        // push must come before the append.
        batch.records.push_back({start + i / 6, static_cast<uint32_t>(batch.text.size()),
                                 static_cast<uint32_t>(text.size()), i % 10 != 9});
        batch.text += text;
    }
    return batch;
}

// The page with its 100,000 rows, shown.
RecordsDialog& Page() {
    // Built on first use and never deleted, so the widget and the application stay valid for all
    // the benchmarks.
    static RecordsDialog* page = [] {
        // Qt picks its platform plugin while QApplication is constructed, so the variable has to
        // be set before that.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps a reference to argc and uses argv for its whole life, hence the
        // statics.
        static int argc = 1;
        static char name[] = "monitor_view_bench";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        auto* made = new RecordsDialog(LogKind::Operations, 0, QStringLiteral("bench"));
        made->resize(1000, 600);
        made->show();
        for (int first = 0; first < kRows; first += kBatch) {
            made->Model().Add(Batch(first, kBatch));
            QApplication::processEvents();
        }
        return made;
    }();
    return *page;
}

void AddBatchToALongList(benchmark::State& state) {
    RecordsDialog& page = Page();
    // Numbering goes on from the current row count, because the library may call this function
    // several times and the page keeps the rows of earlier calls.
    int next = page.Model().rowCount();
    for (auto _ : state) {
        page.Model().Add(Batch(next, kBatch));
        QApplication::processEvents();
        next += kBatch;
    }
    state.counters["rows"] = page.Model().rowCount();
}
BENCHMARK(AddBatchToALongList)->Unit(benchmark::kMillisecond);

void ScrollToTheEndAndPaint(benchmark::State& state) {
    RecordsDialog& page = Page();
    bool bottom = true;
    for (auto _ : state) {
        bottom ? page.List()->scrollToBottom() : page.List()->scrollToTop();
        page.List()->viewport()->repaint();
        bottom = !bottom;
    }
}
BENCHMARK(ScrollToTheEndAndPaint)->Unit(benchmark::kMillisecond);

void SelectARowAndPaint(benchmark::State& state) {
    RecordsDialog& page = Page();
    // A fixed seed gives the same sequence of rows in every run. The modulo keeps to the first
    // 100,000 rows, which Page() has loaded.
    std::mt19937 random(5);
    for (auto _ : state) {
        page.SelectRow(static_cast<int>(random() % static_cast<unsigned>(kRows)));
        page.List()->viewport()->repaint();
    }
}
BENCHMARK(SelectARowAndPaint)->Unit(benchmark::kMillisecond);

}  // namespace
