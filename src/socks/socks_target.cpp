#include "socks/socks_target.hpp"

namespace zel::socks_detail {

std::optional<std::string> requestHost(std::uint8_t atyp, std::span<const std::uint8_t> addr) {
    switch (atyp) {
    case 1:
        if (addr.size() != 4) return std::nullopt;
        return ipv4Text(addr.first<4>());
    case 4:
        if (addr.size() != 16) return std::nullopt;
        return ipv6Text(addr.first<16>());
    case 3:
        return checkedHostName(addr);
    default:
        return std::nullopt;
    }
}

}  // namespace zel::socks_detail
