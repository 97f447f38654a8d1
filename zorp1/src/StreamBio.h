// OpenSSL BIOs over our byte sources and output sinks. OpenSSL's streaming writer ignores
// failed reads and writes of its own buffers, so these remember the first failure for the
// caller to check once OpenSSL is done.
#pragma once

#include <cstdint>

#include "BerReader.h"
#include "OpenSslPtr.h"
#include "OutputSink.h"

namespace zorp1 {

struct SourceBioState {
    ByteSource* source = nullptr;
    uint64_t read = 0;
    int error = 0;  // errno of the first failed read
};

struct SinkBioState {
    OutputSink* sink = nullptr;
    uint32_t code = 0;  // library code of the first failed write
};

// Both are read (written) through a buffer of `bufferSize` bytes; the states must outlive
// the BIOs.
BioPtr NewSourceBio(SourceBioState& state, int bufferSize);
BioPtr NewSinkBio(SinkBioState& state, int bufferSize);

}  // namespace zorp1
