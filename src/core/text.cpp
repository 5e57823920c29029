/*
 * Checks, converts and trims Unicode text and joins path components. Validation, conversion to
 * UTF-16 and trimming step through the bytes with one strict decoder, so they agree on what a
 * well-formed sequence is. They differ in how they treat a malformed one: validation refuses the
 * text, conversion substitutes U+FFFD, and trimming stops there.
 */
#include "core/text.hpp"

#include <optional>

namespace zel {
namespace {

// Decodes one well-formed UTF-8 sequence at text[i]; nothing when malformed.
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c0 = b(i);
    if (c0 < 0x80) return std::pair{char32_t(c0), std::size_t{1}};
    std::size_t len;
    char32_t cp;
    char32_t min;
    // C0 and C1 could only begin overlong two-byte forms, and F5 and above would exceed U+10FFFF,
    // so none of them counts as a lead byte.
    if (c0 >= 0xC2 && c0 <= 0xDF) { len = 2; cp = c0 & 0x1F; min = 0x80; }
    else if (c0 >= 0xE0 && c0 <= 0xEF) { len = 3; cp = c0 & 0x0F; min = 0x800; }
    else if (c0 >= 0xF0 && c0 <= 0xF4) { len = 4; cp = c0 & 0x07; min = 0x10000; }
    else return std::nullopt;
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char c = b(i + k);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Comparing with min refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    // Encoded surrogates are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, len};
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto d = decodeAt(text, i);
        if (!d) return false;
        i += d->second;
    }
    return true;
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto d = decodeAt(text, i);
        if (!d) {
            out += char16_t(0xFFFD);
            // Only one byte is skipped, so a valid sequence starting at the next byte is still
            // found. A cut-off E2 82 at the end gives two U+FFFD.
            ++i;
            continue;
        }
        auto [cp, len] = *d;
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600 here; its upper ten bits give D83D and its lower ten give
            // DE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += len;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate counts only with a low one right after it. The length test comes before
        // the look ahead, so one at the very end becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string trimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = decodeAt(text, begin);
        if (!d || !isUnicodeSpace(d->first)) break;
        begin += d->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto d = decodeAt(text, start);
        // The sequence must end exactly at `end`. For the bytes 20 80, the step back reaches the
        // blank, but that is one byte long, so the stray 80 stops the trimming.
        if (!d || start + d->second != end || !isUnicodeSpace(d->first)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string joinPath(std::string base, std::string_view name, char separator) {
    // An empty base gets no separator, so the name does not turn into a path from the root.
    if (!base.empty() && base.back() != separator) base += separator;
    base += name;
    return base;
}

}  // namespace zel
