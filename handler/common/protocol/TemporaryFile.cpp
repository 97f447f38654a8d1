#include "handler/common/protocol/TemporaryFile.h"

#include <sys/statvfs.h>

#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/Messages.h"

namespace daskel::handler {

uint32_t MakeTemporaryFile(platform::TempFile& file, std::string& detail) {
    std::filesystem::path folder;
    if (const uint32_t rc = platform::PrivateTempDir(folder); rc != 0) {
        detail = Msg(MessageId::GettingTemporaryDirectory);
        return rc;
    }
    if (const uint32_t rc = file.Create("~xx"); rc != 0) {
        detail = FillPlaceholders(Msg(MessageId::TemporaryFileName), {Quoted(folder)});
        return rc;
    }
    return 0;
}

uint32_t TemporaryFileFailure(const platform::TempFile& file, uint32_t code) {
    struct statvfs fs;
    if (fstatvfs(file.Fd(), &fs) == 0 && fs.f_bavail == 0) {
        return kErrorDiskFull;
    }
    return code;
}

}  // namespace daskel::handler
