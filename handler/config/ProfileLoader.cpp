#include "handler/config/ProfileLoader.h"

#include <algorithm>

#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/log/ErrorReport.h"

namespace daskel::handler {

namespace {

constexpr uint32_t kReportFlags = REPORT_BOX | REPORT_EVENT_LOG;

int32_t ReadNumber(std::string_view name) {
    int32_t value = 0;
    ReadRegDword(name, value, nullptr, kReportFlags, 0);
    return value;
}

int32_t ReadCount(std::string_view name) {
    int32_t value = 0;
    ReadRegCount(name, value, nullptr, kReportFlags);
    return value;
}

std::string ReadText(std::string_view name) {
    std::string value;
    ReadRegString(name, value, nullptr, "");
    return value;
}

uint32_t Fail(uint32_t rc, MessageId action, const std::string& path, ProfileLoadFailure& failure) {
    failure.detail = ConfigStoreErrorDetail();
    CloseConfigKey();
    failure.action = action;
    failure.keyPath = schema::FullKeyPath(path);
    return rc;
}

}  // namespace

void ReadProfileValues(ProfileSettings& s, ProfileReading reading) {
    using namespace schema;
    ReadRegStringList(kZCSProfile, s.ZCSProfile);
    ReadRegIntList(kNotCopyToLocal, s.NotCopyToLocal);
    ReadRegIntList(kNotUseLDAP, s.NotUseLDAP);
    ReadRegIntList(kUseAIA, s.UseAIA);
    ReadRegIntList(kNotLoadCrl, s.NotLoadCrl);
    ReadRegIntList(kCrlUpdatePeriod, s.CrlUpdatePeriod);
    while (s.CrlUpdatePeriod.size() < s.NotLoadCrl.size()) {
        s.CrlUpdatePeriod.push_back(1);
    }
    s.HandlerTimeout = kDefaultHandlerTimeout;
    const bool forHandler = reading == ProfileReading::ForHandler;
    ReadRegDword(kHandlerTimeout, s.HandlerTimeout, nullptr, forHandler ? 0 : kReportFlags,
                 kDefaultHandlerTimeout);
    if (forHandler && s.HandlerTimeout == 0) {
        s.HandlerTimeout = kDefaultHandlerTimeout;
    }
    ReadRegIntList(kAutoUseTSP, s.AutoUseTSP);
    ReadRegStringList(kServerTSP, s.ServerTSP);
    ReadRegIntList(kAutoVerifyTSP, s.AutoVerifyTSP);
    ReadRegIntList(kNoTSPisError, s.NoTSPisError);
    ReadRegIntList(kNotAddCert, s.NotAddCert);
    s.VerifyFile = ReadNumber(kVerifyFile);
    s.VerifyXFile = ReadNumber(kVerifyXFile);
    s.VerifyDetFile = ReadNumber(kVerifyDetFile);
    s.VerifyResignFile = ReadNumber(kVerifyResignFile);
    s.RenameConfFiles = ReadNumber(kRenameConfFiles);
}

void ReadRuleValues(RuleSettings& r) {
    using namespace schema;
    r.Operation = ReadText(kOperation);
    r.PathIn = ReadText(kPathIn);
    r.PathOut = ReadText(kPathOut);
    r.PathOut2 = ReadText(kPathOut2);
    r.PathError = ReadText(kPathError);
    r.DelExt = ReadText(kDelExt);
    r.AddExt = ReadText(kAddExt);
    r.Folders = ReadText(kFolders);
    r.Copyfolders = ReadText(kCopyfolders);
    r.ArchCount = ReadNumber(kArchCount);
    r.ArchSize = ReadNumber(kArchSize);
    r.ArchTimeout = ReadNumber(kArchTimeout);
    r.ArchName = ReadText(kArchName);
    r.ExecName = ReadText(kExecName);
    r.ExecTimeout = ReadNumber(kExecTimeout);
    const int32_t maskNum = ReadCount(kMaskNum);
    r.Masks.clear();
    if (maskNum != 0) {
        for (int32_t i = 0; i < maskNum; ++i) {
            r.Masks.push_back(ReadText(MaskValueName(i)));
        }
    } else {
        r.Mask = ReadText(kMask);
        r.Masks.push_back(r.Mask);
    }
    const int32_t extNum = ReadCount(kExtNum);
    r.IsOn = ReadNumber(kIsOn);
    r.ZCSProfile = ReadText(kZCSProfile);
    r.ResignProfile = ReadText(kResignProfile);
    r.InFormatDet = ReadNumber(kInFormatDet);
    r.OutFormatDet = ReadNumber(kOutFormatDet);
    r.Descryption = ReadText(kDescryption);
    r.ZipFile = ReadNumber(kZipFile);
    r.Recipients.clear();
    for (int32_t i = 0; i < extNum; ++i) {
        r.Recipients.push_back(ReadText(RecipientValueName(i)));
    }
    // Older rules kept these in C0.
    if (!r.Recipients.empty()) {
        if (r.Operation == "RESG" && r.ResignProfile.empty()) {
            r.ResignProfile = r.Recipients[0];
        }
        if (r.Operation == "MOVE" && r.PathOut2.empty()) {
            r.PathOut2 = r.Recipients[0];
        }
    }
}

void ReadSignerListValues(SignerListSettings& list) {
    const int32_t count = ReadCount(schema::kSignerNum);
    list.Signers.clear();
    for (int32_t i = 0; i < count; ++i) {
        list.Signers.push_back(ReadText(schema::SignerValueName(i)));
    }
}

int64_t RuleKeyNumber(const std::string& name) {
    const size_t blank = name.rfind(' ');
    const std::string tail = blank == std::string::npos ? name : name.substr(blank + 1);
    return DecimalPrefix(tail);
}

void OrderRuleKeyNames(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return RuleKeyNumber(a) < RuleKeyNumber(b);
    });
}

