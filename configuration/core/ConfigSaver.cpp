/*
 * Writes the edited configuration to the store as one unit, then brings the model's record of what
 * the store holds up to date. The handler's key functions share one current key: opening or
 * creating a key makes it the target of the value writes after it, so a parent's values go out
 * before its child keys are made. A failure travels up as false and leaves the transaction
 * uncommitted, while a SavePlace carries back where it happened. The window rectangle can also be
 * stored alone, through a separate key object.
 */
#include "configuration/core/ConfigSaver.h"

#include <algorithm>

#include "configuration/core/ConfigTexts.h"
#include "configuration/core/KeyReports.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "platform/Registry.h"
#include "platform/Unicode.h"

namespace daskel::configuration {

namespace {

using handler::MessageId;
using handler::WriteRegDword;
using handler::WriteRegString;
using handler::schema::SubKeyPath;

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool ContainsIgnoringCase(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [name](const std::string& listed) {
        return platform::EqualsIgnoreCase(listed, name);
    });
}

// Returns the key in the store's spelling, or an empty string. With "Main" in the store and not in
// StoredProfileNames, the name "main" gives "Main"; if StoredProfileNames holds "MAIN", the key
// counts as the program's own and the result is empty.
std::string ForeignKeyAmong(const std::vector<std::string>& storeKeys, const ConfigModel& model,
                            std::string_view name) {
    for (const auto& key : storeKeys) {
        if (platform::EqualsIgnoreCase(key, name) &&
            !ContainsIgnoringCase(model.StoredProfileNames, key)) {
            return key;
        }
    }
    return {};
}

// Keeps the bit pattern, so a negative value survives the unsigned type: a window edge of -8 is
// written as 4294967288, the same 32 bits.
uint32_t Dword(int32_t value) {
    return static_cast<uint32_t>(value);
}

bool WriteRootValues(const ConfigModel& model, const WindowRect& placement, WindowHandle owner) {
    using namespace handler::schema;
    const ExtensionSet& e = model.Extensions;
    return WriteRegDword("Window_top", Dword(placement.top), owner) &&
           WriteRegDword("Window_bottom", Dword(placement.bottom), owner) &&
           WriteRegDword("Window_left", Dword(placement.left), owner) &&
           WriteRegDword("Window_right", Dword(placement.right), owner) &&
           WriteRegString(kSigExt, e.SigExt, owner) && WriteRegString(kDsigExt, e.DsigExt, owner) &&
           WriteRegString(kEncExt, e.EncExt, owner) && WriteRegString(kB64Ext, e.B64Ext, owner) &&
           WriteRegString(kHashExt, e.HashExt, owner) &&
           WriteRegString(kVerifyFileExt, e.VerifyFileExt, owner) &&
           WriteRegString(kZIPArchiveExt, e.ZIPArchiveExt, owner) &&
           WriteRegString(kGZIPArchiveExt, e.GZIPArchiveExt, owner) &&
           handler::WriteRegStringArray(kExtExt, e.ExtExt, owner) &&
           WriteRegString(kLogPath, model.LogPath, owner) &&
           WriteRegDword(kLogFilesize, Dword(model.LogFileSize), owner);
}

bool WriteProfileValues(const ProfileSettings& p, WindowHandle owner) {
    using namespace handler::schema;
    using handler::WriteRegIntList;
    return handler::WriteRegStringList(kServerTSP, p.ServerTSP, owner) &&
           handler::WriteRegStringList(kZCSProfile, p.ZCSProfile, owner) &&
           WriteRegIntList(kNotUseLDAP, p.NotUseLDAP, owner) &&
           WriteRegIntList(kNotCopyToLocal, p.NotCopyToLocal, owner) &&
           WriteRegIntList(kAutoUseTSP, p.AutoUseTSP, owner) &&
           WriteRegIntList(kAutoVerifyTSP, p.AutoVerifyTSP, owner) &&
           WriteRegIntList(kNoTSPisError, p.NoTSPisError, owner) &&
           WriteRegIntList(kUseAIA, p.UseAIA, owner) &&
           WriteRegIntList(kNotAddCert, p.NotAddCert, owner) &&
           WriteRegIntList(kNotLoadCrl, p.NotLoadCrl, owner) &&
           WriteRegIntList(kCrlUpdatePeriod, p.CrlUpdatePeriod, owner) &&
           WriteRegDword(kVerifyFile, Dword(p.VerifyFile), owner) &&
           WriteRegDword(kVerifyXFile, Dword(p.VerifyXFile), owner) &&
           WriteRegDword(kVerifyDetFile, Dword(p.VerifyDetFile), owner) &&
           WriteRegDword(kVerifyResignFile, Dword(p.VerifyResignFile), owner) &&
           WriteRegDword(kHandlerTimeout, Dword(p.HandlerTimeout), owner) &&
           WriteRegDword(kRenameConfFiles, Dword(p.RenameConfFiles), owner);
}

// Needs the rule's key as the current one. Each list is a count plus numbered values: three masks
// give kMaskNum 3 and MaskValueName(0) to MaskValueName(2). WriteProfile deletes the rules key
// beforehand, so a list that became shorter leaves no surplus values behind.
bool WriteRuleValues(const RuleSettings& r, WindowHandle owner) {
    using namespace handler::schema;
    bool ok =
        WriteRegString(kOperation, r.Operation, owner) &&
        WriteRegString(kPathIn, r.PathIn, owner) && WriteRegString(kPathOut, r.PathOut, owner) &&
        WriteRegString(kPathOut2, r.PathOut2, owner) &&
        WriteRegString(kPathError, r.PathError, owner) &&
        WriteRegString(kDelExt, r.DelExt, owner) && WriteRegString(kAddExt, r.AddExt, owner) &&
        WriteRegString(kFolders, r.Folders, owner) &&
        WriteRegString(kCopyfolders, r.Copyfolders, owner) &&
        WriteRegDword(kArchCount, Dword(r.ArchCount), owner) &&
        WriteRegDword(kArchSize, Dword(r.ArchSize), owner) &&
        WriteRegDword(kArchTimeout, Dword(r.ArchTimeout), owner) &&
        WriteRegString(kArchName, r.ArchName, owner) &&
        WriteRegString(kExecName, r.ExecName, owner) &&
        WriteRegDword(kExecTimeout, Dword(r.ExecTimeout), owner) &&
        WriteRegDword(kMaskNum, static_cast<uint32_t>(r.Masks.size()), owner);
    for (size_t i = 0; ok && i < r.Masks.size(); ++i) {
        ok = WriteRegString(MaskValueName(static_cast<int>(i)), r.Masks[i], owner);
    }
    ok = ok && WriteRegDword(kExtNum, static_cast<uint32_t>(r.Recipients.size()), owner) &&
         WriteRegDword(kIsOn, Dword(r.IsOn), owner) &&
         WriteRegString(kZCSProfile, r.ZCSProfile, owner) &&
         WriteRegString(kResignProfile, r.ResignProfile, owner) &&
         WriteRegDword(kInFormatDet, Dword(r.InFormatDet), owner) &&
         WriteRegDword(kOutFormatDet, Dword(r.OutFormatDet), owner) &&
         WriteRegString(kDescryption, r.Descryption, owner) &&
         WriteRegDword(kZipFile, Dword(r.ZipFile), owner);
    for (size_t i = 0; ok && i < r.Recipients.size(); ++i) {
        ok = WriteRegString(RecipientValueName(static_cast<int>(i)), r.Recipients[i], owner);
    }
    return ok;
}

// Creating the list's key makes it the current one, so the rule's own values must be written
// before this call. A list without signers still gets its key, with kSignerNum 0. A refused name
// skips CreateConfigKey and fails the whole save.
bool WriteSignerList(const std::string& rulePath, const SignerListSettings& list,
                     WindowHandle owner) {
    using namespace handler::schema;
    const std::string path = SubKeyPath(rulePath, list.ListName);
    // A name that is no key name of its own ("", "a\b") would write into another key.
    const uint32_t rc = IsAllowedSignerListName(list.ListName) ? handler::CreateConfigKey(path)
                                                               : platform::kRegInvalidParameter;
    if (rc != 0) {
        return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, path);
    }
    bool ok = WriteRegDword(kSignerNum, static_cast<uint32_t>(list.Signers.size()), owner);
    for (size_t i = 0; ok && i < list.Signers.size(); ++i) {
        ok = WriteRegString(SignerValueName(static_cast<int>(i)), list.Signers[i], owner);
    }
    return ok;
}

