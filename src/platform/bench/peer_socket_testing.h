// For tests: a peer on a socket in a temporary folder, which answers each
// request with what `answer` returns for it.  Every connection first gets
// the open status; an empty optional closes the connection, and `silent`
// leaves a request unanswered.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <android-base/file.h>

class TestPeer {
  public:
    using Answer = std::function<std::optional<std::string>(const std::string& request)>;

    explicit TestPeer(Answer answer, unsigned char open_status = 0)
        : path(std::string(dir_.path) + "/peer"), answer_(std::move(answer)), status_(open_status) {
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
        listen(listener_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestPeer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }

    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    TemporaryDir dir_;  // first: path is made from it

  public:
    std::atomic<bool> silent{false};
    std::string path;

  private:
    // Polls in short steps so that the destructor's stop is seen.
    bool wait_in(int fd) {
        while (!stop_) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void serve() {
        while (wait_in(listener_)) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            send(c, &status_, 1, MSG_NOSIGNAL);
            while (status_ == 0 && wait_in(c)) {
                char buf[65536];
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                std::string request(buf, n);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                if (silent) continue;
                std::optional<std::string> reply = answer_(request);
                if (!reply) break;
                send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }

    Answer answer_;
    unsigned char status_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
