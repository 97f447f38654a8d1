// The fault campaign: the real handler runs a chain of rules over a few files while the
// fault injector makes one file-system call fail (ENOSPC, EIO, EACCES, EXDEV) or kills the
// process right before it, call after call, each in a fresh sandbox followed by a clean
// restart. After each run every file must be back, whole and once: in the last output folder,
// each output told by its record, or in an error folder (with a record of what failed); never
// lost, never delivered twice, never half written, never left under a temporary or hidden
// name. Each failure names the chain, the call failed or killed at, and the file.
//
//   daskel_fault_campaign [options]
//     --chains LIST    chains of rules (default: every one, see Chain::Names)
//     --mode MODE      errno, kill or both (default both)
//     --kinds LIST     call kinds that fail (default write,rename,link,sync,create,unlink)
//     --errnos LIST    errors they fail with (default ENOSPC,EIO,EACCES,EXDEV)
//     --files N        files per run (default 2)
//     --stride N       every N-th call only (default 1: every call)
//     --rotate         one error per call, taking the errors in turn (default: each of them)
//     --parallel N     runs side by side (default 2)
//     --only PLAN      one run, "<kind>:<n>:<errno or kill>", its sandbox kept
//     --keep DIR       where the sandboxes of failed runs are copied (default: none kept)
//     --account, --writers, --pause-ms   who runs the handler and how files arrive (see
//                      Deployment in CampaignSupport.h); a writer account drops its files
//                      once the handler has started
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CampaignSupport.h"
#include "PkiFixture.h"

namespace daskel::campaigns {
namespace {

using namespace std::chrono_literals;

struct Options {
    std::vector<std::string> chains = Chain::Names();
    std::string mode = "both";
    std::vector<std::string> kinds = {"write", "rename", "link", "sync", "create", "unlink"};
    std::vector<std::string> errnos = {"ENOSPC", "EIO", "EACCES", "EXDEV"};
    int files = 2;
    int stride = 1;
    bool rotate = false;
    int parallel = 2;
    std::string only;
    std::string keep;
    Deployment deployment;
};

// The Windows-numbered code the handler records for each errno the injector gives, as the
// errors log shows it: as a record's code ("Error 0x70 - There is not enough space on the
// disk.") or in the crypto library's detail ("create: ... (112)").
const std::map<std::string, std::vector<std::string>> kRecordedCode = {
    {"ENOSPC", {"0x70 - ", "(112)"}},
    {"EIO", {"0x45D - ", "(1117)"}},
    {"EACCES", {"0x5 - ", "(5)"}},
    {"EXDEV", {"0x11 - ", "(17)"}}};

struct Run {
    std::string chain;
    std::string plan;  // empty: the counting run
};

struct Outcome {
    Run run;
    bool hit = false;                   // the planned call came
    std::map<std::string, long> calls;  // per kind, and "any"
    Census census;
    std::string vague;  // the failed call, when the record does not give the system's error
    double seconds = 0;
};

// "<function> <folder>" of the call the injector failed: where a vague record comes from.
std::string FailedCall(const fs::path& trace) {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" FAILED ") == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string n, kind, k, function, path;
        fields >> n >> kind >> k >> function >> path;
        const fs::path p(path);
        return kind + " (" + function + ") in " + p.parent_path().filename().string() + "/";
    }
    return {};
}

std::map<std::string, long> ReadTrace(const fs::path& trace, bool* hit) {
    std::map<std::string, long> calls;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        long n = 0;
        long k = 0;
        std::string kind;
        fields >> n >> kind >> k;
        calls["any"] = std::max(calls["any"], n);
        calls[kind] = std::max(calls[kind], k);
        const bool killed = line.size() > 5 && line.compare(line.size() - 5, 5, " KILL") == 0;
        if (killed || line.find(" FAILED ") != std::string::npos) {
            *hit = true;
        }
    }
    return calls;
}