// Where a save is, for the report of a failure: the profile and the rule's number as the
// rule list shows it (0 while no rule is being written).
struct SavePlace {
    // Points at a Name inside the model instead of copying it, so the model's ProfileTable must
    // stay unchanged while this is in use.
    const std::string* profile = nullptr;
    size_t rule = 0;

    std::string Text() const {
        if (profile == nullptr) {
            return {};
        }
        return rule == 0 ? Fill(TextId::SavePlaceProfile, {*profile})
                         : Fill(TextId::SavePlaceRule, {*profile, std::to_string(rule)});
    }
};

// Expects the profile's key to exist already. The place is set first and cleared only on success,
// so after a failure it still tells the profile and the last rule begun.
bool WriteProfile(const ProfileSettings& profile, WindowHandle owner, SavePlace& place) {
    using namespace handler::schema;
    place = {&profile.Name, 0};
    const std::string profilePath = SubKeyPath(kRootKeyPath, profile.Name);
    if (uint32_t rc = handler::OpenConfigKey(profilePath)) {
        return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, profilePath);
    }
    if (!WriteProfileValues(profile, owner)) {
        return false;
    }
    const std::string rulesPath = SubKeyPath(profilePath, kRulesKey);
    // The relative name is looked up below the current key, so this must run while the profile's
    // key is current, before rulesPath is created. Removing the subtree drops deleted and
    // renumbered rules; a new profile has no rules key yet, so not-found is no failure.
    const uint32_t deleted = handler::DeleteConfigSubtree(kRulesKey);
    if (deleted != 0 && deleted != platform::kRegNotFound) {
        return ReportKeyFailure(owner, deleted, Text(TextId::DeleteRegisterKey), rulesPath);
    }
    if (uint32_t rc = handler::CreateConfigKey(rulesPath)) {
        return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, rulesPath);
    }
    for (size_t n = 0; n < profile.Rules.size(); ++n) {
        const RuleSettings& rule = profile.Rules[n];
        // A rule without an operation is kept in memory only; its number stays unused.
        if (rule.Operation.empty()) {
            continue;
        }
        // Reports count from 1 and key names from 0: the third rule is reported as 3 and stored in
        // "Rule 2". If the second has no operation, the keys are "Rule 0" and "Rule 2".
        place.rule = n + 1;
        const std::string rulePath = SubKeyPath(rulesPath, "Rule " + std::to_string(n));
        if (uint32_t rc = handler::CreateConfigKey(rulePath)) {
            return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, rulePath);
        }
        if (!WriteRuleValues(rule, owner)) {
            return false;
        }
        for (const auto& list : rule.SignerLists) {
            if (!WriteSignerList(rulePath, list, owner)) {
                return false;
            }
        }
    }
    place = {};
    return true;
}

