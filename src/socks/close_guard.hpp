// Closes a connection when the scope that owns it ends, on every path.
#pragma once

#include "net/conn.hpp"

namespace zel {

class CloseOnExit {
public:
    explicit CloseOnExit(Conn& conn) : conn_(conn) {}
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;
    ~CloseOnExit() { conn_.close(); }

private:
    Conn& conn_;
};

}  // namespace zel
