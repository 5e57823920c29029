/*
 * Turns the JSON body of an edit into a domainEdit and works out the rule list that results from
 * it. Decoding checks only the JSON and its types; the action, the counts and the names are
 * checked when the edit is applied. Both steps report a refusal as a Failure value, and applying
 * changes a copy, so the given rules stay as they were.
 */
#include "domains/domain_edit.hpp"

#include <boost/json.hpp>

#include "core/patterns.hpp"

namespace zel::domains {
namespace json = boost::json;
namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

MaybeFailure readAction(const json::value& v, domainEdit& edit) {
    if (v.is_null()) {
        // A null under a later spelling also wipes an action read before it, and the empty action
        // is then refused as unknown.
        edit.Action.clear();
        return std::nullopt;
    }
    if (!v.is_string()) return Failure::make("\"action\" must be a string");
    edit.Action = std::string(v.get_string());
    return std::nullopt;
}

MaybeFailure readDomains(const json::value& v, domainEdit& edit) {
    // Emptied first, so a repeated member replaces the earlier names instead of adding to them.
    edit.Domains.clear();
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) return Failure::make("\"domains\" must be an array of strings");
    for (const auto& item : v.get_array()) {
        if (!item.is_string()) return Failure::make("\"domains\" must be an array of strings");
        edit.Domains.emplace_back(item.get_string());
    }
    return std::nullopt;
}

bool acceptableName(const std::string& name) {
    return name.size() <= kMaxNameBytes && matchDomainPattern(name);
}

}  // namespace

Result<domainEdit> decodeDomainEdit(std::string_view body) {
    // Parsed values live in one arena that is dropped whole, so a deeply
    // nested member costs no recursion when it is freed.
    json::monotonic_resource arena;
    json::parse_options options;
    options.max_depth = 10000;
    json::stream_parser parser(json::storage_ptr(), options);
    parser.reset(&arena);
    std::error_code ec;
    std::size_t used = parser.write_some(body.data(), body.size(), ec);
    // A value cut short, or an empty body, is not done yet and becomes an error only through
    // finish().
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return Failure::make("malformed edit: " + ec.message());
    if (used < body.size()) return Failure::make("malformed edit: data after the first value");

    // The document's memory belongs to the arena, which is declared earlier and so outlives it.
    // The edit copies its strings out and can be returned.
    json::value doc = parser.release();
    domainEdit edit;
    // A null body decodes to an empty edit, which applyDomainEdit then refuses for naming no
    // domains.
    if (doc.is_null()) return edit;
    if (!doc.is_object()) return Failure::make("malformed edit: not an object");
    // Members are visited in document order, so a later spelling of a name
    // overrides an earlier one.
    for (const auto& member : doc.get_object()) {
        MaybeFailure bad;
        if (sameIgnoringCase(member.key(), "action")) {
            bad = readAction(member.value(), edit);
        } else if (sameIgnoringCase(member.key(), "domains")) {
            bad = readDomains(member.value(), edit);
        }
        if (bad) return *bad;
    }
    return edit;
}

std::size_t countEnabled(const Rules& rules) {
    std::size_t n = 0;
    for (const auto& entry : rules) n += entry.second ? 1 : 0;
    return n;
}

Result<Rules> applyDomainEdit(const Rules& rules, const domainEdit& edit) {
    if (edit.Domains.empty() || edit.Domains.size() > kMaxNamesPerEdit) {
        return Failure::make("an edit names 1 to 512 domains");
    }
    bool merge = edit.Action == "merge";
    bool add = edit.Action == "add";
    bool remove = edit.Action == "remove";
    if (!merge && !add && !remove) return Failure::make("unknown action");
    if (!merge && edit.Domains.size() != 1) return Failure::make("add and remove take one domain");

    Rules next = rules;
    for (const auto& name : edit.Domains) {
        if (!acceptableName(name)) return Failure::make("invalid domain name");
        if (merge) {
            next.emplace(name, true);  // an existing entry keeps its state
        } else {
            // Removing stores false instead of erasing the entry, so a later merge finds the name
            // and does not enable it again.
            next[name] = add;
        }
    }
    return next;
}

}  // namespace zel::domains
