#include "http/request.hpp"

#include <vector>


namespace zel::web {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A negative result lets the caller tell a bad digit from the digit 0.
    return -1;
}

// %XX escapes decoded (and "+" as a blank when `plusIsBlank`).
std::optional<std::string> unescape(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two characters must follow the percent sign: in "/bad%4" it stands at index 4 of 6,
            // and 4 + 2 reaches the end, so decoding fails.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%68" gives 6 * 16 + 8 = 104, the letter h.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool isSchemeChar(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of "scheme://" at the start of `target`, or 0.
std::size_t schemePrefix(std::string_view target) {
    std::size_t i = 0;
    while (i < target.size() && isSchemeChar(target[i], i == 0)) ++i;
    // "localhost:18735" stops at the colon with i = 9, but ":18" is not "://", so it has no
    // scheme.
    if (i == 0 || target.substr(i, 3) != "://") return 0;
    return i + 3;
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
    Target out;
    std::string_view rest;
    if (!target.empty() && target.front() == '/') {
        rest = target;
    } else if (const std::size_t skip = schemePrefix(target); skip != 0) {
        std::string_view after = target.substr(skip);
        const std::size_t end = after.find_first_of("/?");
        std::string_view authority = after.substr(0, end);
        // Credentials before an '@' are not part of the host.
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        // Set even when the text is empty, so that requestHost does not fall back to the Host
        // field.
        out.authority = std::string(authority);
        rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    } else {
        return std::nullopt;
    }
    // The query is cut off before decoding, so an escaped "%3F" ends up in the path instead of
    // starting a query.
    const std::size_t q = rest.find('?');
    const std::string_view rawPath = rest.substr(0, q);
    if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
    auto path = unescape(rawPath, false);
    if (!path) return std::nullopt;
    out.path = std::move(*path);
    return out;
}

// Resolves the path on a stack of segments: "/a/b/.." pushes a and b, pops b and gives "/a". The
// result begins with a slash for every input, even "health".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view seg = path.substr(start, slash - start);
        if (seg == "..") {
            // With nothing left to pop, ".." is ignored, so the path cannot climb above the root.
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto seg : segments) {
        out += '/';
        out += seg;
    }
    if (out.empty()) return "/";
    // Looks at the input's last character: "/health//" keeps one slash, "/health/." none.
    if (path.back() == '/') out += '/';
    return out;
}

std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15 below: 0xC3 becomes
        // 12 and 3, hence "%C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> queryUnescape(std::string_view text) { return unescape(text, true); }

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
    while (!rawQuery.empty()) {
        const std::size_t amp = rawQuery.find('&');
        const std::string_view pair = rawQuery.substr(0, amp);
        // Moves on before the pair is examined, so each `continue` below makes progress.
        rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t eq = pair.find('=');
        // Split at the first "=" before decoding, so an escaped "%3D" stays inside the name or
        // value.
        const auto key = queryUnescape(pair.substr(0, eq));
        if (!key) continue;
        const auto value =
            queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) continue;
        if (*key == name) return value;
    }
    return std::nullopt;
}

std::string requestHost(const http::request_header<>& request) {
    const auto target = parseTarget(request.target());
    if (target && target->authority) return *target->authority;
    return std::string(request[http::field::host]);
}

std::string requestOrigin(const http::request_header<>& request) {
    // Gives the first Origin field, or an empty string when there is none.
    return std::string(request[http::field::origin]);
}

}  // namespace zel::web
