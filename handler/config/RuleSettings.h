// One rule of a profile, as read from its rule key, plus the worker's run-time state.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "handler/config/SignerListSettings.h"

namespace daskel::handler {

struct RuleSettings {
    std::string ZCSProfile;
    std::string ResignProfile;
    std::string Operation;
    std::string PathIn;
    std::string PathOut;
    std::string PathOut2;
    std::string PathError;
    std::string Mask;  // the single legacy mask as read
    std::string Descryption;
    std::string DelExt;
    std::string AddExt;
    std::string Folders;
    std::string Copyfolders;
    std::string ArchName;
    std::string ExecName;
    std::vector<std::string> Recipients;  // C0, C1, ...
    std::vector<std::string> Masks;       // M0, M1, ..., or Mask when Mask num is 0
    int32_t IsOn = 0;
    int32_t InFormatDet = 0;
    int32_t OutFormatDet = 0;
    int32_t FolderErrorReported = 0;  // run time
    int32_t ZipFile = 0;              // 0 none, 1 ZIP, 2 GZIP
    int32_t ArchCount = 0;
    int32_t ArchSize = 0;  // units of 1024 bytes
    int32_t ArchTimeout = 0;
    int32_t ExecTimeout = 0;
    std::vector<SignerListSettings> SignerLists;
    std::tm FolderErrorTime{};       // run time, local; meaningful while FolderErrorReported is 1
    uint64_t LastPackTime = 0;       // run time, FILETIME units; 0 = none
    int32_t ContextIndex = 0;        // run time
    int32_t ResignContextIndex = 0;  // run time
};

}  // namespace daskel::handler
