// Alternative names for occupied output and error-folder names.
#pragma once

#include <cstdint>
#include <string>

namespace daskel::handler {

// Where the random part of a conflict-free name comes from; tests replace it.
class RandomSource {
  public:
    virtual ~RandomSource() = default;
    virtual uint32_t Next() = 0;
};

// A fresh MT19937 seeded from the system's non-deterministic source for every number.
class SystemRandomSource : public RandomSource {
  public:
    uint32_t Next() override;
};

RandomSource& CurrentRandomSource();
void SetRandomSource(RandomSource* source);  // nullptr restores the system source

// The name before its first '.', "~", a random 32-bit number in lower-case hexadecimal
// and the rest of the name from its first '.'; "~" and the number at the end of a name
// without '.'. It does not test whether the result exists.
std::string MakeConflictFreeName(const std::string& name);

// The name from its first '.' on ("" without one) and the part before it.
std::string NameBase(const std::string& name);
std::string NameRest(const std::string& name);

}  // namespace daskel::handler
