/*
 * Builds failures as immutable nodes that point to their causes, and searches them. Wrapping and
 * joining add a node in front and share the old ones, so copies stay cheap and identity survives.
 * Both queries walk the same graph through anyInChain.
 */
#include "core/failure.hpp"

#include <vector>

#include "core/system_hooks.hpp"

namespace zel {

Failure Failure::make(std::string text) {
    return Failure(std::make_shared<const Node>(Node{std::move(text), {}, nullptr, nullptr}));
}

Failure Failure::fromCode(const std::string& context, std::error_code code) {
    const std::string described = systemHooks().errorText(code);
    std::string text = context.empty() ? described : context + ": " + described;
    return Failure(std::make_shared<const Node>(Node{std::move(text), code, nullptr, nullptr}));
}

Failure Failure::wrap(std::string text, const Failure& cause) {
    // The new node keeps the given text apart and links to the cause, which stays findable.
    return Failure(std::make_shared<const Node>(Node{std::move(text), {}, cause.node_, nullptr}));
}

MaybeFailure Failure::join(const MaybeFailure& first, const MaybeFailure& second) {
    if (!first) return second;
    if (!second) return first;
    // The first failure becomes the cause and the second the joined member, so a search reaches
    // both.
    return Failure(std::make_shared<const Node>(
        Node{first->message() + "\n" + second->message(), {}, first->node_, second->node_}));
}


namespace {

// True when `match` holds for a node of the chain: the failure itself, its
// causes and the members of joins.
template <class Node, class Match>
bool anyInChain(const std::shared_ptr<const Node>& head, Match match) {
    // An explicit stack replaces recursion; empty links are pushed too and skipped when popped.
    std::vector<std::shared_ptr<const Node>> pending{head};
    while (!pending.empty()) {
        auto n = std::move(pending.back());
        pending.pop_back();
        if (!n) continue;
        if (match(*n)) return true;
        pending.push_back(n->cause);
        pending.push_back(n->joined);
    }
    return false;
}

}  // namespace

bool Failure::is(const Failure& target) const {
    const Node* wanted = target.node_.get();
    return anyInChain(node_, [wanted](const Node& n) { return &n == wanted; });
}

bool Failure::hasCode(std::error_code code) const {
    // A node without a code is passed over, so asking for a zero code gives false.
    return anyInChain(node_, [code](const Node& n) { return n.code && n.code == code; });
}

}  // namespace zel
