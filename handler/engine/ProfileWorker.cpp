#include "handler/engine/ProfileWorker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <vector>

#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RecoveryJournal.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/StopTest.h"
#include "handler/common/types/FileCollection.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/config/ProfileLoader.h"
#include "handler/config/ProfileName.h"
#include "handler/config/RootSettings.h"
#include "handler/engine/CrlRefresh.h"
#include "handler/engine/StartRecovery.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/BusyProof.h"
#include "platform/Clock.h"
#include "platform/FolderWatch.h"
#include "platform/OutputFile.h"
#include "platform/PrivateFolders.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

inline constexpr uint32_t kErrorDirectoryInvalid = 267;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr auto kRuleStopWait = std::chrono::milliseconds(1);

// 0 when path names a folder; 3 when it is missing, 267 when it is something else. A folder
// that outputs depend on must also be given absolute: 3 when it is empty, 161 when relative.
uint32_t TestFolder(const std::string& path, bool absolute) {
    if (absolute && path.empty()) {
        return kErrorPathNotFound;
    }
    if (absolute && path.front() != '/') {
        return kErrorBadPathname;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return platform::WindowsCodeFromErrno(errno, platform::ErrnoSite::Folder);
    }
    return S_ISDIR(st.st_mode) ? 0 : kErrorDirectoryInvalid;
}

// Year, month, day and hour, compared in that order.
auto HourKey(const std::tm& t) {
    return std::make_tuple(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour);
}

