/*
 * Creates a temporary file, or takes only a free name for one, after obtaining the user's private
 * temporary folder. Both entry points run the same routine and differ only in its flag.
 */
#include "handler/common/protocol/TemporaryFile.h"

#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/Messages.h"
#include "platform/PrivateFolders.h"

namespace daskel::handler {

namespace {

uint32_t MakeTemporary(platform::TempFile& file, bool nameOnly, std::string& detail) {
    std::filesystem::path folder;
    if (const uint32_t rc = platform::PrivateTempDir(folder); rc != 0) {
        // Names the folder and what makes it work: a service account often has no home.
        const std::string where =
            folder.empty() ? Msg(MessageId::NoStoreWithoutHome) : "'" + Quoted(folder) + "'";
        // An empty folder means no path was found to show, so the guidance carries the no-home
        // text instead of a quoted path.
        detail = Msg(MessageId::GettingTemporaryDirectory) +
                 FillPlaceholders(Msg(MessageId::TemporaryDirectoryGuidance), {where});
        return rc;
    }
    if (const uint32_t rc = nameOnly ? file.ReserveName("~xx") : file.Create("~xx"); rc != 0) {
        // The folder is known by now, so the message can name it; detail is written only on
        // failure.
        detail = FillPlaceholders(Msg(MessageId::TemporaryFileName), {Quoted(folder)});
        return rc;
    }
    return 0;
}

}  // namespace

uint32_t MakeTemporaryFile(platform::TempFile& file, std::string& detail) {
    return MakeTemporary(file, false, detail);
}

uint32_t MakeTemporaryName(platform::TempFile& file, std::string& detail) {
    return MakeTemporary(file, true, detail);
}

}  // namespace daskel::handler
