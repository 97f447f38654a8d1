// How the detail window lays a record's text out for reading: a line per field and per
// parenthesised part, of at most the first mebibyte of the text, in lines of at most a
// kibibyte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "monitor/core/RecordBatch.h"

namespace daskel::monitor {

// The detail window shows no more of a record's text than this: a record may be a line of
// any length, and an edit holding hundreds of megabytes would hold the window for minutes.
constexpr size_t kDetailTextBytes = size_t{1} << 20;

// Nor lines longer than this: the edit lays a line out in time that grows with the square of
// its length, so a longer one is shown in lines of this length.
constexpr size_t kDetailLineBytes = 1024;

struct DetailText {
    std::string text;  // laid out for reading
    bool cut = false;  // the record's text went on past what is shown
};

// Linear in what is shown, however many breaks it gets.
DetailText MakeDetailText(LogKind kind, std::string_view text);

// The notice under a cut text, naming the record's whole size.
std::string DetailCutNotice(size_t recordBytes);

// The About box's version line in the edition: "... monitor (x64) Version 1.0.0453.0".
std::string AboutVersionText();

}  // namespace daskel::monitor
