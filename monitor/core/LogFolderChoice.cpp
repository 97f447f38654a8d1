/*
 * Settles which folder the monitor reads, by the outcome of opening the handler's root key. An
 * opened key leads to its configured path or the default folder, a missing one to the command line
 * or the user. The choice starts out as End, so the branches that report a failure return it
 * untouched.
 */
#include "monitor/core/LogFolderChoice.h"

#include "handler/log/LogFolder.h"
#include "monitor/core/MonitorRegistry.h"
#include "monitor/core/MonitorTexts.h"
#include "monitor/core/Reports.h"
#include "platform/Registry.h"

namespace daskel::monitor {

namespace fs = std::filesystem;

namespace {

// A folder given as 'folder' (quoted as a shortcut would) loses its quotes.
std::string Unquoted(const std::string& argument) {
    // The length is checked because a lone quote is both first and last character. '/tmp/logs' in
    // quotes becomes /tmp/logs; with a quote at one end only it stays as it is.
    if (argument.size() >= 2 && argument.front() == '\'' && argument.back() == '\'') {
        return argument.substr(1, argument.size() - 2);
    }
    return argument;
}

}  // namespace

LogFolderChoice ChooseLogFolder(const std::vector<std::string>& arguments) {
    LogFolderChoice choice;
    platform::RegistryKey root;
    // Read access is all the monitor needs of the handler's key.
    const uint32_t rc = platform::RegistryKey::Open(kRootKeyPath, root);
    if (rc == platform::kRegOk) {
        std::string logPath;
        ReadRegString(root, kLogPathValue, logPath, nullptr, kReportSystemModal);
        root.Close();
        if (!logPath.empty()) {
            choice.next = LogFolderChoice::Next::Run;
            choice.folder = logPath;
            return choice;
        }
        const fs::path folder = handler::DefaultLogFolder();
        // Anything but 0 is the failure's code, which goes into the report.
        if (const uint32_t created = handler::CreateLogFolder(folder)) {
            ReportError(nullptr, 0, created, Text(TextId::CreationFile, folder.string()));
            return choice;
        }
        choice.next = LogFolderChoice::Next::Run;
        choice.folder = folder;
        return choice;
    }
    if (rc == platform::kRegNotFound) {
        const std::string first = arguments.empty() ? std::string() : Unquoted(arguments[0]);
        // A single argument is not taken as the folder, nor is an empty first one such as '': both
        // lead to the dialog.
        if (arguments.size() >= 2 && !first.empty()) {
            choice.next = LogFolderChoice::Next::Run;
            std::error_code ec;
            // A relative folder is resolved against the current directory; if that fails, it is
            // used as given.
            choice.folder = fs::absolute(first, ec);
            if (ec) {
                choice.folder = first;
            }
            return choice;
        }
        choice.next = LogFolderChoice::Next::AskUser;
        return choice;
    }
    ReportError(nullptr, kReportSystemModal, rc,
                Text(TextId::CreateOpenRegisterKey, FullKeyPath(kRootKeyPath)));
    return choice;
}

bool IsUsableLogFolder(const fs::path& folder) {
    std::error_code ec;
    // With the error code a folder that cannot be examined gives false instead of an exception. A
    // link to a folder passes, since is_directory follows links.
    return folder.is_absolute() && fs::is_directory(folder, ec);
}

}  // namespace daskel::monitor