uint32_t LoadProfileConfiguration(const std::string& profile, ProfileSettings& settings,
                                  ProfileLoadFailure& failure, ProfileReading reading) {
    using schema::SubKeyPath;
    const std::string profilePath = SubKeyPath(schema::kRootKeyPath, profile);
    if (uint32_t rc = OpenConfigKey(profilePath)) {
        return Fail(rc, MessageId::CreateOpenRegisterKey, profilePath, failure);
    }
    ReadProfileValues(settings, reading);

    const std::string rulesPath = SubKeyPath(profilePath, schema::kRulesKey);
    if (uint32_t rc = OpenConfigKey(rulesPath)) {
        return Fail(rc, MessageId::CreateOpenRegisterKey, rulesPath, failure);
    }
    std::vector<std::string> ruleNames;
    if (uint32_t rc = EnumConfigSubKeys(ruleNames)) {
        return Fail(rc, MessageId::SearchRegisterKeySubkeys, rulesPath, failure);
    }
    OrderRuleKeyNames(ruleNames);

    settings.Rules.clear();
    for (const auto& ruleName : ruleNames) {
        const std::string rulePath = SubKeyPath(rulesPath, ruleName);
        if (uint32_t rc = OpenConfigKey(rulePath)) {
            return Fail(rc, MessageId::CreateOpenRegisterKey, rulePath, failure);
        }
        RuleSettings rule;
        ReadRuleValues(rule);
        std::vector<std::string> listNames;
        if (uint32_t rc = EnumConfigSubKeys(listNames)) {
            return Fail(rc, MessageId::SearchRegisterKeySubkeys, rulePath, failure);
        }
        for (const auto& listName : listNames) {
            const std::string listPath = SubKeyPath(rulePath, listName);
            if (uint32_t rc = OpenConfigKey(listPath)) {
                return Fail(rc, MessageId::CreateOpenRegisterKey, listPath, failure);
            }
            SignerListSettings list;
            list.ListName = listName;
            ReadSignerListValues(list);
            rule.SignerLists.push_back(std::move(list));
        }
        settings.Rules.push_back(std::move(rule));
    }
    CloseConfigKey();
    return 0;
}

}  // namespace daskel::handler
