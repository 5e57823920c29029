/*
 * Opens the store in a fixed order: folder, pairing token, then domain list, each step returning
 * its failure at once. The token is therefore settled even when the list is refused. No lock is
 * taken, since nobody else holds the store until it is returned.
 */
#include "domains/domain_store.hpp"

#include <array>
#include <cstdint>

#include "core/text.hpp"
#include "domains/hex.hpp"
#include "domains/save_file.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace zel::domains {
namespace {

constexpr std::size_t kTokenBytes = 24;

std::string inFolder(const std::string& dir, const char* name) {
    return joinPath(dir, name, platform::pathSeparator());
}

// The token file's text, creating the file with a new token when missing.
Result<std::string> loadOrCreateToken(const std::string& tokenPath) {
    auto existing = platform::readWholeFile(tokenPath);
    if (!existing) return existing.failure();
    // This tests whether the file exists, not its length: an empty file is returned as an empty
    // token and fails the length check later.
    if (existing.value()) return std::move(*existing.value());

    std::array<std::uint8_t, kTokenBytes> secret{};
    if (auto f = platform::secureRandom(secret)) return *f;
    std::string token = encodeHex(secret);
    // The token is handed out only once stored, so the next start finds the same one.
    if (auto f = saveFile(tokenPath, token)) return *f;
    return token;
}

}  // namespace

Result<std::shared_ptr<domainStore>> openDomainStore(const std::string& dir) {
    if (auto f = platform::createFolders(dir)) return *f;

    auto token = loadOrCreateToken(inFolder(dir, kTokenFileName));
    if (!token) return token.failure();
    if (token.value().size() != 2 * kTokenBytes) return Failure::make("invalid browser pairing token");
    // Decoding only validates the characters; the bytes are dropped and the text keeps its letter
    // case.
    if (auto decoded = decodeHex(token.value()); !decoded) return decoded.failure();

    auto store = std::make_shared<domainStore>();
    store->path = inFolder(dir, kDomainFileName);
    store->token = std::move(token.value());
    store->save = saveFile;

    auto content = platform::readWholeFile(store->path);
    if (!content) return content.failure();
    if (!content.value()) {
        store->rules = std::make_shared<const Rules>();
        return store;
    }
    auto rules = parseDomainList(*content.value());
    if (!rules) return rules.failure();
    store->rules = std::make_shared<const Rules>(std::move(rules.value()));
    return store;
}

web::Handler domainsHandler(std::shared_ptr<domainStore> store) {
    // The lambda owns a share of the store, which ServeHTTP reaches through a plain this pointer.
    return [store = std::move(store)](web::Exchange& exchange) { return store->ServeHTTP(exchange); };
}

}  // namespace zel::domains