class Worker {
  public:
    Worker(HandlerState& env, CryptoLibrary& crypto, const DispatchTable& dispatch)
        : env_(env), logFolder_(env.LogFolder), crypto_(crypto), dispatch_(dispatch) {}
    ~Worker() { platform::SetCurrentFolderWatch(nullptr); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Run() {
        if (env_.ProfileList.size() == 1) {
            env_.MainWindow->PostHideDialog();
        }
        env_.WorkerIdle = 0;
        const bool loaded = ClaimProfile() && Load() && OpenContexts();
        if (loaded) {
            SetProfileStopSignal(&env_.ProfileMutex);
            Cycle();
            SetProfileStopSignal(nullptr);
        }
        SetCurrentJournal(nullptr);
        platform::SetPartLedger(nullptr);
        platform::SetPrivateTempScope({});
    }

  private:
    uint32_t Write(uint32_t code, std::string_view message, std::string_view detail = {},
                   const LogArgs& args = {}, std::string_view trailer = {}) {
        return WriteLog(logFolder_, settings_, env_.CurrentProfile, code, message, {}, detail, args,
                        trailer);
    }

    void End(uint32_t code, StopKind kind) {
        if (code != 0) {
            env_.StopDescription =
                kind == StopKind::LogWrite ? LogFailureDescription(code) : ErrorCodeText(code);
        }
        env_.MainWindow->PostHandlerStopped(code, kind);
    }

    void ReleaseContexts() {
        for (auto& context : contexts_) {
            if (context.IsInitialized) {
                crypto_.Uninitialize(context.LibraryContext);
                context.IsInitialized = 0;
                context.LibraryContext = nullptr;
                context.OpenAnother = nullptr;
                context.CloseAnother = nullptr;
            }
        }
    }

    // A failed log write or operation: contexts released, kind 2.
    void EndLogWrite(uint32_t error) {
        ReleaseContexts();
        End(error, StopKind::LogWrite);
    }

    bool Load() {
        const std::string rootPath = schema::FullKeyPath(schema::kRootKeyPath);
        if (uint32_t rc = OpenConfigKey(schema::kRootKeyPath)) {
            OpenEventSource();
            env_.StopDetail = ConfigStoreErrorDetail();
            ReportError(env_.MainWindow->Owner(), nullptr,
                        REPORT_BOX | REPORT_EVENT_LOG | REPORT_SYSTEM_MODAL, rc,
                        Msg(MessageId::CreateOpenRegisterKey), std::nullopt, env_.StopDetail,
                        {rootPath});
            CloseEventSource();
            End(rc, StopKind::ProfileKey);
            return false;
        }
        ReadExtensionSet(extensions_);
        CloseConfigKey();

        ProfileLoadFailure failure;
        if (uint32_t rc = LoadProfileConfiguration(env_.CurrentProfile, settings_, failure)) {
            CloseConfigKey();
            if (uint32_t written =
                    Write(rc, Msg(failure.action), failure.detail, {failure.keyPath})) {
                End(written, StopKind::LogWrite);
            } else {
                env_.StopDetail = FillPlaceholders(Msg(failure.action),
                                                   {platform::EscapeControls(failure.keyPath)});
                if (!failure.detail.empty()) {
                    env_.StopDetail += ".\r\n" + failure.detail;
                }
                End(rc, StopKind::ProfileKey);
            }
            return false;
        }
        CloseConfigKey();
        // Whoever opens a file in an input folder from now on is seen: a file that arrives
        // later is known to be free once its writers have closed it.
        platform::SetCurrentFolderWatch(&watch_);
        for (const auto& rule : settings_.Rules) {
            if (rule.IsOn != 0 && !rule.PathIn.empty()) {
                watch_.Watch(rule.PathIn);
            }
        }
        if (uint32_t rc = Write(0, Msg(MessageId::Initialization))) {
            End(rc, StopKind::LogWrite);
            return false;
        }
        const bool lease = platform::ProofForOtherAccounts() == platform::OtherAccountsProof::Lease;
        if (uint32_t rc =
                Write(0, Msg(lease ? MessageId::ProofByLease : MessageId::ProofByWatch))) {
            End(rc, StopKind::LogWrite);
            return false;
        }
        return OpenJournal();
    }

    // The profile for this process alone: the lock beside its journal, taken without waiting
    // before anything is written, decides it whatever runtime folder each start sees (a
    // service's and a start by hand's). A second start ends at once; a journal that cannot be
    // had is told once the log can say so (OpenJournal). False once the worker has ended.
    bool ClaimProfile() {
        bool held = false;
        journalCode_ = JournalFile::Open(JournalFile::ScopeOf(ProfileLockName(env_.CurrentProfile)),
                                         journalFile_, held, &journalFolder_);
        if (!held) {
            return true;
        }
        env_.StopDetail = FillPlaceholders(Msg(MessageId::ProfileAllreadyOpened),
                                           {platform::EscapeControls(env_.CurrentProfile)});
        End(kErrorSharingViolation, StopKind::RecoveryJournal);
        return false;
    }

    // The profile's journal, once what the last run left is taken back; from then on every
    // output and temporary name of the profile is noted in it, and its temporary files go into
    // a folder of its own. Without a journal the profile does not run: a file renamed without
    // its mark would be skipped as the user's own after a crash, its outputs never taken back.
    // False once the worker has ended.
    bool OpenJournal() {
        const std::string scope = JournalFile::ScopeOf(ProfileLockName(env_.CurrentProfile));
        if (journalCode_ != 0) {
            // No home to find it in: the folder as the variables would give it.
            const std::string named = journalFolder_.empty()
                                          ? "${XDG_STATE_HOME:-$HOME/.local/state}/daskel/recovery"
                                          : platform::EscapeControls(journalFolder_.string());
            return RefuseWithoutJournal(
                journalCode_, FillPlaceholders(Msg(MessageId::JournalFolderRefused), {named}));
        }
        journal_ = std::make_unique<RecoveryJournal>(std::move(journalFile_));
        bool rewritten = true;
        if (uint32_t rc = RecoverLeftovers(logFolder_, env_.CurrentProfile, settings_, *journal_,
                                           &waiting_, &rewritten)) {
            if (!rewritten) {
                return RefuseWithoutJournal(rc, NotRewrittenText(rc));
            }
            End(rc, StopKind::LogWrite);
            return false;
        }
        SetCurrentJournal(journal_.get());
        platform::SetPartLedger(journal_.get());
        platform::SetPrivateTempScope(scope);
        env_.WorkerInitialized = 1;
        return true;
    }

    // Why the journal cannot be written anew, and what to do: a full disk asks for room, any
    // other failure (an unwritable or failing folder) for another folder.
    std::string NotRewrittenText(uint32_t code) const {
        const MessageId text = code == kErrorDiskFull ? MessageId::JournalNotRewritten
                                                      : MessageId::JournalFolderNotRewritten;
        return FillPlaceholders(Msg(text),
                                {platform::EscapeControls(journal_->File().Path().string())});
    }

    // Ends the worker before the rules run, with a record that says why and what to do.
    bool RefuseWithoutJournal(uint32_t code, const std::string& detail) {
        if (uint32_t written = Write(code, detail, detail)) {
            End(written, StopKind::LogWrite);
            return false;
        }
        env_.StopDetail = detail;
        End(code, StopKind::RecoveryJournal);
        return false;
    }

    // The store's CS profiles for a message, or the text saying there are none.
    static std::string Listed(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) {
            text += (text.empty() ? "'" : ", '") + platform::EscapeControls(name) + "'";
        }
        return text.empty() ? Msg(MessageId::NoCsProfilesInStore) : text;
    }

