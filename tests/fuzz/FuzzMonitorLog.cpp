// The monitor's reading of the handler's logs. The input is a profile's log, written as
// both its operations log and its errors log in two parts, with a scan of the folder after
// each, so that a record cut by the first part's end waits for the rest. Every record then
// goes into the record lists, its detail is laid out, and each operations row's errors row
// is looked for. Byte 0 says where the input is cut.
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "monitor/core/LogPoller.h"
#include "monitor/core/RecordDetails.h"
#include "monitor/core/RecordStore.h"

namespace {

using namespace daskel::monitor;

void Append(const daskel::fuzz::fs::path& file, const uint8_t* data, size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel::fuzz;
    if (size < 1) {
        return 0;
    }
    const size_t cut = (size - 1) * data[0] / 255;
    const uint8_t* log = data + 1;
    const size_t length = size - 1;
    const fs::path folder = FreshPath("logs");
    fs::create_directories(folder);
    const fs::path files[] = {folder / "2026.03.01 fuzz.txt",
                              folder / "2026.03.01 fuzz - errors.txt"};

    LogPoller poller(folder, {"fuzz"});
    RecordStore stores[2];
    const auto deliver = [&](RecordBatch&& batch) {
        for (const auto& record : batch.records) {
            (void)MakeDetailText(batch.kind, batch.TextOf(record));
        }
        stores[batch.kind == LogKind::Operations ? 0 : 1].Add(std::move(batch));
        return true;
    };
    const auto report = [](const PollProblem&) {};
    for (const auto& [from, to] : {std::pair{size_t{0}, cut}, std::pair{cut, length}}) {
        for (const auto& file : files) {
            Append(file, log + from, to - from);
        }
        poller.Scan(deliver, report);
    }
    for (size_t row = 0; row < stores[0].Count(); ++row) {
        (void)stores[0].TimeText(row);
        (void)FindErrorRow(stores[0], row, stores[1]);
    }
    stores[0].Acknowledge();
    stores[1].Acknowledge();
    return 0;
}