void Preserve(const HandlerSandbox& box, const Options& options, const Run& run) {
    if (options.keep.empty()) {
        return;
    }
    std::string name = run.chain + "-" + (run.plan.empty() ? "count" : run.plan);
    std::replace(name.begin(), name.end(), ':', '-');
    KeepCopy(box, fs::path(options.keep) / name);
}

Outcome RunOnce(const Run& run, const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    outcome.run = run;
    HandlerSandbox box("e2e", options.deployment.account);
    options.deployment.Apply(box);
    box.SetProfileDword("Rename conf files", 1);
    auto chains = MakeChains({run.chain}, box);
    Chain& chain = *chains.front();
    Originals originals;
    const Arrival arrival = options.deployment.Arrivals();
    const auto drop = [&] {
        for (int i = 0; i < options.files; ++i) {
            // A small file and a larger one, so that some calls come in runs.
            const size_t size = i % 2 == 0 ? 1500 + 97 * static_cast<size_t>(i) : 300000;
            originals.Drop(chain.Inbox(), box.Root() / "staging", size,
                           static_cast<uint32_t>(i + 1), arrival, options.deployment.longestPause);
        }
    };
    if (arrival == Arrival::Renamed) {
        drop();
    }
    std::string roots = box.Logs().string();
    for (const auto& folder : chain.Folders()) {
        roots += ":" + folder.string();
    }
    for (const char* sub : {"run", "tmp", "cache"}) {
        roots += ":" + (box.Root() / sub).string();
    }
    const fs::path trace = box.Root() / "trace.txt";
    std::vector<std::string> environment = e2e::PreloadEnvironment(FaultInjectorPath());
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + roots, "DASKEL_FAULT_TRACE=" + trace.string(),
                        "DASKEL_FAULT_PLAN=" + run.plan});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
    bool written = true;
    if (arrival != Arrival::Renamed) {
        // Another account's files come while the handler runs and watches its folders, as
        // they do where it is deployed; it is left to settle once they are closed.
        box.WaitForStartRecord(1, 60s);
        drop();
        written = originals.FinishWriters();
    }
    const bool kill = run.plan.find(":kill") != std::string::npos;
    std::vector<Chain*> watched = {&chain};
    if (!kill || !box.WaitForExit(60s)) {
        WaitUntilSettled(watched, box, 2500ms, 90s);
        box.Stop();
    }
    outcome.calls = ReadTrace(trace, &outcome.hit);

    // The clean restart: what a crash or a failure left is taken back, and the rest done.
    const Census census = FinishAndTakeCensus({{&chain, &originals}}, box, 3000ms, 120s);
    outcome.census.Add(census);
    if (!written) {
        outcome.census.problems.push_back("a writer account's file could not be written whole");
    }
    const size_t colon = run.plan.rfind(':');
    const std::string action = colon == std::string::npos ? "" : run.plan.substr(colon + 1);
    if (outcome.hit && kRecordedCode.count(action) != 0 && census.delivered < census.originals) {
        // A file that did not come through: the errors log must say what failed, and should
        // say why.
        const std::string errors = box.ErrorsLog();
        const auto& forms = kRecordedCode.at(action);
        if (errors.find("Rule ") == std::string::npos) {
            outcome.census.problems.push_back(run.chain + ": " + run.plan +
                                              ": no record of the failure in the errors log");
        } else if (std::none_of(forms.begin(), forms.end(), [&](const std::string& form) {
                       return errors.find(form) != std::string::npos;
                   })) {
            outcome.vague = FailedCall(trace);
        }
    }
    // Each problem names the call that was failed or killed at, beside its chain and file.
    const std::string chainPrefix = run.chain + ": ";
    for (auto& p : outcome.census.problems) {
        const std::string call =
            " [" + (run.plan.empty() ? std::string("no fault") : run.plan) + "]";
        if (p.rfind(chainPrefix, 0) == 0) {
            p.insert(run.chain.size(), call);
        } else {
            p = run.chain + call + ": " + p;
        }
    }
    if (!outcome.census.problems.empty() || !options.only.empty()) {
        Preserve(box, options, run);
    }
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

