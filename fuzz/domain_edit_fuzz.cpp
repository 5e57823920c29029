// The edit body decoder of "/domains" and the edit it describes, applied to a
// small list. Checks that only a JSON document is decoded, that an accepted
// edit changes exactly the names it gives in the way its action says, and
// that the result's file form and listing read back.
#include <cstdint>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "core/patterns.hpp"
#include "domains/domain_edit.hpp"
#include "domains/domain_list.hpp"
#include "fuzz_stream.hpp"

namespace json = boost::json;
using namespace zel::domains;
using zel::fuzz::check;

namespace {

const Rules& startingList() {
    static const Rules rules{{"enabled.example", true}, {"disabled.example", false}, {"Upper.Example.", true}};
    return rules;
}

void checkApplied(const domainEdit& edit, const Rules& after) {
    const Rules& before = startingList();
    const std::set<std::string> named(edit.Domains.begin(), edit.Domains.end());
    for (const auto& name : named) {
        check(name.size() <= kMaxNameBytes && zel::matchDomainPattern(name), "only valid names are applied", name);
        const auto was = before.find(name);
        const bool now = after.at(name);
        if (edit.Action == "merge") {
            check(now == (was == before.end() ? true : was->second), "merge keeps existing entries", name);
        } else {
            check(now == (edit.Action == "add"), "add enables, remove disables", name);
        }
    }
    for (const auto& [name, enabled] : before) {
        if (named.count(name) == 0) check(after.at(name) == enabled, "unnamed entries stay", name);
    }
    check(after.size() == before.size() + [&] {
        std::size_t fresh = 0;
        for (const auto& name : named) fresh += before.count(name) == 0 ? 1 : 0;
        return fresh;
    }(), "no entry is dropped or invented");

    // The file form reads back to the same list.
    const auto reread = parseDomainList(formatDomainList(after));
    check(reread && reread.value() == after, "file form reads back");
    // The listing is the enabled names, sorted, one JSON array and a line feed.
    const std::string listing = formatListing(after);
    check(listing.ends_with("]\n"), "listing ends with a line feed", listing);
    const json::value list = json::parse(listing);
    std::string previous;
    std::size_t count = 0;
    for (const auto& item : list.as_array()) {
        const std::string name(item.as_string());
        check(after.at(name), "listed names are enabled", name);
        check(count == 0 || previous < name, "listing in byte order", name);
        previous = name;
        ++count;
    }
    check(count == countEnabled(after), "every enabled name is listed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto edit = decodeDomainEdit(body);
    if (!edit) return 0;

    // Only a body that holds one JSON value and white space is decoded.
    json::monotonic_resource arena;
    json::error_code ec;
    json::parse_options options;
    options.max_depth = 10000;
    const json::value doc = json::parse(body, ec, &arena, options);
    check(!ec, "a decoded body is one JSON value", body);
    check(doc.is_object() || doc.is_null(), "a decoded body is an object or null", body);

    const auto after = applyDomainEdit(startingList(), edit.value());
    if (!after) return 0;
    check(!edit.value().Domains.empty() && edit.value().Domains.size() <= kMaxNamesPerEdit, "1 to 512 names");
    check(edit.value().Action == "merge" || edit.value().Domains.size() == 1, "add and remove take one name");
    checkApplied(edit.value(), after.value());
    return 0;
}
