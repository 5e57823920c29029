#include "core/failure.hpp"

namespace zel {

Failure Failure::make(std::string text) {
    return Failure(std::make_shared<const Node>(Node{std::move(text), {}, nullptr, nullptr}));
}

Failure Failure::fromCode(const std::string& context, std::error_code code) {
    std::string text = context.empty() ? code.message() : context + ": " + code.message();
    return Failure(std::make_shared<const Node>(Node{std::move(text), code, nullptr, nullptr}));
}

Failure Failure::wrap(std::string text, const Failure& cause) {
    return Failure(std::make_shared<const Node>(Node{std::move(text), {}, cause.node_, nullptr}));
}

MaybeFailure Failure::join(const MaybeFailure& first, const MaybeFailure& second) {
    if (!first) return second;
    if (!second) return first;
    return Failure(std::make_shared<const Node>(
        Node{first->message() + "\n" + second->message(), {}, first->node_, second->node_}));
}


bool Failure::is(const Failure& target) const {
    // Depth-first over causes and joined members.
    std::shared_ptr<const Node> stack[64];
    int top = 0;
    stack[top++] = node_;
    while (top > 0) {
        auto n = stack[--top];
        if (!n) continue;
        if (n == target.node_) return true;
        if (top < 62) {
            stack[top++] = n->cause;
            stack[top++] = n->joined;
        }
    }
    return false;
}

bool Failure::hasCode(std::error_code code) const {
    std::shared_ptr<const Node> stack[64];
    int top = 0;
    stack[top++] = node_;
    while (top > 0) {
        auto n = stack[--top];
        if (!n) continue;
        if (n->code && n->code == code) return true;
        if (top < 62) {
            stack[top++] = n->cause;
            stack[top++] = n->joined;
        }
    }
    return false;
}

}  // namespace zel
