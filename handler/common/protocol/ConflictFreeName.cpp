/*
 * Builds an alternative file name by putting a random number before the first dot, taking the
 * number from a replaceable source.
 */
#include "handler/common/protocol/ConflictFreeName.h"

#include <atomic>
#include <cstdio>
#include <random>

namespace daskel::handler {

namespace {

// Null selects the system source. The pointer is borrowed, so a replacement must outlive its use.
std::atomic<RandomSource*> g_source{nullptr};

}  // namespace

uint32_t SystemRandomSource::Next() {
    std::random_device device;
    std::mt19937 engine(device());
    return static_cast<uint32_t>(engine());
}

RandomSource& CurrentRandomSource() {
    static SystemRandomSource system;
    RandomSource* source = g_source.load();
    return source ? *source : system;
}

void SetRandomSource(RandomSource* source) {
    g_source.store(source);
}

std::string NameBase(const std::string& name) {
    return name.substr(0, name.find('.'));
}

std::string NameRest(const std::string& name) {
    const size_t dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string MakeConflictFreeName(const std::string& name) {
    // Eight hexadecimal digits and the terminator. Leading zeros are dropped: 0x1a2b turns
    // "a.tar.gz" into "a~1a2b.tar.gz".
    char number[9];
    std::snprintf(number, sizeof number, "%x", CurrentRandomSource().Next());
    return NameBase(name) + "~" + number + NameRest(name);
}

}  // namespace daskel::handler