// Results cross from the workers as one line each.
std::string Encode(const Outcome& o) {
    std::ostringstream out;
    out << o.run.chain << '\t' << o.run.plan << '\t' << o.hit << '\t' << o.census.originals << '\t'
        << o.census.delivered << '\t' << o.census.duplicates << '\t' << o.census.inError << '\t'
        << o.census.pending << '\t' << o.census.lost << '\t' << o.census.stuck << '\t'
        << o.census.conflicts << '\t' << o.census.unrecorded << '\t' << o.seconds << '\t' << o.vague
        << '\t';
    for (const auto& p : o.census.problems) {
        std::string clean = p;
        std::replace(clean.begin(), clean.end(), '\n', ' ');
        std::replace(clean.begin(), clean.end(), '\t', ' ');
        out << clean << '\x1f';
    }
    return out.str();
}

Outcome Decode(const std::string& line) {
    Outcome o;
    std::istringstream in(line);
    std::string field;
    std::vector<std::string> f;
    while (std::getline(in, field, '\t')) {
        f.push_back(field);
    }
    f.resize(15);
    o.run = {f[0], f[1]};
    o.hit = f[2] == "1";
    o.census.originals = std::stoul("0" + f[3]);
    o.census.delivered = std::stoul("0" + f[4]);
    o.census.duplicates = std::stoul("0" + f[5]);
    o.census.inError = std::stoul("0" + f[6]);
    o.census.pending = std::stoul("0" + f[7]);
    o.census.lost = std::stoul("0" + f[8]);
    o.census.stuck = std::stoul("0" + f[9]);
    o.census.conflicts = std::stoul("0" + f[10]);
    o.census.unrecorded = std::stoul("0" + f[11]);
    o.seconds = std::atof(f[12].c_str());
    o.vague = f[13];
    std::istringstream problems(f[14]);
    while (std::getline(problems, field, '\x1f')) {
        if (!field.empty()) {
            o.census.problems.push_back(field);
        }
    }
    return o;
}

// Runs them in `parallel` worker processes (each sandbox points this process's environment
// at itself, so one sandbox per process at a time).
std::vector<Outcome> RunAll(const std::vector<Run>& runs, const Options& options) {
    const int workers = std::max(1, std::min<int>(options.parallel, static_cast<int>(runs.size())));
    std::fflush(nullptr);
    std::vector<std::pair<pid_t, int>> children;
    for (int w = 0; w < workers; ++w) {
        int fds[2];
        if (::pipe(fds) != 0) {
            std::perror("pipe");
            std::exit(2);
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            for (size_t i = static_cast<size_t>(w); i < runs.size(); i += workers) {
                const std::string line = Encode(RunOnce(runs[i], options)) + "\n";
                if (::write(fds[1], line.data(), line.size()) < 0) {
                    break;
                }
            }
            ::close(fds[1]);
            std::fflush(nullptr);
            ::_exit(0);  // the PKI belongs to the parent, which removes it at its end
        }
        ::close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    std::vector<Outcome> outcomes;
    size_t done = 0;
    for (auto& [pid, fd] : children) {
        std::string buffer;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof(chunk))) > 0;) {
            buffer.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                outcomes.push_back(Decode(buffer.substr(0, nl)));
                buffer.erase(0, nl + 1);
                const Outcome& o = outcomes.back();
                ++done;
                if (!o.census.problems.empty()) {
                    std::cout << "  FAILED " << o.run.chain << " " << o.run.plan << "\n";
                    for (const auto& p : o.census.problems) {
                        std::cout << "    " << p << "\n";
                    }
                }
            }
        }
        ::close(fd);
        ::waitpid(pid, nullptr, 0);
    }
    if (done != runs.size()) {
        std::cout << "  " << runs.size() - done << " runs gave no result (a worker died)\n";
    }
    return outcomes;
}

