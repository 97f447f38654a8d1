// The crash campaign: the real handler runs chains of rules (see Chain) over a stream of files
// while it is killed with SIGKILL at random moments and started again at once. At the end it runs
// undisturbed until every file is through; then every file dropped must be in the last output
// folder of its chain, whole and once, every output told by its record, nothing may wait under a
// temporary name or a conflict-free one, and no half-written output or temporary file may be
// left.
//
//   daskel_crash_campaign [options]
//     --chains LIST   chains of rules (default: every one the handler can run)
//     --kills N       kills before the final run (default 20)
//     --files N       files dropped in all (default 100)
//     --seed N        the seed of sizes, chains and moments (default 1)
//     --min-ms N, --max-ms N   a kill comes this long after a start (default 30 to 1500)
//     --keep DIR      where the sandbox is copied when the campaign fails
//     --account, --writers, --pause-ms, --lease   who runs the handler and how files arrive
//                     (see Deployment in CampaignSupport.h); a kill waits for the writers to
//                     close their files
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CampaignSupport.h"
#include "PkiFixture.h"

namespace daskel::campaigns {
namespace {

using namespace std::chrono_literals;

struct Options {
    std::vector<std::string> chains = Chain::Names();
    int kills = 20;
    int files = 100;
    uint32_t seed = 1;
    int minMs = 30;
    int maxMs = 1500;
    std::string keep;
    Deployment deployment;
};

int Main(const Options& options) {
    if (const auto why = options.deployment.WhyNot()) {
        std::cout << "crash campaign skipped: " << *why << "\n";
        return kCampaignSkipped;
    }
    zorp1test::TestPki::Get();
    const auto start = std::chrono::steady_clock::now();
    std::mt19937 random(options.seed);
    HandlerSandbox box("e2e", options.deployment.account);
    options.deployment.Apply(box);
    box.SetProfileDword("Rename conf files", 1);
    auto chains = MakeChains(options.chains, box);
    std::vector<Originals> originals(chains.size());
    int dropped = 0;
    const auto drop = [&] {
        const size_t which = random() % chains.size();
        // Mostly small files, now and then one large enough to be cut in the middle.
        const size_t size = random() % 8 == 0 ? 1000000 + random() % 2000000 : random() % 60000;
        originals[which].Drop(chains[which]->Inbox(), box.Root() / "staging", size,
                              static_cast<uint32_t>(random()), options.deployment.Arrivals(),
                              options.deployment.longestPause);
        ++dropped;
    };

    bool writersDone = true;
    int starts = 0;
    for (int kill = 0; kill < options.kills; ++kill) {
        box.Start();
        ++starts;
        const auto moment =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(options.minMs +
                                      random() % std::max(1, options.maxMs - options.minMs));
        // Files keep arriving while it works, as they would. A writer account's come once the
        // handler watches its folders (its start record): the watch cannot know a file opened
        // before it began (see below).
        const int share = (options.files - dropped) / (options.kills - kill);
        int batch = 0;
        bool watching = options.deployment.Arrivals() == Arrival::Renamed;
        while (std::chrono::steady_clock::now() < moment) {
            watching = watching || box.StartRecords() >= static_cast<size_t>(starts);
            if (watching && batch < share + 1 && dropped < options.files && random() % 3 == 0) {
                drop();
                ++batch;
            }
            std::this_thread::sleep_for(10ms);
        }
        // A handler started while a file is open cannot know that it is: it goes by the file's
        // times (two seconds untouched), which a writer's pause, or a write that the kernel
        // holds up under load, may outlast. A kill therefore comes only once the writers of
        // this run have closed their files; the watch sees every one of them from its open.
        for (auto& o : originals) {
            writersDone = o.FinishWriters() && writersDone;
        }
        if (box.WaitForExit(0ms)) {
            std::cout << "the handler ended by itself before kill " << kill + 1 << ":\n"
                      << box.HandlerStderr() << "\n";
            break;
        }
        box.Kill();
    }
    while (dropped < options.files) {
        drop();
    }
    // The last files are whole before the last start.
    for (auto& o : originals) {
        writersDone = o.FinishWriters() && writersDone;
    }
    std::vector<Lane> lanes;
    for (size_t i = 0; i < chains.size(); ++i) {
        lanes.push_back({chains[i].get(), &originals[i]});
    }
    std::vector<Census> perChain;
    Census total = FinishAndTakeCensus(lanes, box, 5s, 600s, &perChain);
    ++starts;
    if (!writersDone) {
        total.problems.push_back("a writer account's file could not be written whole");
    }
    if (total.inError > 0) {
        total.problems.push_back(std::to_string(total.inError) +
                                 " files went to an error folder:\n" + box.ErrorsLog());
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::cout << "crash campaign (seed " << options.seed << ", " << options.deployment.Describe()
              << "): " << starts << " runs, " << options.kills << " kills, " << total.originals
              << " files through";
    for (const auto& c : chains) {
        std::cout << " " << c->Name();
    }
    std::cout << ": " << total.Counts() << "; " << seconds.count() << " s\n";
    for (size_t i = 0; i < chains.size(); ++i) {
        std::cout << "  " << chains[i]->Name() << ": " << perChain[i].originals
                  << " files: " << perChain[i].Counts() << "\n";
    }
    for (const auto& p : total.problems) {
        std::cout << "  " << p << "\n";
    }
    if (!total.problems.empty() && !options.keep.empty()) {
        KeepCopy(box, options.keep);
        std::cout << "sandbox kept in " << options.keep << "\n";
    }
    return total.problems.empty() ? 0 : 1;
}

}  // namespace
}  // namespace daskel::campaigns

int main(int argc, char** argv) {
    daskel::campaigns::EndWholeGroupOnSignal();
    daskel::campaigns::Options options;
    daskel::campaigns::Arguments args(argc, argv);
    for (std::string arg; args.Next(arg);) {
        if (arg == "--chains") {
            options.chains = args.List();
        } else if (arg == "--kills") {
            options.kills = args.Number(1);
        } else if (arg == "--files") {
            options.files = args.Number(1);
        } else if (arg == "--seed") {
            options.seed = static_cast<uint32_t>(std::strtoul(args.Text().c_str(), nullptr, 10));
        } else if (arg == "--min-ms") {
            options.minMs = args.Number(0);
        } else if (arg == "--max-ms") {
            options.maxMs = args.Number(1);
        } else if (arg == "--keep") {
            options.keep = args.Text();
        } else if (!options.deployment.Take(arg, args)) {
            std::cerr << "usage: see the head of CrashCampaign.cpp\n";
            return 2;
        }
    }
    return daskel::campaigns::Main(options);
}
