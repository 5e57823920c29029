#include "socks/socks_handshake.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "socks/close_guard.hpp"
#include "socks/socks_bridge.hpp"
#include "socks/socks_reply.hpp"
#include "socks/socks_target.hpp"

namespace zel {
namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(15);
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;

}  // namespace

awaitable<void> handleSOCKS(Conn local) {
    CloseOnExit closeLocal(local);
    local.setDeadline(kHandshakeTime);

    // Every read here is exact and straight from the socket: whatever the
    // client sends behind its request stays there for the splice.
    std::array<std::uint8_t, 2> greeting{};
    if (co_await local.readExact(std::span<std::uint8_t>(greeting))) co_return;
    if (greeting[0] != kVersion) co_return;

    std::array<std::uint8_t, 255> methodBytes{};
    const std::span<std::uint8_t> methods(methodBytes.data(), greeting[1]);
    if (!methods.empty() && co_await local.readExact(methods)) co_return;

    if (std::find(methods.begin(), methods.end(), kNoAuthentication) == methods.end()) {
        const std::array<std::uint8_t, 2> refusal{kVersion, kNoAcceptableMethod};
        co_await refuseSOCKS(local, std::span<const std::uint8_t>(refusal));
        co_return;
    }
    const std::array<std::uint8_t, 2> chosen{kVersion, kNoAuthentication};
    if (co_await local.writeAll(std::span<const std::uint8_t>(chosen))) co_return;

    SocksTarget request = co_await readSOCKSTarget(local);
    if (request.code != SocksCode::succeeded) {
        co_await refuseSOCKS(local, request.code);
        co_return;
    }
    co_await bridgeSOCKS(local, request.target);
}

}  // namespace zel
