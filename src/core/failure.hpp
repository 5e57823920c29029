// Failures travel as values: a message text, an optional system error code and
// an optional cause that stays recognisable to callers (see Failure::is).
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace zel {

class Failure {
public:
    // A plain failure with its own identity.
    static Failure make(std::string text);
    // "<context>: <system description>" (the platform's text for the code,
    // core/system_hooks.hpp), carrying the code.
    static Failure fromCode(const std::string& context, std::error_code code);
    // A failure whose text is `text` and that keeps `cause` recognisable.
    static Failure wrap(std::string text, const Failure& cause);
    // Two failures of one operation joined into one, the earlier first,
    // their texts one per line. Either may be absent.
    static std::optional<Failure> join(const std::optional<Failure>& first,
                                       const std::optional<Failure>& second);

    const std::string& message() const { return node_->text; }
    std::error_code code() const { return node_->code; }

    // True when this failure is `target` or wraps it anywhere in its causes.
    bool is(const Failure& target) const;
    // True when `code` appears anywhere in the chain of causes.
    bool hasCode(std::error_code code) const;

private:
    struct Node {
        std::string text;
        std::error_code code;
        std::shared_ptr<const Node> cause;
        std::shared_ptr<const Node> joined;  // second member of a join
    };
    explicit Failure(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    std::shared_ptr<const Node> node_;
};

using MaybeFailure = std::optional<Failure>;

// A value or the failure that prevented it.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Failure failure) : v_(std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { assert(ok()); return std::get<0>(v_); }
    const T& value() const { assert(ok()); return std::get<0>(v_); }
    const Failure& failure() const { assert(!ok()); return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

}  // namespace zel