    // A CS profile of the profile's list that the store does not hold is told, once per start;
    // the rules that name it are refused when their contexts open. 0, or the write error.
    uint32_t TellListedCsProfilesMissing(const std::vector<std::string>& known) {
        for (const std::string& name : settings_.ZCSProfile) {
            // A writer stores "0" for an empty entry.
            if (name.empty() || name == "0" ||
                std::find(known.begin(), known.end(), name) != known.end()) {
                continue;
            }
            const std::string message = FillPlaceholders(
                Msg(MessageId::CsProfileListedMissing),
                {platform::EscapeControls(name), ConfigStoreName(), Listed(known)});
            if (uint32_t written = Write(QCERT_E_PROFILE_NOT_FOUND, message, message)) {
                return written;
            }
        }
        return 0;
    }

    bool OpenContexts() {
        const std::vector<std::string> known = StoreCsProfileNames();
        if (uint32_t written = TellListedCsProfilesMissing(known)) {
            EndLogWrite(written);
            return false;
        }
        contexts_ = BuildContextList(settings_);
        for (auto& context : contexts_) {
            const std::string& name = context.CsProfileName;
            const size_t i = CsProfileIndex(settings_, name);
            const std::string message =
                FillPlaceholders(Msg(MessageId::CsProfileCryptocontextInitialization),
                                 {platform::EscapeControls(name)});
            const uint32_t flags = ContextFlags(settings_, i);
            const uint32_t rc = crypto_.Initialize(name, flags, context.LibraryContext);
            if (rc == 0) {
                context.IsInitialized = 1;
                context.Flags = flags;
                context.OpenAnother = [&crypto = crypto_, name, flags](
                                          uint32_t moreFlags, LibraryContextHandle& another) {
                    return crypto.Initialize(name, flags | moreFlags, another);
                };
                context.CloseAnother = [&crypto = crypto_](LibraryContextHandle another) {
                    crypto.Uninitialize(another);
                };
                if (uint32_t written = Write(0, message)) {
                    EndLogWrite(written);
                    return false;
                }
                continue;
            }
            context.LibraryContext = nullptr;
            const std::string stack = FormatCryptoErrorStack(nullptr);
            std::string detail = message;
            if (rc == QCERT_E_PROFILE_NOT_FOUND) {
                // Which store was looked in, what it holds, and what to do.
                detail += ". " + FillPlaceholders(Msg(MessageId::CsProfileMissingGuidance),
                                                  {ConfigStoreName(),
                                                   platform::EscapeControls(name), Listed(known)});
            }
            const uint32_t written = Write(rc, message, detail, {}, stack);
            env_.StopDetail = detail + ".\r\n" + stack;
            ReleaseContexts();
            End(written ? written : rc, written ? StopKind::LogWrite : StopKind::CryptoContext);
            return false;
        }
        return true;
    }

    // 0 to go on, else the write error that ends the worker.
    uint32_t RefreshCrls() {
        const bool start = !crlsAsked_;
        crlsAsked_ = true;
        for (const auto& context : contexts_) {
            const size_t i = CsProfileIndex(settings_, context.CsProfileName);
            std::string detail;
            if (ListEntry(settings_.NotLoadCrl, i) != 0) {
                uint32_t rc = unusableLists_.ReadFolderIfDue(
                    settings_, i, context.CsProfileName, context.LibraryContext, crypto_, detail);
                if (rc != 0) {
                    if (uint32_t written = Write(rc, Msg(MessageId::CsProfileCrlsUnusable), detail,
                                                 {context.CsProfileName})) {
                        return written;
                    }
                }
                rc = expiredLists_.TellIfDue(settings_, i, context.CsProfileName,
                                             context.LibraryContext, crypto_, detail);
                if (rc == 0) {
                    continue;
                }
                if (uint32_t written = Write(rc, Msg(MessageId::CsProfileCrlsExpired), detail,
                                             {context.CsProfileName})) {
                    return written;
                }
                continue;
            }
            const uint32_t rc = ListEntry(settings_.CrlUpdatePeriod, i) <= 0
                                    ? 0
                                    : UpdateCrlsIfDue(settings_, i, context.CsProfileName,
                                                      context.LibraryContext, crypto_, detail);
            if (rc == 0) {
                // No refresh at the start: the lists the opening could not use are told now.
                const uint32_t unusable =
                    start ? UnusableCrlNotices::Tell(context.LibraryContext, crypto_, detail) : 0;
                if (unusable != 0) {
                    if (uint32_t written = Write(unusable, Msg(MessageId::CsProfileCrlsUnusable),
                                                 detail, {context.CsProfileName})) {
                        return written;
                    }
                }
                continue;
            }
            if (uint32_t written =
                    Write(rc == kCrlsRefreshed ? 0 : rc, Msg(MessageId::CsProfileUpdateCrls),
                          detail, {context.CsProfileName})) {
                return written;
            }
        }
        return 0;
    }

