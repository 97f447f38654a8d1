#include "StreamBio.h"

#include <cerrno>
#include <mutex>

namespace zorp1 {

namespace {

int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

long Control(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int ReadSource(BIO* b, char* data, size_t size, size_t* got) {
    auto* state = static_cast<SourceBioState*>(BIO_get_data(b));
    *got = 0;
    if (state->error != 0) {
        return 0;
    }
    const ptrdiff_t n = state->source->Read(reinterpret_cast<uint8_t*>(data), size);
    if (n < 0) {
        state->error = errno != 0 ? errno : EIO;
        return 0;
    }
    state->read += static_cast<uint64_t>(n);
    *got = static_cast<size_t>(n);
    return n > 0 ? 1 : 0;
}

int WriteSink(BIO* b, const char* data, size_t size, size_t* written) {
    auto* state = static_cast<SinkBioState*>(BIO_get_data(b));
    *written = 0;
    if (state->code != 0) {
        return 0;
    }
    state->code = state->sink->Write(reinterpret_cast<const uint8_t*>(data), size);
    if (state->code != 0) {
        return 0;
    }
    *written = size;
    return 1;
}

BIO_METHOD* Method(bool source) {
    static BIO_METHOD* sourceMethod = nullptr;
    static BIO_METHOD* sinkMethod = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        sourceMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zorp1 source");
        if (sourceMethod != nullptr) {
            BIO_meth_set_create(sourceMethod, Create);
            BIO_meth_set_read_ex(sourceMethod, ReadSource);
            BIO_meth_set_ctrl(sourceMethod, Control);
        }
        sinkMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zorp1 sink");
        if (sinkMethod != nullptr) {
            BIO_meth_set_create(sinkMethod, Create);
            BIO_meth_set_write_ex(sinkMethod, WriteSink);
            BIO_meth_set_ctrl(sinkMethod, Control);
        }
    });
    return source ? sourceMethod : sinkMethod;
}

BioPtr Buffered(BIO* end, void* state, int bufferSize) {
    if (end == nullptr) {
        return nullptr;
    }
    BIO_set_data(end, state);
    BioPtr bottom(end);
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (buffer == nullptr || BIO_set_buffer_size(buffer, bufferSize) != 1) {
        BIO_free(buffer);
        return nullptr;
    }
    return BioPtr(BIO_push(buffer, bottom.release()));
}

}  // namespace

BioPtr NewSourceBio(SourceBioState& state, int bufferSize) {
    BIO_METHOD* m = Method(true);
    return Buffered(m != nullptr ? BIO_new(m) : nullptr, &state, bufferSize);
}

BioPtr NewSinkBio(SinkBioState& state, int bufferSize) {
    BIO_METHOD* m = Method(false);
    return Buffered(m != nullptr ? BIO_new(m) : nullptr, &state, bufferSize);
}

}  // namespace zorp1
