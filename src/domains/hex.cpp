/*
 * Converts bytes to lower-case hexadecimal and back. Decoding accepts both letter cases and fails
 * at the first bad character, naming it and its offset through badDigit.
 */
#include "domains/hex.hpp"

#include <cstdio>

namespace zel::domains {
namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Printable ASCII is shown as itself, other bytes by value. Taking an unsigned char matters: a
// negative char would be widened and print as FFFFFFC3 instead of C3.
Failure badDigit(unsigned char c, std::size_t offset) {
    char what[32];
    if (c >= 0x20 && c < 0x7f) {
        std::snprintf(what, sizeof what, "character '%c'", c);
    } else {
        std::snprintf(what, sizeof what, "byte 0x%02X", c);
    }
    return Failure::make(std::string("invalid hexadecimal ") + what + " at offset " +
                         std::to_string(offset));
}

}  // namespace

std::string encodeHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0xA7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

Result<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    // Report a bad character before an odd length, so that the failure
    // names what is wrong with the text rather than its size.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = digitValue(text[i]);
        if (hi < 0) return badDigit(static_cast<unsigned char>(text[i]), i);
        int lo = digitValue(text[i + 1]);
        if (lo < 0) return badDigit(static_cast<unsigned char>(text[i + 1]), i + 1);
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    // Odd text is never empty, so back() is valid. "abg" reports 'g' at offset 2, while "abc" gets
    // the odd-number failure.
    if (text.size() % 2 != 0) {
        if (digitValue(text.back()) < 0) {
            return badDigit(static_cast<unsigned char>(text.back()), text.size() - 1);
        }
        return Failure::make("odd number of hexadecimal digits");
    }
    return out;
}

}  // namespace zel::domains
