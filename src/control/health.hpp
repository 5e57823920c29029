// "/health": the installed extension's version, or a probe of the whole
// tunnel path up to a CONNECT through the upstream proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "http/exchange.hpp"
#include "core/cancel.hpp"
#include "core/failure.hpp"
#include "core/slots.hpp"
#include "net/conn.hpp"
#include "tunnel/tunnel.hpp"

namespace zel::control {

namespace http = boost::beast::http;

// One tunnel probe at a time in the whole process.
extern SlotChannel healthSlot;

inline constexpr std::string_view kStageHeader = "X-Zel-Stage";
inline constexpr auto kProbeDeadline = std::chrono::milliseconds(2500);
inline constexpr std::size_t kProbeReadLimit = 8192;

// Dials the upstream proxy; gives up when the signal fires. The probe's
// connection stays watched until it closes, so that it ends with its address.
using DialFn = std::function<awaitable<Result<TunnelConn>>(CancelSignal*)>;

// The handler of "/health".
awaitable<void> checkConnection(web::Exchange& exchange);
// The same with another dial operation in place of the tunnel's.
awaitable<void> checkConnectionWith(web::Exchange& exchange, const DialFn& dial);

// Dials with the request's signal and answers with the stage header.
awaitable<void> checkProxyHealth(web::Exchange& exchange, const DialFn& dial);

// Sends the probe CONNECT on `conn` and reads the answer's head; true exactly
// when its status is 200. Neither closes `conn` nor touches any response.
awaitable<bool> proxyResponds(Conn& conn);

// "<probe host>:443", the target of the probe's CONNECT.
std::string probeTarget();

// The extension version from a manifest's text: the member named "Version"
// in any letter case (the last such member wins), a string or null.
Result<std::string> parseManifestVersion(std::string_view text);

}  // namespace zel::control