int Main(const Options& options) {
    if (const auto why = options.deployment.WhyNot()) {
        std::cout << "fault campaign skipped: " << *why << "\n";
        return kCampaignSkipped;
    }
    std::cout << "fault campaign " << options.deployment.Describe() << "\n";
    zorp1test::TestPki::Get();  // made once, before the workers start
    int failures = 0;
    for (const auto& chainName : options.chains) {
        std::vector<Run> runs;
        if (!options.only.empty()) {
            runs.push_back({chainName, options.only});
        } else {
            // The counting run: which calls a clean pass makes, kind by kind.
            const Outcome count = RunOnce({chainName, ""}, options);
            std::cout << "chain " << chainName << ": " << options.files
                      << " files, calls of a clean run:";
            for (const auto& [kind, n] : count.calls) {
                std::cout << " " << kind << " " << n;
            }
            std::cout << std::endl;
            if (!count.census.problems.empty() ||
                count.census.delivered != count.census.originals) {
                std::cout << "  the clean run itself failed:\n";
                for (const auto& p : count.census.problems) {
                    std::cout << "    " << p << "\n";
                }
                ++failures;
                continue;
            }
            if (count.calls.empty()) {
                // Nothing to fail or kill at: the injector was not in the handler.
                std::cout << "  the fault injector saw no call of the handler\n";
                ++failures;
                continue;
            }
            if (options.mode != "kill") {
                size_t turn = 0;
                for (const auto& kind : options.kinds) {
                    const long n = count.calls.count(kind) ? count.calls.at(kind) : 0;
                    for (long i = 1; i <= n; i += options.stride) {
                        const auto plan = [&](const std::string& e) {
                            runs.push_back({chainName, kind + ":" + std::to_string(i) + ":" + e});
                        };
                        if (options.rotate) {
                            plan(options.errnos[turn++ % options.errnos.size()]);
                        } else {
                            std::for_each(options.errnos.begin(), options.errnos.end(), plan);
                        }
                    }
                }
            }
            if (options.mode != "errno") {
                const long n = count.calls.count("any") ? count.calls.at("any") : 0;
                for (long i = 1; i <= n; i += options.stride) {
                    runs.push_back({chainName, "any:" + std::to_string(i) + ":kill"});
                }
            }
        }
        const auto outcomes = RunAll(runs, options);
        Census total;
        std::map<std::string, int> vague;
        size_t faults = 0;
        size_t kills = 0;
        size_t bad = 0;
        double seconds = 0;
        for (const auto& o : outcomes) {
            total.Add(o.census);
            seconds += o.seconds;
            if (o.hit) {
                ++(o.run.plan.find(":kill") != std::string::npos ? kills : faults);
            }
            bad += o.census.problems.empty() ? 0 : 1;
            if (!o.vague.empty()) {
                ++vague[o.vague];
            }
        }
        std::cout << "chain " << chainName << ": " << outcomes.size() << " runs, " << faults
                  << " faults injected, " << kills << " kills; " << total.originals
                  << " files: " << total.Counts() << ", " << total.pending
                  << " waiting in an input folder; " << bad << " runs failed ("
                  << static_cast<long>(seconds) << " s of runs)\n";
        for (const auto& [call, n] : vague) {
            std::cout << "  " << n
                      << " records say what failed but not the system's error: " << call << "\n";
        }
        failures += static_cast<int>(bad);
    }
    return failures == 0 ? 0 : 1;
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
        } else if (arg == "--mode") {
            options.mode = args.Text();
        } else if (arg == "--kinds") {
            options.kinds = args.List();
        } else if (arg == "--errnos") {
            options.errnos = args.List();
        } else if (arg == "--files") {
            options.files = args.Number(1);
        } else if (arg == "--stride") {
            options.stride = args.Number(1);
        } else if (arg == "--rotate") {
            options.rotate = true;
        } else if (arg == "--parallel") {
            options.parallel = args.Number(1);
        } else if (arg == "--only") {
            options.only = args.Text();
        } else if (arg == "--keep") {
            options.keep = args.Text();
        } else if (!options.deployment.Take(arg, args)) {
            std::cerr << "usage: see the head of FaultCampaign.cpp\n";
            return 2;
        }
    }
    return daskel::campaigns::Main(options);
}
