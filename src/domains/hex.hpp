// Hexadecimal text: encoding bytes and checking that a text decodes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace zel::domains {

// Two lower-case digits per byte, high half first.
std::string encodeHex(std::span<const std::uint8_t> bytes);

// Decodes digits of either letter case. The failure names the first
// character that is not a hexadecimal digit, or the odd length.
Result<std::vector<std::uint8_t>> decodeHex(std::string_view text);

}  // namespace zel::domains
