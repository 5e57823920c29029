// The domain store: the pairing token, the domain list and the "/domains"
// handler of the control API that lists and edits it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "core/failure.hpp"
#include "domains/async_mutex.hpp"
#include "domains/domain_list.hpp"
#include "net/asio.hpp"

namespace zel::domains {

inline constexpr std::size_t kEditBodyLimit = 160000;
inline constexpr const char* kTokenFileName = "browser-token.txt";
inline constexpr const char* kDomainFileName = "domains.json";

struct domainStore {
    // Serialises every use of `rules` and every write of the file at `path`;
    // an authorised request holds it from its bearer check to its answer.
    AsyncMutex mu;
    std::string path;   // the domain list file
    std::string token;  // the pairing token, 48 hexadecimal characters as stored
    // Replaced whole after each stored edit; a published map never changes.
    std::shared_ptr<const Rules> rules;
    // How the domain list file is stored (saveFile); it runs on the store's
    // own thread, never on the I/O thread.
    std::function<MaybeFailure(const std::string& path, std::string_view data)> save;

    // The handler of "/domains".
    awaitable<void> ServeHTTP(web::Exchange& exchange);
};

// Opens the store in the configuration folder `dir`: creates the folder and
// the token file when missing, loads the token and the domain list. Never
// creates or changes the domain list file.
Result<std::shared_ptr<domainStore>> openDomainStore(const std::string& dir);

// The store as a control API handler; the store lives as long as the handler.
web::Handler domainsHandler(std::shared_ptr<domainStore> store);

}  // namespace zel::domains