    // 0 to go on, else the write error (or operation result) that ends the worker.
    uint32_t HandleRule(size_t index) {
        RuleSettings& rule = settings_.Rules[index];
        const int number = static_cast<int>(index) + 1;
        const size_t cs = CsProfileIndex(settings_, rule.ZCSProfile);
        bool skip = false;
        if (uint32_t rc =
                CheckRuleFolders(logFolder_, settings_, env_.CurrentProfile, rule, number, skip)) {
            return rc;
        }
        if (skip) {
            return 0;
        }
        watch_.Watch(rule.PathIn);  // again, should the folder have come or been replaced
        const std::string archiveExt = extensions_.ArchiveExt(rule.ZipFile);
        const std::string prefix = RulePrefix(rule, static_cast<int>(index));
        if (MissingContext(dispatch_, rule, contexts_)) {
            return RefuseWithoutContext(rule, index, prefix);
        }
        files_.clear();
        if (uint32_t rc = CollectFilesByMasks(rule.PathIn, files_, rule.Masks)) {
            const std::string message =
                prefix +
                FillPlaceholders(Msg(MessageId::SearchingForFilesInFolder), {Quoted(rule.PathIn)});
            return Write(rc, message, message);
        }
        if (files_.empty()) {
            if (rule.Operation == "PACK") {
                rule.LastPackTime = 0;
            }
            return 0;
        }
        DispatchCall call{files_,      contexts_,      static_cast<int>(index),
                          settings_,   env_.LogFolder, env_.CurrentProfile,
                          extensions_, archiveExt};
        return DispatchRule(dispatch_, call, crypto_, cs);
    }

    // A crypto rule without a context of its own would work with another CS profile's keys:
    // it is told once per run and left alone.
    uint32_t RefuseWithoutContext(const RuleSettings& rule, size_t index,
                                  const std::string& prefix) {
        if (refused_.size() < settings_.Rules.size()) {
            refused_.resize(settings_.Rules.size(), false);
        }
        if (refused_[index]) {
            return 0;
        }
        refused_[index] = true;
        const std::string message =
            prefix + FillPlaceholders(Msg(MessageId::NoCsProfileForRule),
                                      {platform::EscapeControls(rule.ZCSProfile)});
        return Write(QCERT_E_PROFILE_NOT_FOUND, message, message);
    }

    void Cycle() {
        const platform::StopSignal* stop = &env_.ProfileMutex;
        const auto period = std::chrono::seconds(static_cast<uint32_t>(settings_.HandlerTimeout));
        for (;;) {
            if (!RunRules(*stop)) {
                return;
            }
            env_.WorkerIdle = 1;
            if (stop->WaitFor(period)) {
                Stop();
                return;
            }
            env_.WorkerIdle = 0;
        }
    }

    // One pass over the rules, with the log files open throughout; false once the run has
    // ended (stopped, or a failed log write or operation).
    bool RunRules(const platform::StopSignal& stop) {
        KeepLogFilesOpen keepLogs;
        if (uint32_t rc = RefreshCrls()) {
            EndLogWrite(rc);
            return false;
        }
        if (uint32_t rc =
                RestoreWaitingNames(logFolder_, env_.CurrentProfile, settings_, waiting_)) {
            EndLogWrite(rc);
            return false;
        }
        for (size_t index = 0; index < settings_.Rules.size(); ++index) {
            if (stop.WaitFor(kRuleStopWait)) {
                Stop();
                return false;
            }
            if (settings_.Rules[index].IsOn == 0) {
                continue;
            }
            if (uint32_t rc = HandleRule(index)) {
                EndLogWrite(rc);
                return false;
            }
        }
        return true;
    }

    void Stop() {
        ReleaseContexts();
        env_.WorkerIdle = 1;
        if (uint32_t rc = Write(0, Msg(MessageId::Uninitialization))) {
            End(rc, StopKind::LogWrite);
            return;
        }
        End(0, StopKind::Normal);
    }

