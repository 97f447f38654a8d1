// The temporary name a selected file takes while it is handled (name + ".xtp"). Each one is
// marked in the running profile's journal before it is taken, so that a start after a crash
// tells the handler's temporary names from a user's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace daskel::handler {

inline constexpr std::string_view kTemporaryExtension = "xtp";
// The longest file-name component, in bytes.
inline constexpr size_t kNameMax = 255;

// name -> name + ".xtp", never replacing, marked first in the running profile's journal (the
// mark durable before the rename). A file whose mark cannot be written keeps its name, and
// journal (when given) names the journal. 0 or the code.
uint32_t TakeTemporaryName(const std::filesystem::path& input,
                           const std::filesystem::path& temporary,
                           std::filesystem::path* journal = nullptr);
// The file's own name back, never replacing; 0 or the code.
uint32_t ReturnTemporaryName(const std::filesystem::path& temporary,
                             const std::filesystem::path& input);
// The file has left its temporary name otherwise (deleted, moved on).
void TemporaryNameLeft(const std::filesystem::path& temporary);
// Many that left them, told to the journal in one write.
void TemporaryNamesLeft(const std::vector<std::filesystem::path>& temporaries);
// Whether the temporary name is one file-name component (255 bytes at most).
bool TemporaryNameFits(const std::filesystem::path& temporary);

}  // namespace daskel::handler
