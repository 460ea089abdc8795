#include "platform/tavel/detail/IoLoop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace platform::tavel::detail {

struct IoLoop::Impl {
    int epfd = -1;
    std::mutex m;
    std::unordered_map<uint64_t, std::weak_ptr<IoHandler>> handlers;
    uint64_t next = 1;
};

IoLoop& IoLoop::instance() {
    // Never destroyed: sockets may be in use until the very end of the process.
    static IoLoop* loop = new IoLoop();
    return *loop;
}

IoLoop::IoLoop() : impl_(new Impl) {}

// Started on first use, and tried again on the next one when that fails (a process out of
// descriptors or threads), so that one bad moment does not leave every socket unwatched.
bool IoLoop::startLocked() {
    if (impl_->epfd >= 0) return true;
    int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return false;
    impl_->epfd = epfd;
    try {
        std::thread([this] {
            // Signals belong to the program's own signal sources, never to this thread.
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            run();
        }).detach();
    } catch (const std::system_error& e) {
        ::close(epfd);
        impl_->epfd = -1;
        errno = e.code().value();
        return false;
    }
    return true;
}

uint64_t IoLoop::add(int fd, uint32_t events, std::weak_ptr<IoHandler> handler) {
    uint64_t token;
    int epfd;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        if (!startLocked()) return 0;
        epfd = impl_->epfd;
        token = impl_->next++;
        impl_->handlers.emplace(token, std::move(handler));
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int e = errno;
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->handlers.erase(token);
        errno = e;
        return 0;
    }
    return token;
}

void IoLoop::modify(uint64_t token, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    ::epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, fd, &ev);
}

void IoLoop::remove(uint64_t token, int fd) {
    ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->handlers.erase(token);
}

void IoLoop::run() {
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(impl_->epfd, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            std::shared_ptr<IoHandler> h;
            {
                std::lock_guard<std::mutex> lock(impl_->m);
                // epoll_event is packed: copy the key out rather than bind a reference to it.
                const uint64_t key = events[i].data.u64;
                auto it = impl_->handlers.find(key);
                if (it != impl_->handlers.end()) h = it->second.lock();
            }
            if (h) h->onIoEvent(events[i].events);
        }
    }
}

}  // namespace platform::tavel::detail