    HandlerState& env_;
    const fs::path logFolder_;
    CryptoLibrary& crypto_;
    const DispatchTable& dispatch_;
    ProfileSettings settings_;
    ExtensionSet extensions_;
    std::vector<CsProfileContext> contexts_;
    ExpiredCrlNotices expiredLists_;
    UnusableCrlNotices unusableLists_;
    bool crlsAsked_ = false;                    // the first cycle has asked for the lists
    std::unique_ptr<JournalFile> journalFile_;  // claimed at start, until the journal opens
    uint32_t journalCode_ = 0;
    fs::path journalFolder_;
    std::unique_ptr<RecoveryJournal> journal_;
    WaitingNames waiting_;  // temporary names the start could not give back yet
    std::vector<std::string> files_;
    std::vector<bool> refused_;
    platform::FolderWatch watch_;
};

}  // namespace

uint32_t ContextFlags(const ProfileSettings& settings, size_t i) {
    uint32_t flags = QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH;
    if (ListEntry(settings.NotUseLDAP, i) != 0) {
        flags |= QCERT_INIT_NO_LDAP;
    }
    if (ListEntry(settings.NotCopyToLocal, i) != 0) {
        flags |= QCERT_INIT_NO_COPY_TO_LOCAL;
    }
    if (ListEntry(settings.UseAIA, i) != 0) {
        flags |= QCERT_INIT_USE_AIA;
    }
    // A CS profile that never refreshes its lists fetches none while chains are checked.
    if (ListEntry(settings.NotLoadCrl, i) != 0) {
        flags |= QCERT_INIT_NO_CRL_FETCH;
    }
    return flags;
}

std::vector<CsProfileContext> BuildContextList(ProfileSettings& settings) {
    std::vector<CsProfileContext> contexts;
    auto indexOf = [&contexts](const std::string& name) -> int32_t {
        for (size_t i = 0; i < contexts.size(); ++i) {
            if (contexts[i].CsProfileName == name) {
                return static_cast<int32_t>(i);
            }
        }
        return -1;
    };
    for (const auto& rule : settings.Rules) {
        if (rule.ZCSProfile.empty()) {
            continue;
        }
        if (indexOf(rule.ZCSProfile) < 0) {
            contexts.emplace_back(rule.ZCSProfile);
        }
        if (!rule.ResignProfile.empty() && indexOf(rule.ResignProfile) < 0) {
            contexts.emplace_back(rule.ResignProfile);
        }
    }
    for (auto& rule : settings.Rules) {
        rule.ContextIndex = std::max(indexOf(rule.ZCSProfile), 0);
        rule.ResignContextIndex = std::max(indexOf(rule.ResignProfile), 0);
    }
    return contexts;
}

uint32_t CheckRuleFolders(const fs::path& logFolder, LogFileNames& names,
                          const std::string& profile, RuleSettings& rule, int ruleNumber,
                          bool& skip) {
    const std::tm now = platform::LocalTime(platform::CurrentClock().Now());
    // An operation that writes outputs never works in the handler's own working folder: an
    // empty value (a misspelt name, a value of the wrong type) is no folder for it.
    const bool writes = WritesOutputs(rule.Operation);
    const struct {
        const std::string& path;
        bool tested;
        MessageId message;
    } folders[] = {
        {rule.PathIn, true, MessageId::CheckingInputPath},
        {rule.PathOut, writes || !rule.PathOut.empty(), MessageId::CheckingOutputPath},
        {rule.PathError, true, MessageId::CheckingErrorPath},
        {rule.PathOut2, !rule.PathOut2.empty(), MessageId::CheckingSecondOutputPath},
    };
    bool failed = false;
    for (const auto& folder : folders) {
        if (!folder.tested) {
            continue;
        }
        const uint32_t code = TestFolder(folder.path, writes);
        if (code == 0) {
            continue;
        }
        failed = true;
        skip = true;
        if (rule.FolderErrorReported != 0 && HourKey(now) <= HourKey(rule.FolderErrorTime)) {
            continue;
        }
        rule.FolderErrorReported = 1;
        rule.FolderErrorTime = now;
        const std::string message = RulePrefix(rule, ruleNumber - 1) +
                                    FillPlaceholders(Msg(folder.message), {Quoted(folder.path)});
        return WriteLog(logFolder, names, profile, code, message, {}, message);
    }
    if (!failed) {
        rule.FolderErrorReported = 0;
    }
    return 0;
}

void RunProfileWorker(HandlerState& state, CryptoLibrary& crypto, const DispatchTable& dispatch) {
    Worker(state, crypto, dispatch).Run();
}

}  // namespace daskel::handler
