#include "platform/report_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zel::platform {

ReportSocket::ReportSocket(const asio::any_io_executor& executor, Open open, std::function<void(bool)> changed)
    : socket_(executor), retry_(executor), open_(std::move(open)), changed_(std::move(changed)) {}

void ReportSocket::start() {
    asio::post(socket_.get_executor(), [this] { open(); });
}

void ReportSocket::open() {
    const int fd = open_();
    error_code ec;
    if (fd >= 0) socket_.assign(fd, ec);
    if (fd < 0 || ec) {
        if (fd >= 0) ::close(fd);
        retryLater();
        return;
    }
    changed_(true);
    read();
}

void ReportSocket::read() {
    socket_.async_read_some(asio::buffer(buffer_), [this](error_code ec, std::size_t) {
        // A full queue (ENOBUFS) lost reports, which is a change like any
        // other.
        if ((ec && ec != asio::error::no_buffer_space) || drain()) {
            broken();
            return;
        }
        if (afterDrain) afterDrain();
        read();
        changed_(true);
    });
}

bool ReportSocket::drain() {
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        return true;
    }
}

void ReportSocket::broken() {
    error_code ignored;
    socket_.close(ignored);
    changed_(false);
    retryLater();
}

void ReportSocket::retryLater() {
    retry_.expires_after(kRetryAfter);
    retry_.async_wait([this](error_code waited) {
        if (!waited) open();
    });
}

}  // namespace zel::platform
