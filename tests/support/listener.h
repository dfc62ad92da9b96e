// listener.h - loopback TCP endpoints that no adapter answers on.
#ifndef TAVRO_TEST_LISTENER_H
#define TAVRO_TEST_LISTENER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// A listener on 127.0.0.1 that never accepts: connects complete in its
// backlog until that is full, and from then on get no answer.  Closed on
// destruction, with the connects fill() made.
class IdleListener {
public:
    explicit IdleListener(int backlog = 16) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        EXPECT_EQ(bind(fd_, Addr(), sizeof addr_), 0);
        EXPECT_EQ(listen(fd_, backlog), 0);
        EXPECT_EQ(getsockname(fd_, Addr(), &len), 0);
    }
    ~IdleListener() {
        for (int s : fillers_) ::close(s);
        close();
    }
    IdleListener(const IdleListener &) = delete;
    IdleListener &operator=(const IdleListener &) = delete;

    uint16_t port() const { return ntohs(addr_.sin_port); }
    std::string name() const { return "127.0.0.1:" + std::to_string(port()); }

    // Connects that are never accepted, at most `most`, until one gets no
    // answer within 200 ms; true when the last one got none (the accept
    // queue is full).
    bool fill(int most = 16) {
        for (int i = 0; i < most; ++i) {
            const int s =
                socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0) return false;
            fillers_.push_back(s);
            connect(s, Addr(), sizeof addr_);
            pollfd p{s, POLLOUT, 0};
            if (poll(&p, 1, 200) == 0) break;
        }
        if (fillers_.empty()) return false;
        pollfd last{fillers_.back(), POLLOUT, 0};
        return poll(&last, 1, 0) == 0;
    }

    // Closes the listening socket now (the destructor does it otherwise).
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    sockaddr *Addr() { return reinterpret_cast<sockaddr *>(&addr_); }

    int fd_ = -1;
    sockaddr_in addr_{};
    std::vector<int> fillers_;
};

}  // namespace testing_support

#endif
