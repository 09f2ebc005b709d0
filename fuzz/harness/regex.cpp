// Pattern and text from one input: the bytes before the first NUL are the
// pattern, the rest is the text (up to its own first NUL).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"
#include "harness.h"
#include "qev/regex.h"

void feed_regex(const uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(bytes, 0, size);
    const size_t split = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
    // Copies, so that a reader running past the end of either is caught.
    const std::string pattern(bytes, split);
    const std::string text = split < size ? std::string(bytes + split + 1, size - split - 1) : "";

    auto rx = regex_compile(pattern.c_str());
    int len = -1;
    const int at = regex_search(rx.get(), text.c_str(), &len);
    const size_t text_len = std::strlen(text.c_str());
    if (at >= 0 && (len < 0 || static_cast<size_t>(at) + static_cast<size_t>(len) > text_len))
        __builtin_trap();
    const bool full = regex_full_match(rx.get(), text.c_str());
    if (full && (at != 0 || static_cast<size_t>(len) != text_len)) __builtin_trap();
    // The check's verdict agrees with the compile: no pattern exactly when
    // the flaw is one that stops it.
    const regex_flaw flaw = regex_find_flaw(pattern.c_str());
    const bool stops = flaw == regex_flaw::unclosed_class || flaw == regex_flaw::trailing_backslash ||
                       flaw == regex_flaw::classes_too_long;
    if (stops != (rx == nullptr)) __builtin_trap();
    }
