#include "handler/ops/encryption/TemporaryArchive.h"

#include <sys/statvfs.h>

#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/Messages.h"
#include "handler/ops/encryption/EncryptionTexts.h"

namespace daskel::handler {

uint32_t MakeTemporaryArchive(platform::TempFile& archive, std::string& detail) {
    std::filesystem::path folder;
    if (const uint32_t rc = platform::PrivateTempDir(folder); rc != 0) {
        detail = Text(EncryptionText::GettingTemporaryDirectory);
        return rc;
    }
    if (const uint32_t rc = archive.Create("~xx"); rc != 0) {
        detail = FillPlaceholders(Text(EncryptionText::TemporaryFileName), {Quoted(folder)});
        return rc;
    }
    return 0;
}

uint32_t TemporaryArchiveFailure(const platform::TempFile& archive, uint32_t code) {
    struct statvfs fs;
    if (fstatvfs(archive.Fd(), &fs) == 0 && fs.f_bavail == 0) {
        return kErrorDiskFull;
    }
    return code;
}

}  // namespace daskel::handler
