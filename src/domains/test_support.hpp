// Helpers shared by the domain store's tests: a scratch folder and an
// Exchange that drives the handler without a server.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "http/exchange.hpp"
#include "net/asio.hpp"

namespace zel::domains::testing {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("zel-domains-test-" + std::to_string(rd()) + "-" +
                                             std::to_string(counter()++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }
    fs::path path_;
};

inline std::optional<std::string> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Names in `folder` that begin with ".tunnel-".
inline int leftoverTempFiles(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().rfind(".tunnel-", 0) == 0) ++n;
    }
    return n;
}

inline bool posixFileModes() { return fs::path::preferred_separator == '/'; }

// One request as the handler sees it. The body is handed out in full, or
// refused when it exceeds the handler's limit. With `holdBody` set the body
// read waits until release() is called, to keep a request inside the lock.
class FakeExchange : public web::Exchange {
public:
    explicit FakeExchange(asio::io_context& io) : gate_(io) {
        gate_.expires_at(asio::steady_timer::time_point::max());
    }

    http::request_header<> req;
    std::string body;
    bool holdBody = false;
    bool bodyRead = false;
    bool finished = false;
    http::response<http::string_body> res;
    // When the answer could no longer be written; never by default.
    std::chrono::steady_clock::time_point answerBy = std::chrono::steady_clock::time_point::max();

    const http::request_header<>& request() const override { return req; }
    http::response<http::string_body>& response() override { return res; }
    CancelSignal& cancelled() override { return cancel_; }
    std::chrono::steady_clock::time_point answerDeadline() const override { return answerBy; }

    awaitable<Result<std::string>> readBody(std::size_t limit) override {
        if (holdBody) co_await gate_.async_wait(asTuple);
        bodyRead = true;
        if (body.size() > limit) co_return Failure::make("request body too large");
        co_return body;
    }

    void release() {
        holdBody = false;
        gate_.cancel();
    }

private:
    asio::steady_timer gate_;
    CancelSignal cancel_;
};

inline const char* kHost = "127.0.0.1:18735";
inline const char* kExtensionOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

}  // namespace zel::domains::testing
