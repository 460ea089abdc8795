/*
 * Starts the event thread on the first call and gives every caller its run loop. The static
 * initialiser makes concurrent first callers wait until the loop is known.
 */
#include "platform/queue/EventThread.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/thread/Thread.h"

namespace platform::queue {

std::shared_ptr<runloop::RunLoop> eventLoop() {
    static auto* loop = [] {
        std::mutex m;
        std::condition_variable cv;
        std::shared_ptr<runloop::RunLoop> found;
        thread::Thread t(thread::Options{"platform.events", std::nullopt, true}, [&] {
            auto self = runloop::RunLoop::current();
            {
                std::lock_guard lock(m);
                found = self;
                // Notified under the lock, since `m` and `cv` live on the starting caller's stack,
                // which it may leave once it sees `found`.
                cv.notify_one();
            }
            // Uses the thread's own `self`, and enters the loop again whenever run() returns.
            for (;;) self->run();
        });
        if (!t.started()) {
            // Without it no timer, signal or descriptor source could ever fire.
            std::perror("queue: cannot start the event thread");
            std::abort();
        }
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return found != nullptr; });
        t.detach();
        return new std::shared_ptr<runloop::RunLoop>(found);
    }();
    return *loop;
}

}  // namespace platform::queue
