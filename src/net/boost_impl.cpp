// The one translation unit that compiles the header-only libraries' bodies.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
