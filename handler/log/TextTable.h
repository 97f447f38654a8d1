// A table of texts in both editions, looked up by its key (a message identifier or a code).
#pragma once

#include "platform/Text.h"

namespace daskel::handler {

template <typename Key>
struct EditionText {
    Key key;
    const char* english;
    const char* russian;
};

// The key's text in the edition; nullptr when the table has no entry for it.
template <typename Table, typename Key>
const char* FindText(const Table& table, Key key, platform::Edition edition) {
    for (const auto& entry : table) {
        if (entry.key == key) {
            return edition == platform::Edition::Russian ? entry.russian : entry.english;
        }
    }
    return nullptr;
}

}  // namespace daskel::handler
