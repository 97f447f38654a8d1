// Where a codec writes its one output: a new file it creates at a path and names once whole,
// or an output the caller created and publishes itself (the per-file protocol's, made durable
// with its batch), which the codec only writes: either way the output is staged once.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/OutputFile.h"

namespace daskel::handler {

class CodecOutput {
  public:
    explicit CodecOutput(const std::filesystem::path& path) : path_(path), file_(&own_) {}
    explicit CodecOutput(platform::OutputFile& created) : file_(&created), given_(true) {}
    CodecOutput(const CodecOutput&) = delete;
    CodecOutput& operator=(const CodecOutput&) = delete;

    // Creates the file at the path; nothing for a given output. 0 or the system's code.
    uint32_t Open() { return given_ ? 0 : own_.Create(path_); }
    platform::OutputFile& File() { return *file_; }
    // Names the whole file at the path; nothing for a given output (its owner names it).
    uint32_t Finish() { return given_ ? 0 : own_.Commit(); }

  private:
    std::filesystem::path path_;
    platform::OutputFile own_;
    platform::OutputFile* file_;
    bool given_ = false;
};

}  // namespace daskel::handler
