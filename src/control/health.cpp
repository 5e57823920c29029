/*
 * Answers /health: the gate admits or refuses the request, method and path are checked, and then
 * either the extension's manifest version is returned or a probe is run. The probe dials through
 * the tunnel, sends the proxy a CONNECT and reports the result as a status and a stage header.
 * healthSlot is shared by the whole process and lets one probe run at a time; a version request
 * doesn't need it.
 */
#include "control/health.hpp"

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "http/gate.hpp"
#include "http/request.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/upstream_connect.hpp"

#ifndef ZEL_PROBE_HOST
#error "ZEL_PROBE_HOST must name the probe host"
#endif

namespace zel::control {

SlotChannel healthSlot(1);

namespace {

using Response = http::response<http::string_body>;

// Whether a JSON member name equals "version" under simple case folding
// (ASCII letters, and U+017F, which folds to "s").
bool isVersionMember(std::string_view name) {
    static constexpr std::string_view want = "version";
    std::size_t i = 0;
    for (const char w : want) {
        if (i >= name.size()) return false;
        const char c = name[i];
        // U+017F takes two bytes in UTF-8, so i moves by two for one letter of want: the 8-byte
        // name "ver\xC5\xBFion" still ends with i at 8.
        if (w == 's' && c == '\xC5' && i + 1 < name.size() && name[i + 1] == '\xBF') {
            i += 2;
            continue;
        }
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != w) return false;
        ++i;
    }
    // Refuses longer names that only begin with the word, such as "versions".
    return i == name.size();
}

void answerVersion(Response& res) {
    const auto fail = [&res] {
        res.result(http::status::service_unavailable);
        res.body().clear();
    };
    const auto exe = platform::executablePath();
    if (!exe) return fail();
    const char sep = platform::pathSeparator();
    const std::string path =
        platform::parentFolder(exe.value()) + sep + "extension" + sep + "manifest.json";
    const auto text = platform::readWholeFile(path);
    // Reading can fail, or succeed without a value; both must be ruled out before the text is
    // dereferenced.
    if (!text || !text.value()) return fail();
    const auto version = parseManifestVersion(*text.value());
    if (!version) return fail();
    // A manifest without a version also gets here and gives a 200 with an empty body.
    res.result(http::status::ok);
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "text/plain");
    res.body() = version.value();
}

}  // namespace

std::string probeTarget() { return std::string(ZEL_PROBE_HOST) + ":443"; }

Result<std::string> parseManifestVersion(std::string_view text) {
    boost::json::error_code ec;
    const boost::json::value doc = boost::json::parse(text, ec);
    if (ec) return Failure::make("manifest: " + ec.message());
    if (doc.is_null()) return std::string();
    if (!doc.is_object()) return Failure::make("manifest: not a JSON object");
    std::string version;
    // Names that differ only in case are separate members, visited in document order, so a later
    // string replaces an earlier one. A wrong type fails the whole parse even after a good match.
    for (const auto& member : doc.as_object()) {
        if (!isVersionMember(member.key())) continue;
        if (member.value().is_string()) {
            version = std::string(member.value().as_string());
        } else if (!member.value().is_null()) {
            return Failure::make("manifest: version is neither a string nor null");
        }
    }
    return version;
}

awaitable<bool> proxyResponds(Conn& conn) {
    conn.setDeadline(kProbeDeadline);
    const ConnectAnswer answer = co_await upstreamConnect(conn, probeTarget(), kProbeReadLimit);
    co_return answer.opened;
}

awaitable<void> checkProxyHealth(web::Exchange& exchange, const DialFn& dial) {
    auto& res = exchange.response();
    auto dialed = co_await dial(&exchange.cancelled());
    if (!dialed) {
        const bool adapter = dialed.failure().is(errWireGuardAdapter);
        res.set(kStageHeader, adapter ? "adapter-missing" : "vps-unconfirmed");
        res.result(http::status::service_unavailable);
        co_return;
    }
    TunnelConn tunnel = std::move(dialed.value());
    Conn& conn = tunnel.conn;
    // Done after the move above, when conn has reached its final address.
    tunnel.watch.closes(conn);
    const bool ready = co_await proxyResponds(conn);
    res.set(kStageHeader, ready ? "ready" : "proxy-request-failed");
    res.result(ready ? http::status::no_content : http::status::service_unavailable);
    conn.close();
}

awaitable<void> checkConnectionWith(web::Exchange& exchange, const DialFn& dial) {
    auto& res = exchange.response();
    const auto& req = exchange.request();
    const web::Admission admission = web::admitRequest(res, req);
    // The refusal's status is already in res at this point.
    if (!admission.admitted) co_return;

    const auto target = web::parseTarget(req.target());
    if (req.method() != http::verb::get || !target || target->path != "/health") {
        res.result(http::status::not_found);
        res.body().clear();
        co_return;
    }
    // Placed after the 404 check, so only answers from here on carry the caller's origin.
    web::echoOrigin(res, admission.origin);

    const auto flag = web::firstQueryValue(target->rawQuery, "extension-version");
    // Only the exact value "1" asks for the version; "2" or an empty value goes on to the probe.
    if (flag && *flag == "1") {
        answerVersion(res);
        co_return;
    }

    res.set(http::field::cache_control, "no-store");
    // Doesn't wait: while another probe runs, the caller gets 429 at once and nothing is dialled.
    if (!healthSlot.tryTake()) {
        res.result(http::status::too_many_requests);
        co_return;
    }
    // Given back when the probe ends, on every path, after the tunnel
    // connection has been closed.
    SlotHold hold(healthSlot);
    co_await checkProxyHealth(exchange, dial);
}

awaitable<void> checkConnection(web::Exchange& exchange) {
    // Static, so the reference that checkConnectionWith holds while suspended stays valid.
    static const DialFn dial = [](CancelSignal* cancel) { return tunnelDial(cancel); };
    co_await checkConnectionWith(exchange, dial);
}

}  // namespace zel::control
