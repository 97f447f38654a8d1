// A random source that gives the numbers a test lists, then repeats the last one.
#pragma once

#include <cstdint>
#include <vector>

#include "handler/common/protocol/ConflictFreeName.h"

namespace daskel::handler::testing {

class ScriptedRandom : public RandomSource {
  public:
    explicit ScriptedRandom(std::vector<uint32_t> numbers) : numbers_(std::move(numbers)) {}
    uint32_t Next() override {
        const uint32_t n = numbers_[next_ < numbers_.size() ? next_ : numbers_.size() - 1];
        ++next_;
        return n;
    }
    size_t Calls() const { return next_; }

  private:
    std::vector<uint32_t> numbers_;
    size_t next_ = 0;
};

// Installs a scripted source for one scope.
class ScopedRandom {
  public:
    explicit ScopedRandom(std::vector<uint32_t> numbers) : source_(std::move(numbers)) {
        SetRandomSource(&source_);
    }
    ~ScopedRandom() { SetRandomSource(nullptr); }
    ScopedRandom(const ScopedRandom&) = delete;
    ScopedRandom& operator=(const ScopedRandom&) = delete;
    ScriptedRandom& Source() { return source_; }

  private:
    ScriptedRandom source_;
};

}  // namespace daskel::handler::testing
