/*
 * Turns JSON text into the map of names to flags and back. Reading stops at the first problem and
 * returns a Failure, so a caller gets a complete map or none. Both writers walk the sorted map, so
 * equal maps give identical text, and what formatDomainList writes can be read back by
 * parseDomainList.
 */
#include "domains/domain_list.hpp"

#include <boost/json.hpp>

namespace zel::domains {
namespace json = boost::json;
namespace {

const char* kindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "a number";
        case json::kind::string: return "a string";
        case json::kind::array: return "an array";
        case json::kind::object: return "an object";
    }
    return "an unknown value";
}

Failure jsonFailure(const std::string& what) { return Failure::make("domain list: " + what); }

}  // namespace

Result<Rules> parseDomainList(std::string_view text) {
    json::stream_parser parser;
    std::error_code ec;
    std::size_t used = parser.write_some(text.data(), text.size(), ec);
    // Input that merely ends early, such as {"a.test":tr, is no error to write_some; finish turns
    // it into one. An error already found skips this, so its message is kept.
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return jsonFailure(ec.message() + " at offset " + std::to_string(used));
    // The parser stops after one value and the white space behind it.
    if (used < text.size()) {
        return jsonFailure("unexpected data after the JSON object at offset " + std::to_string(used));
    }
    json::value doc = parser.release();
    if (doc.is_null()) return Failure::make("invalid domain list");
    if (!doc.is_object()) {
        return jsonFailure(std::string("expected a JSON object, found ") + kindName(doc) + " instead");
    }
    Rules rules;
    // A repeated name keeps its last value (the parser already merged them).
    for (const auto& member : doc.get_object()) {
        if (!member.value().is_bool()) {
            // Serializing the key quotes and escapes it, so control characters in a name cannot
            // garble the message.
            return jsonFailure("member " + json::serialize(member.key()) + " is " +
                               kindName(member.value()) + ", not a boolean");
        }
        rules[std::string(member.key())] = member.value().get_bool();
    }
    return rules;
}

std::string formatDomainList(const Rules& rules) {
    std::string out = "{";
    for (const auto& [name, enabled] : rules) {
        // A size above 1 means a member already follows the brace.
        if (out.size() > 1) out += ',';
        out += json::serialize(json::string_view(name));
        out += enabled ? ":true" : ":false";
    }
    out += '}';
    return out;
}

std::string formatListing(const Rules& rules) {
    std::string out = "[";
    for (const auto& [name, enabled] : rules) {
        // Skipping before the comma test keeps the separators right: a=false, b=true gives ["b"].
        if (!enabled) continue;
        if (out.size() > 1) out += ',';
        out += json::serialize(json::string_view(name));
    }
    out += "]\n";
    return out;
}

}  // namespace zel::domains
