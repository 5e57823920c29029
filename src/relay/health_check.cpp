#include "relay/health_check.hpp"

#include <memory>

#include "control/health.hpp"
#include "control/server.hpp"
#include "core/log.hpp"
#include "domains/domain_store.hpp"
#include "net/listen.hpp"
#include "platform/platform.hpp"

namespace zel {

bool startHealthCheck(const asio::any_io_executor& executor) {
    auto bound = listenLoopback(executor, kControlPort);
    if (!bound) {
        logLine("Health check unavailable: " + bound.failure().message());
        return false;
    }

    auto router = std::make_shared<control::Router>();
    router->add("/health", control::checkConnection);

    // The configuration folder is looked up only now that the port is ours,
    // so a relay that cannot serve never creates or reads its files.
    if (auto dir = platform::userConfigDir(); !dir) {
        logLine("Domain sync unavailable: " + dir.failure().message());
    } else {
        const std::string folder = dir.value() + platform::pathSeparator() + "ZEL Tunnel";
        if (auto store = domains::openDomainStore(folder); !store) {
            logLine("Domain sync unavailable: " + store.failure().message());
        } else {
            router->add("/domains", domains::domainsHandler(std::move(store.value())));
        }
    }

    asio::co_spawn(
        executor,
        [listener = std::move(bound.value()),
         router = std::shared_ptr<const control::Router>(std::move(router))]() mutable -> awaitable<void> {
            const Failure stopped = co_await control::serveHttp(std::move(listener), router);
            logLine("Health check stopped: " + stopped.message());
        },
        [](std::exception_ptr e) {
            if (e) logLine("Health check stopped: " + describeException(e));
        });
    return true;
}

}  // namespace zel