// Boxes asked for while the store is locked for writing are shown once the lock is gone, so
// that no handler waits on the store while a box waits for its reader.
class DeferredBoxes : public handler::MessageBoxSink {
  public:
    DeferredBoxes() : previous_(handler::CurrentMessageBoxSink()) {
        handler::SetMessageBoxSink(this);
    }
    // Puts the former sink back before showing the held boxes in the order they were asked for.
    // The answers given now are dropped, since Show has already returned the default one to its
    // caller.
    ~DeferredBoxes() override {
        handler::SetMessageBoxSink(&previous_);
        for (const auto& box : boxes_) {
            previous_.Show(box.owner, box.text, box.caption, box.type);
        }
    }
    DeferredBoxes(const DeferredBoxes&) = delete;
    DeferredBoxes& operator=(const DeferredBoxes&) = delete;
    int Show(WindowHandle owner, const std::string& text, const std::string& caption,
             uint32_t type) override {
        boxes_.push_back({owner, text, caption, type});
        return handler::DefaultAnswer(type);
    }
    // Adds a line to the last box, to say where the failure it reports happened.
    void AppendToLast(const std::string& line) {
        if (!boxes_.empty()) {
            boxes_.back().text += DetailLine(line);
        }
    }

  private:
    handler::MessageBoxSink& previous_;
    std::vector<handler::RecordingMessageBoxSink::Box> boxes_;
};

