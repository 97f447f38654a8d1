/*
 * Turns a list of certificate subjects into CR LF text and back, and moves that text to and from
 * disk as whole files. Reading replaces the caller's list only after the file was read; joining
 * two lists is a separate step.
 */
#include "configuration/core/GroupFile.h"

#include <algorithm>

#include "configuration/core/RuleExport.h"
#include "platform/Text.h"

namespace daskel::configuration {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

std::string GroupFileText(const std::vector<std::string>& subjects) {
    std::string text;
    for (const auto& subject : subjects) {
        text += subject;
        text += kLineEnd;
    }
    return text;
}

std::vector<std::string> ParseGroupFileText(std::string_view bytes) {
    // Cuts the text at the first NUL before decoding; without one, find gives npos and substr
    // keeps everything.
    bytes = bytes.substr(0, bytes.find('\0'));
    const std::string text = platform::DecodeLegacyText(bytes);
    std::vector<std::string> subjects;
    size_t start = 0;
    // The lines "CN=A" and "note", each with its line end, followed by a bare "CN=B" yield only
    // "CN=A".
    for (size_t end; (end = text.find(kLineEnd, start)) != std::string::npos;
         start = end + kLineEnd.size()) {
        std::string line = text.substr(start, end - start);
        if (line.find('=') != std::string::npos) {
            subjects.push_back(std::move(line));
        }
    }
    return subjects;
}

bool WriteGroupFile(const std::filesystem::path& path, const std::vector<std::string>& subjects,
                    handler::WindowHandle owner) {
    return WriteWholeFile(path, GroupFileText(subjects), owner);
}

bool ReadGroupFile(const std::filesystem::path& path, std::vector<std::string>& subjects,
                   handler::WindowHandle owner) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes, owner)) {
        return false;
    }
    subjects = ParseGroupFileText(bytes);
    return true;
}

void MergeSubjects(std::vector<std::string>& into, const std::vector<std::string>& subjects) {
    for (const auto& subject : subjects) {
        // The search covers subjects appended in this same call, so merging A, A into an empty
        // list adds one A.
        if (std::find(into.begin(), into.end(), subject) == into.end()) {
            into.push_back(subject);
        }
    }
}

}  // namespace daskel::configuration
