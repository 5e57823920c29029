// Opening the domain store from a token file and a domain list file that the
// fuzzer writes into a temporary folder: the token and domain-file readers as
// relay start-up runs them. Checks that a store opens exactly when both files
// are acceptable, that opening never changes an existing file or creates the
// domain list, and that the list read back is the file's content.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "domains/domain_list.hpp"
#include "domains/domain_store.hpp"
#include "fuzz_stream.hpp"

namespace json = boost::json;
using namespace zel::domains;
using zel::fuzz::check;

namespace {

// The input: byte 0 says which files exist (bit 0 the token file, bit 1 the
// domain list); byte 1 is the token file's length; then the token file's
// bytes; the rest is the domain list file.
struct Files {
    std::optional<std::string> token;
    std::optional<std::string> list;
};

Files parseInput(const std::uint8_t* data, std::size_t size) {
    Files f;
    if (size < 2) return f;
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::size_t tokenSize = std::min<std::size_t>(data[1], size - 2);
    if (data[0] & 1) f.token = std::string(bytes + 2, tokenSize);
    if (data[0] & 2) f.list = std::string(bytes + 2 + tokenSize, size - 2 - tokenSize);
    return f;
}

const std::string& folder() { return zel::fuzz::tempFolder(); }

std::string path(const char* name) { return folder() + "/" + name; }

void put(const char* name, const std::optional<std::string>& content) {
    std::remove(path(name).c_str());
    if (!content) return;
    std::ofstream(path(name), std::ios::binary) << *content;
}

std::optional<std::string> get(const char* name) {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

bool isHexToken(const std::string& t) {
    return t.size() == 48 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// No temporary file of a save is left behind.
void checkNoLeftovers() {
    DIR* dir = opendir(folder().c_str());
    check(dir != nullptr, "folder readable");
    while (const dirent* e = readdir(dir)) {
        check(std::string_view(e->d_name).rfind(".tunnel-", 0) != 0, "no temporary file left", e->d_name);
    }
    closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Files in = parseInput(data, size);
    put(kTokenFileName, in.token);
    put(kDomainFileName, in.list);

    const auto store = openDomainStore(folder());
    const auto tokenAfter = get(kTokenFileName);
    const auto listAfter = get(kDomainFileName);
    checkNoLeftovers();

    check(listAfter == in.list, "the domain list file is never created or changed");
    if (in.token) {
        check(tokenAfter == in.token, "an existing token file is never changed");
    } else {
        check(tokenAfter && tokenAfter->size() == 48 &&
                  tokenAfter->find_first_not_of("0123456789abcdef") == std::string::npos,
              "a new token is 48 lower-case hexadecimal digits");
    }
    const bool tokenOk = isHexToken(*tokenAfter);
    if (!tokenOk) {
        check(!store, "a bad token refuses the store", *tokenAfter);
        return 0;
    }
    std::optional<json::object> listDoc;
    if (in.list) {
        json::error_code ec;
        json::value doc = json::parse(*in.list, ec);
        bool acceptable = !ec && doc.is_object();
        if (acceptable) {
            for (const auto& member : doc.as_object()) acceptable = acceptable && member.value().is_bool();
        }
        check(acceptable == static_cast<bool>(store), "the store opens exactly when the list is an object of booleans",
              store ? "opened" : store.failure().message());
        if (!acceptable) return 0;
        listDoc = std::move(doc.as_object());
    }
    check(static_cast<bool>(store), "a good token and list open the store", store ? "" : store.failure().message());
    const auto& s = *store.value();
    check(s.token == *tokenAfter, "the token is the file's text");
    const Rules& rules = *s.rules;
    if (!listDoc) {
        check(rules.empty(), "no list file, empty list");
        return 0;
    }
    check(rules.size() == listDoc->size(), "one entry per member");
    for (const auto& member : *listDoc) {
        check(rules.at(std::string(member.key())) == member.value().as_bool(), "entries as in the file");
    }
    const auto reread = parseDomainList(formatDomainList(rules));
    check(reread && reread.value() == rules, "the list's file form reads back");
    return 0;
}