// Never commits, so a false from any step leaves the store as it was. The order matters: the
// enumeration, the deletions by relative name and the root values need the root as current key,
// and creating profile keys moves away from it.
bool SaveInTransaction(const ConfigModel& model, const WindowRect& placement, WindowHandle owner,
                       SavePlace& place) {
    using namespace handler::schema;
    const std::string rootPath(kRootKeyPath);
    if (uint32_t rc = handler::OpenConfigKey(rootPath)) {
        return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, rootPath);
    }
    std::vector<std::string> stored;
    if (uint32_t rc = handler::EnumConfigSubKeys(stored)) {
        return ReportKeyFailure(owner, rc, MessageId::SearchRegisterKeySubkeys, rootPath);
    }
    // Deleted first, so that a profile renamed only in letter case gets its key anew. Only
    // what the program loaded or saved and the user removed: a profile another tool added
    // while the program was open is not the program's to delete.
    for (const auto& name : stored) {
        // Both tests compare exact text. When "abc" is renamed to "ABC", "abc" is missing from
        // ProfileNames but present in StoredProfileNames, so it is deleted here; "ABC" is not in
        // stored, so its key is created further down.
        if (Contains(model.ProfileNames, name) || !Contains(model.StoredProfileNames, name)) {
            continue;
        }
        if (uint32_t rc = handler::DeleteConfigSubtree(name)) {
            return ReportKeyFailure(owner, rc, Text(TextId::DeleteRegisterKey), rootPath);
        }
    }
    // A profile the user added under a name that another tool gave a profile meanwhile would
    // overwrite that profile's rules and signer lists.
    for (const auto& name : model.ProfileNames) {
        // The list in stored dates from before the deletions, but the names deleted are in
        // StoredProfileNames and so never count as foreign. Returning false here undoes those
        // deletions too.
        if (const std::string foreign = ForeignKeyAmong(stored, model, name); !foreign.empty()) {
            handler::ShowMessage(owner, Fill(TextId::ProfileAddedMeanwhile, {foreign}),
                                 handler::MB_ICONWARNING);
            return false;
        }
    }
    if (!WriteRootValues(model, placement, owner)) {
        return false;
    }
    for (const auto& name : model.ProfileNames) {
        // A model name found in stored was not deleted above, so its key is still there. The
        // others are new or renamed profiles, or ones whose key another tool removed; WriteProfile
        // opens keys without creating them and depends on this step.
        if (Contains(stored, name)) {
            continue;
        }
        const std::string path = SubKeyPath(rootPath, name);
        if (uint32_t rc = handler::CreateConfigKey(path)) {
            return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, path);
        }
    }
    for (const auto& profile : model.ProfileTable) {
        if (!WriteProfile(profile, owner, place)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Uses its own key object, so the handler's current key stays where it is. An empty result can
// also mean that the store could not be read.
std::string ForeignProfileKey(const ConfigModel& model, std::string_view name) {
    platform::RegistryKey root;
    std::vector<std::string> keys;
    if (platform::RegistryKey::Open(handler::schema::kRootKeyPath, root) != 0 ||
        root.SubKeyNames(keys) != 0) {
        return {};  // Save looks again, in its transaction
    }
    return ForeignKeyAmong(keys, model, name);
}

// Takes no owner window because it reports nothing. The key is declared after the transaction, so
// on the early returns it is destroyed first, in the same order as the explicit Close before
// Commit.
void KeepWindowPlacement(const WindowRect& placement) {
    platform::RegistryTransaction transaction;
    platform::RegistryKey root;
    if (transaction.Status() != 0 ||
        platform::RegistryKey::Open(handler::schema::kRootKeyPath, root) != 0) {
        return;
    }
    const std::pair<const char*, int32_t> values[] = {{"Window_top", placement.top},
                                                      {"Window_bottom", placement.bottom},
                                                      {"Window_left", placement.left},
                                                      {"Window_right", placement.right}};
    for (const auto& [name, value] : values) {
        if (root.SetDword(name, Dword(value)) != 0) {
            return;  // not committed: all four or none
        }
    }
    root.Close();
    (void)transaction.Commit();
}

bool SaveConfiguration(ConfigModel& model, const WindowRect& placement, WindowHandle owner) {
    const std::string rootPath(handler::schema::kRootKeyPath);
    // Locals are destroyed in reverse order, so this must be declared before the transaction; with
    // the two swapped, the boxes would appear while the store is still locked.
    DeferredBoxes deferred;  // shown after the transaction below has ended
    platform::RegistryTransaction transaction;
    if (uint32_t rc = transaction.Status()) {
        return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, rootPath);
    }
    SavePlace place;
    if (!SaveInTransaction(model, placement, owner, place)) {
        handler::CloseConfigKey();
        deferred.AppendToLast(place.Text());
        return false;
    }
    if (uint32_t rc = transaction.Commit()) {
        return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, rootPath);
    }
    handler::CloseConfigKey();
    // Changed only after the commit, so a failed save leaves the model as it was. Without this
    // line a profile added and saved now would look foreign at the next save, its key being in the
    // store but not in the list, and that save would be refused.
    model.StoredProfileNames = model.ProfileNames;
    model.Changed = 0;
    return true;
}

}  // namespace daskel::configuration
