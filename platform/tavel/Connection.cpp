#include "platform/tavel/Connection.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/log/Log.h"
#include "platform/tavel/Activation.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/Wire.h"
#include "platform/tavel/detail/IoLoop.h"
#include "platform/tavel/detail/ReplyContext.h"

namespace platform::tavel {
namespace detail {

namespace {
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
constexpr size_t kReadChunk = 256 * 1024;

// A peer we serve that does not read what it is sent stops being read itself once this much
// waits to go to it (back-pressure): its requests stay in its socket, the others are served.
constexpr size_t kOutputCap = 1u << 20;
// Messages go to a peer whatever it asks (notifications): past this much unsent, or past the
// cap while the process's budget is spent, it is closed rather than let hold the memory.
constexpr size_t kOutputLimit = 64u << 20;
// Messages of a peer handed to its event queue and not yet handled, past which its input
// waits too, so that the handler sets the pace and not the socket.
constexpr size_t kBacklogCap = 256;

platform::log::Log* tavelLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.platform", "Tavel");
    return log;
}

void logProblem(const std::string& name, const std::string& what) {
    platform::log::logError(tavelLog(), "%{public}s%{public}s%{public}s", name.c_str(),
                            name.empty() ? "" : ": ", what.c_str());
}

// Kept open while there are descriptors to spare, for shedding clients when there are none.
int& spareDescriptor() {
    static int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return spare;
}

// Descriptors a listener leaves free when it serves a client: for checking the client's
// identity and for whatever the rest of the process opens meanwhile.
constexpr int kDescriptorHeadroom = 4;

// Are `count` more descriptors to be had? Tried by taking them, then giving them back.
bool descriptorsToSpare(int anyFd, int count) {
    int taken[kDescriptorHeadroom];
    int n = 0;
    while (n < count && n < kDescriptorHeadroom) {
        int fd = ::fcntl(anyFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        taken[n++] = fd;
    }
    for (int i = 0; i < n; ++i) ::close(taken[i]);
    return n == count;
}

// What the clients of one user may take of the connections a process serves by name. Each costs
// up to two descriptors (its socket, and the pidfd of a peer with entitlements), and descriptors
// are the process's, not a listener's: so users other than root and the process's own together
// hold at most a quarter of them, each such user at most a sixteenth, each of its processes half
// of that. The rest stays for root and for the daemons of the process's own user, which are
// trusted as the system itself is, and for the process's own files. A connection of an untrusted
// user that has sent no whole message within the silence limit (5 s; the setting
// ZELKO_TAVEL_SILENT_CLIENT_MS changes it) is closed, so that a share cannot be held by sitting
// on it.
class ClientShares {
  public:
    static ClientShares& instance() {
        static ClientShares* shares = new ClientShares();
        return *shares;
    }

    static bool trusted(uid_t uid) { return uid == 0 || uid == ::geteuid() || uid == ::getuid(); }

    std::chrono::milliseconds silenceLimit() const { return silence_; }

    // Counts a connection of `uid`'s process `pid`; false with the reason when it is over a share.
    bool admit(uid_t uid, pid_t pid, std::string& why) {
        rlimit rl{};
        size_t descriptors = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                                 ? static_cast<size_t>(rl.rlim_cur)
                                 : 1024;
        const size_t othersMax = std::max<size_t>(32, descriptors / 8);
        const size_t userMax = std::max<size_t>(16, descriptors / 32);
        const size_t processMax = std::max<size_t>(8, userMax / 2);
        std::lock_guard<std::mutex> lock(m_);
        size_t& user = perUser_[uid];
        size_t& process = perProcess_[pid];
        if (process >= processMax)
            why = "its process (pid " + std::to_string(pid) + ") holds " + std::to_string(process) +
                  " connections";
        else if (user >= userMax)
            why = "its user holds " + std::to_string(user) + " connections";
        else if (others_ >= othersMax)
            why = "users other than root and this daemon's hold " + std::to_string(others_) + " connections";
        else {
            ++user;
            ++process;
            ++others_;
            return true;
        }
        if (user == 0) perUser_.erase(uid);
        if (process == 0) perProcess_.erase(pid);
        return false;
    }

    void release(uid_t uid, pid_t pid) {
        std::lock_guard<std::mutex> lock(m_);
        if (auto it = perUser_.find(uid); it != perUser_.end() && --it->second == 0) perUser_.erase(it);
        if (auto it = perProcess_.find(pid); it != perProcess_.end() && --it->second == 0)
            perProcess_.erase(it);
        if (others_ > 0) --others_;
    }

    // One line per user a minute says what was refused or closed, with how many went unlogged
    // since: a client making connections in a loop cannot fill the log.
    void report(const std::string& service, uid_t uid, const std::string& what) {
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        uint64_t unlogged;
        {
            std::lock_guard<std::mutex> lock(m_);
            // Only users that were turned away are kept; a table full of them starts again.
            if (reported_.size() >= 1024 && !reported_.count(uid)) reported_.clear();
            auto [it, fresh] = reported_.try_emplace(uid, Reported{now, 0});
            if (!fresh && now - it->second.last < std::chrono::minutes(1)) {
                ++it->second.unlogged;
                return;
            }
            unlogged = fresh ? 0 : it->second.unlogged;
            it->second = Reported{now, 0};
        }
        logProblem(service, what + (unlogged ? " (and " + std::to_string(unlogged) +
                                                   " more of its user's since the last such line)"
                                             : std::string()));
    }

  private:
    ClientShares() {
        if (const char* ms = std::getenv("ZELKO_TAVEL_SILENT_CLIENT_MS")) {
            char* end = nullptr;
            unsigned long long v = std::strtoull(ms, &end, 10);
            if (end != ms && *end == '\0' && v > 0) silence_ = std::chrono::milliseconds(v);
        }
    }
    struct Reported {
        std::chrono::steady_clock::time_point last;
        uint64_t unlogged;
    };
    std::mutex m_;
    std::map<uid_t, size_t> perUser_;
    std::map<pid_t, size_t> perProcess_;
    size_t others_ = 0;
    std::map<uid_t, Reported> reported_;
    std::chrono::milliseconds silence_{5000};
};

QueueRef silenceQueue() {
    static QueueRef queue = platform::queue::Queue::createSerial("com.zelko.tavel.silence");
    return queue;
}

// Appends the descriptors that came with a received message, and gives the sender's
// credentials when the kernel attached them.
void takeDescriptors(msghdr& msg, std::deque<int>& out, ucred* sender = nullptr) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && sender && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(sender, CMSG_DATA(c), sizeof(ucred));
            continue;
        }
        if (c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            out.push_back(fd);
        }
    }
}

// Memory for buffered input, shared by every connection of the process: a buffer grows past
// what any connection may hold (small messages) only by taking from it. A connection it cannot
// serve stops being read, and is read again once another gives memory back.
class InputBudget {
  public:
    static constexpr size_t kFree = 256 * 1024;  // what a buffer may hold without taking from it

    static InputBudget& instance() {
        static InputBudget* b = new InputBudget();
        return *b;
    }
    void setLimit(size_t bytes) {
        std::lock_guard<std::mutex> lock(m_);
        limit_ = bytes;
    }
    // False when the budget lacks `bytes`: `waiter` is then woken by the next give (decided
    // under one lock, so that no give can slip in between). A taker alone always gets what it
    // asks, so a frame within the limit on frames is never refused for good.
    bool take(size_t bytes, std::weak_ptr<IoHandler> waiter) {
        std::lock_guard<std::mutex> lock(m_);
        if (used_ != 0 && used_ + bytes > limit_) {
            waiters_.push_back(std::move(waiter));
            return false;
        }
        used_ += bytes;
        return true;
    }
    // Memory already spent (output waiting to go): counted whatever the limit, so that input
    // takes less meanwhile.
    void charge(size_t bytes) {
        std::lock_guard<std::mutex> lock(m_);
        used_ += bytes;
    }
    bool exhausted() {
        std::lock_guard<std::mutex> lock(m_);
        return used_ > limit_;
    }
    // Gives `bytes` back and wakes the waiting connections (on a queue of its own: the giver
    // holds its connection's lock).
    void give(size_t bytes, std::function<void(std::vector<std::weak_ptr<IoHandler>>)> wake) {
        std::vector<std::weak_ptr<IoHandler>> woken;
        {
            std::lock_guard<std::mutex> lock(m_);
            used_ -= std::min(used_, bytes);
            woken.swap(waiters_);
        }
        if (!woken.empty()) queue_->async([wake = std::move(wake), woken = std::move(woken)] { wake(woken); });
    }

  private:
    std::mutex m_;
    size_t limit_ = 64u << 20;
    size_t used_ = 0;
    std::vector<std::weak_ptr<IoHandler>> waiters_;
    QueueRef queue_ = platform::queue::Queue::createSerial("com.zelko.tavel.input-budget");
};

// Hands memory freed by a connection that held much back to the system, not only to the
// allocator, so that what a peer made the process buffer does not outlive it. Off the caller's
// thread (it walks the heap), and one at a time.
void returnFreedMemory() {
    static std::atomic<bool> pending{false};
    static QueueRef queue = platform::queue::Queue::createSerial("com.zelko.tavel.trim");
    if (pending.exchange(true)) return;
    queue->async([] {
        pending = false;
        ::malloc_trim(0);
    });
}

// Wakes a thread that waits in poll() for its own reply when another thread fulfils it (the
// I/O thread read the reply, or the connection ended). One per thread, kept for its life.
class WakeSignal {
  public:
    static int fdOfThisThread() {
        thread_local WakeSignal signal;
        return signal.fd_;
    }
    static void raise(int fd) {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    static void drain(int fd) {
        uint64_t count;
        (void)!::read(fd, &count, sizeof count);
    }

  private:
    WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeSignal() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd_;
};

struct SyncWait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int wakeFd = -1;  // set while the waiting thread polls the socket itself
    std::thread::id waiter;
    Object result;
    void fulfil(Object o) {
        int wake;
        {
            std::lock_guard<std::mutex> lock(m);
            if (done) return;
            done = true;
            result = std::move(o);
            // The waiter that read its own reply needs no signal.
            wake = waiter == std::this_thread::get_id() ? -1 : wakeFd;
        }
        cv.notify_all();
        if (wake >= 0) WakeSignal::raise(wake);
    }
    bool isDone() {
        std::lock_guard<std::mutex> lock(m);
        return done;
    }
};

struct Pending {
    Connection::ReplyHandler handler;
    QueueRef queue;
    std::shared_ptr<SyncWait> sync;
};

struct OutItem {
    uint8_t header[wire::kHeaderSize];
    wire::Encoded encoded;
    size_t offset = 0;  // bytes of header + body already written
    bool fdsSent = false;
    std::function<void()> barrier;  // set for barrier items (no bytes)
    size_t size() const { return wire::kHeaderSize + encoded.body.size(); }
};
}  // namespace

class ConnectionCore : public IoHandler, public std::enable_shared_from_this<ConnectionCore> {
  public:
    enum class Role { Client, EndpointClient, Peer, Listener, AnonymousListener };
    enum class State { Idle, Active, Interrupted, Invalid };

    ConnectionCore(Role role, std::string name, QueueRef queue)
        : role_(role), name_(std::move(name)), queue_(std::move(queue)) {}
    ~ConnectionCore() override { closeSocketLocked(); }

    static std::shared_ptr<Connection> makeHandle(std::shared_ptr<ConnectionCore> core) {
        std::shared_ptr<Connection> handle(new Connection(core));
        core->handle_ = handle;
        return handle;
    }

    Role role_;
    std::string name_;
    // A client's socket when it is not the service's own in this root.
    std::string path_;
    std::weak_ptr<Connection> handle_;
    std::shared_ptr<Connection> keepAlive_;

    mutable std::mutex m_;
    Connection::EventHandler handler_;
    QueueRef queue_;
    QueueRef ownQueue_;
    void* context_ = nullptr;
    std::function<void(void*)> finalizer_;
    bool finalized_ = false;

    State state_ = State::Idle;
    bool resumed_ = false;
    int fd_ = -1;
    uint64_t token_ = 0;
    bool wantWrite_ = false;
    bool draining_ = false;
    std::shared_ptr<const PeerIdentity> peer_;
    int peerPidfd_ = -1;  // peers we serve with a privileged identity: the process that connected
    std::shared_ptr<Endpoint> endpoint_;  // what an endpoint client connects through
    int rendezvousPeer_ = -1;             // anonymous listener: the end handed out in endpoints

    std::unique_ptr<uint8_t[]> rbuf_;
    size_t rcap_ = 0, rlen_ = 0, rpos_ = 0;
    size_t charged_ = 0;            // of rbuf_, what was taken from the input budget
    bool waitingForBudget_ = false;  // not read until the budget has room
    bool syncReading_ = false;       // a thread waiting for its reply reads the socket itself
    std::deque<int> rfds_;
    std::deque<OutItem> out_;
    size_t outBytes_ = 0;      // bytes of out_ not yet written
    size_t outCharged_ = 0;    // of them, what was taken from the input budget (peers we serve)
    bool outWasLarge_ = false;  // out_ went past its cap since it was last empty
    size_t backlog_ = 0;       // messages on the event queue not yet handled (peers we serve)
    bool heldBack_ = false;    // a peer's input waits while its output or backlog is past its cap
    bool hungUp_ = false;      // the peer's end is closed: what it sent is read to the end
    bool shareHeld_ = false;   // counted in ClientShares (a named service's untrusted peer)
    uid_t shareUid_ = 0;       // as it was counted
    pid_t sharePid_ = 0;
    bool spoken_ = false;      // a whole message came from the peer
    uint64_t nextSerial_ = 1;
    std::map<uint64_t, Pending> pending_;

    // ---- event delivery -------------------------------------------------------------

    // The target queue, or a serial queue of the connection's own so that events keep
    // their order without one.
    const QueueRef& eventQueueLocked() {
        if (queue_) return queue_;
        if (!ownQueue_) ownQueue_ = platform::queue::Queue::createSerial("com.zelko.tavel.connection");
        return ownQueue_;
    }

    // `counted`: a message of a peer we serve, held in the backlog until handled.
    void deliverLocked(Object event, bool counted = false) {
        auto self = shared_from_this();
        if (counted) ++backlog_;
        eventQueueLocked()->async([self, ev = std::move(event), counted] {
            Connection::EventHandler h;
            {
                std::lock_guard<std::mutex> lock(self->m_);
                h = self->handler_;
            }
            if (h) h(ev);
            if (!counted) return;
            std::lock_guard<std::mutex> lock(self->m_);
            --self->backlog_;
            self->maybeResumeInputLocked();
        });
    }

    void deliverInvalidLocked() {
        auto self = shared_from_this();
        eventQueueLocked()->async([self] {
            Connection::EventHandler h;
            {
                std::lock_guard<std::mutex> lock(self->m_);
                h = self->handler_;
            }
            if (h) h(Object::error(ErrorKind::ConnectionInvalid));
            std::function<void(void*)> fin;
            void* ctx;
            std::shared_ptr<Connection> keep;
            {
                std::lock_guard<std::mutex> lock(self->m_);
                // Nothing follows "invalid": drop the handlers so that what they capture goes.
                self->handler_ = nullptr;
                if (!self->finalized_) {
                    self->finalized_ = true;
                    fin = std::move(self->finalizer_);
                }
                ctx = self->context_;
                keep = std::move(self->keepAlive_);
            }
            h = nullptr;
            if (fin) fin(ctx);
            keep.reset();
        });
    }

    void failPendingLocked(ErrorKind kind) {
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& [serial, p] : pending) {
            if (p.sync) {
                p.sync->fulfil(Object::error(kind));
            } else if (p.handler) {
                (p.queue ? p.queue : eventQueueLocked())->async([h = std::move(p.handler), kind] {
                    h(Object::error(kind));
                });
            }
        }
    }

    void closeSocketLocked() {
        if (fd_ >= 0) {
            if (token_) IoLoop::instance().remove(token_, fd_);
            // Another process may serve the name once this listener is gone.
            if (role_ == Role::Listener) socket::releaseServingLock(fd_);
            ::close(fd_);
        }
        token_ = 0;
        fd_ = -1;
        wantWrite_ = false;
        if (rendezvousPeer_ >= 0) ::close(rendezvousPeer_);
        rendezvousPeer_ = -1;
        if (peerPidfd_ >= 0) ::close(peerPidfd_);
        peerPidfd_ = -1;
        if (shareHeld_) {
            shareHeld_ = false;
            ClientShares::instance().release(shareUid_, sharePid_);
        }
        for (int fd : rfds_) ::close(fd);
        rfds_.clear();
        rlen_ = rpos_ = 0;
        waitingForBudget_ = false;
        releaseBufferLocked();
    }

    // What epoll should report: input unless waiting for the budget or held back, output while
    // some waits.
    uint32_t interestLocked() const {
        return (waitingForBudget_ || syncReading_ || heldBack_ ? 0u : kReadEvents) |
               (wantWrite_ ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    }

    // ---- back-pressure --------------------------------------------------------------

    // Is a peer we serve to wait before more of its input is taken? Not while a thread reads
    // for its own reply, which only what comes next can bring.
    bool overCapLocked() const {
        return role_ == Role::Peer && !syncReading_ && !hungUp_ &&
               (outBytes_ > kOutputCap || backlog_ > kBacklogCap);
    }

    void holdBackLocked() {
        if (heldBack_) return;
        heldBack_ = true;
        if (fd_ >= 0 && token_) IoLoop::instance().modify(token_, fd_, interestLocked());
    }

    // Input is taken again once output and backlog are down to half their caps.
    void maybeResumeInputLocked() {
        if (!heldBack_ || outBytes_ > kOutputCap / 2 || backlog_ > kBacklogCap / 2) return;
        heldBack_ = false;
        if (fd_ < 0 || state_ != State::Active) return;
        IoLoop::instance().modify(token_, fd_, interestLocked());
        // Frames read before the hold wait in the buffer; the socket says nothing more of them.
        if (rlen_ > rpos_) parseLocked();
    }

    // Unsent output of a peer we serve, beyond what a buffer holds without taking from it,
    // counts against the budget for input; memory of a large output goes back once it is sent.
    void accountOutputLocked() {
        if (outBytes_ > kOutputCap) outWasLarge_ = true;
        if (out_.empty() && outWasLarge_) {
            outWasLarge_ = false;
            returnFreedMemory();
        }
        if (role_ != Role::Peer) return;
        const size_t charge = outBytes_ > InputBudget::kFree ? outBytes_ - InputBudget::kFree : 0;
        if (charge > outCharged_)
            InputBudget::instance().charge(charge - outCharged_);
        else if (charge < outCharged_)
            giveBudget(outCharged_ - charge);
        outCharged_ = charge;
    }

    // What could not be sent goes; barrier blocks among it still run.
    void dropOutputLocked() {
        runBarriersLocked();
        out_.clear();
        outBytes_ = 0;
        accountOutputLocked();
    }

    // A peer that leaves its output unread past the limit, or past its cap while the budget is
    // spent; one frame alone always goes.
    bool outputOverLimitLocked() const {
        if (role_ != Role::Peer || out_.size() < 2) return false;
        return outBytes_ > kOutputLimit || (outBytes_ > kOutputCap && InputBudget::instance().exhausted());
    }

    static void giveBudget(size_t bytes) {
        InputBudget::instance().give(bytes, [](std::vector<std::weak_ptr<IoHandler>> woken) {
            for (auto& w : woken)
                if (auto h = w.lock()) static_cast<ConnectionCore*>(h.get())->budgetFreed();
        });
    }

    // A large buffer goes, and its memory back to the budget, once it holds nothing.
    void releaseBufferLocked() {
        if (rlen_ != rpos_) return;
        if (rcap_ > InputBudget::kFree) {
            rbuf_.reset();
            rcap_ = rlen_ = rpos_ = 0;
        }
        if (charged_) {
            giveBudget(charged_);
            charged_ = 0;
        }
    }

    void budgetFreed() {
        std::lock_guard<std::mutex> lock(m_);
        if (!waitingForBudget_ || fd_ < 0) return;
        waitingForBudget_ = false;
        // Level-triggered: what waits in the socket is reported again.
        IoLoop::instance().modify(token_, fd_, interestLocked());
    }

    // Barrier blocks still run when the messages before them can no longer go out.
    void runBarriersLocked() {
        for (auto& item : out_)
            if (item.barrier) eventQueueLocked()->async(std::move(item.barrier));
    }

    // Room for `want` more bytes; false when growing the buffer for them is beyond the input
    // budget (what room there is stays usable).
    bool ensureReadSpace(size_t want) {
        if (rcap_ - rlen_ >= want) return true;
        if (rpos_ > 0) {
            std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rlen_ - rpos_);
            rlen_ -= rpos_;
            rpos_ = 0;
        }
        if (rcap_ - rlen_ >= want) return true;
        size_t cap = std::max(rcap_ * 2, rlen_ + want);
        size_t charge = cap > InputBudget::kFree ? cap - InputBudget::kFree : 0;
        if (charge > charged_) {
            if (!InputBudget::instance().take(charge - charged_, weak_from_this())) return false;
            charged_ = charge;
        }
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
        if (rlen_) std::memcpy(bigger.get(), rbuf_.get(), rlen_);
        rbuf_ = std::move(bigger);
        rcap_ = cap;
        return true;
    }

    void invalidateLocked(const std::string& why) {
        if (state_ == State::Invalid) return;
        if (!why.empty()) logProblem(name_, why);
        state_ = State::Invalid;
        closeSocketLocked();
        dropOutputLocked();
        failPendingLocked(ErrorKind::ConnectionInvalid);
        deliverInvalidLocked();
    }

    void interruptLocked() {
        closeSocketLocked();
        // What had not gone out was meant for the service that went away; requests among it
        // get their error below. Only messages sent from now on go to the next one.
        dropOutputLocked();
        state_ = State::Interrupted;
        failPendingLocked(ErrorKind::ConnectionInterrupted);
        deliverLocked(Object::error(ErrorKind::ConnectionInterrupted));
    }

    void peerGoneLocked() {
        // What the peer sent before it went (a reply, a goodbye) still counts: a failed send
        // can notice the end before the reader has seen those frames.
        if (fd_ >= 0 && state_ == State::Active && !draining_) {
            // Nothing more goes to it: what it sent is taken whatever waited to be sent.
            hungUp_ = true;
            heldBack_ = false;
            draining_ = true;
            // Frames held back in the buffer first, then what the socket still has.
            if (rlen_ > rpos_) parseLocked();
            if (state_ == State::Active) receiveLocked(wire::kMaxBodySize + wire::kHeaderSize);
            draining_ = false;
            if (state_ != State::Active) return;
        }
        if (role_ == Role::Client)
            interruptLocked();
        else
            invalidateLocked("");
    }

    // ---- connecting -----------------------------------------------------------------

    bool registerLocked() {
        uint32_t events = kReadEvents;
        if (role_ == Role::Listener || role_ == Role::AnonymousListener) events = EPOLLIN;
        token_ = IoLoop::instance().add(fd_, events, weak_from_this());
        return token_ != 0;
    }

    bool connectLocked() {
        if (role_ == Role::Client) {
            std::string path = path_.empty() ? socket::servicePath(name_) : path_;
            int fd = path.empty() ? -1 : socket::connectTo(path);
            if (fd < 0) return false;
            fd_ = fd;
            socket::PeerCredentials cred;
            if (socket::peerCredentials(fd_, cred)) peer_ = resolvePeerIdentity(cred);
        } else if (role_ == Role::EndpointClient) {
            if (!endpoint_) return false;
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return false;
            // The service reads the sender of every message; our end says who we are from the start.
            socket::passCredentials(sv[1]);
            char byte = 'c';
            iovec iov{&byte, 1};
            alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = cbuf;
            msg.msg_controllen = sizeof cbuf;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &sv[1], sizeof(int));
            ssize_t n = ::sendmsg(endpoint_->fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(sv[1]);
            if (n != 1) {
                ::close(sv[0]);
                return false;
            }
            fd_ = sv[0];
            // The rendezvous pair was made by the listener's process: its credentials are the peer's.
            socket::PeerCredentials cred;
            if (socket::peerCredentials(endpoint_->fd(), cred)) peer_ = resolvePeerIdentity(cred);
        }
        if (!registerLocked()) {
            logProblem(name_, std::string("cannot watch the socket: ") + std::strerror(errno));
            closeSocketLocked();
            return false;
        }
        state_ = State::Active;
        flushLocked();
        return true;
    }

    void resume() {
        std::lock_guard<std::mutex> lock(m_);
        if (resumed_ || state_ == State::Invalid) return;
        resumed_ = true;
        keepAlive_ = handle_.lock();
        switch (role_) {
            case Role::Client:
            case Role::EndpointClient:
                if (!connectLocked()) invalidateLocked("");
                break;
            case Role::Peer:
            case Role::Listener:
            case Role::AnonymousListener:
                if (!registerLocked()) {
                    invalidateLocked(std::string("cannot watch the socket: ") + std::strerror(errno));
                    break;
                }
                state_ = State::Active;
                flushLocked();
                break;
        }
    }

    // A service that ends (or refuses) a client's connection tells the client, so that it sees
    // "connection invalid" rather than an interruption it would try to recover from.
    void sayGoodbyeLocked() {
        if (role_ != Role::Peer || fd_ < 0 || !out_.empty()) return;
        uint8_t header[wire::kHeaderSize];
        wire::Header h;
        h.kind = wire::Kind::Goodbye;
        wire::writeHeader(h, header);
        (void)!::send(fd_, header, sizeof header, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void cancel() {
        std::lock_guard<std::mutex> lock(m_);
        if (state_ == State::Invalid) return;
        if (state_ == State::Active) flushLocked();
        if (fd_ >= 0 && !out_.empty()) logProblem(name_, "cancelled with unsent messages");
        sayGoodbyeLocked();
        invalidateLocked("");
    }

    // ---- sending --------------------------------------------------------------------

    // Queues a frame; returns false (and reports nothing) when the connection cannot send.
    bool queueFrameLocked(wire::Kind kind, uint64_t serial, uint64_t inReplyTo, wire::Encoded encoded) {
        if (state_ == State::Invalid) return false;
        if (state_ == State::Interrupted) {
            if (!connectLocked()) {
                invalidateLocked("");
                return false;
            }
        }
        OutItem item;
        wire::Header h;
        h.bodySize = static_cast<uint32_t>(encoded.body.size());
        h.kind = kind;
        h.fdCount = static_cast<uint16_t>(encoded.fds.size());
        h.serial = serial;
        h.inReplyTo = inReplyTo;
        wire::writeHeader(h, item.header);
        item.encoded = std::move(encoded);
        outBytes_ += item.size();
        out_.push_back(std::move(item));
        if (state_ == State::Active) flushLocked();
        accountOutputLocked();
        // Ending the connection answers whatever waits for a reply, this frame's included.
        if (outputOverLimitLocked())
            invalidateLocked("the peer reads nothing of what it is sent; closed with " + std::to_string(outBytes_) +
                             " bytes unsent");
        return true;
    }

    void flushLocked() {
        while (fd_ >= 0 && !out_.empty()) {
            OutItem& item = out_.front();
            if (item.barrier) {
                eventQueueLocked()->async(std::move(item.barrier));
                out_.pop_front();
                continue;
            }
            iovec iov[2];
            int iovcnt = 0;
            size_t off = item.offset;
            if (off < wire::kHeaderSize) {
                iov[iovcnt++] = {item.header + off, wire::kHeaderSize - off};
                off = 0;
            } else {
                off -= wire::kHeaderSize;
            }
            if (off < item.encoded.body.size())
                iov[iovcnt++] = {item.encoded.body.data() + off, item.encoded.body.size() - off};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<size_t>(iovcnt);
            std::vector<char> cbuf;
            if (!item.fdsSent && !item.encoded.fds.empty()) {
                size_t bytes = item.encoded.fds.size() * sizeof(int);
                cbuf.assign(CMSG_SPACE(bytes), 0);
                msg.msg_control = cbuf.data();
                msg.msg_controllen = cbuf.size();
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(bytes);
                std::memcpy(CMSG_DATA(c), item.encoded.fds.data(), bytes);
            }
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!wantWrite_) {
                        wantWrite_ = true;
                        IoLoop::instance().modify(token_, fd_, interestLocked());
                    }
                    accountOutputLocked();
                    maybeResumeInputLocked();
                    return;
                }
                peerGoneLocked();
                return;
            }
            // Descriptors ride on the first bytes that made it out.
            item.fdsSent = true;
            item.offset += static_cast<size_t>(n);
            outBytes_ -= std::min(outBytes_, static_cast<size_t>(n));
            if (item.offset >= item.size()) out_.pop_front();
        }
        if (wantWrite_ && fd_ >= 0) {
            wantWrite_ = false;
            IoLoop::instance().modify(token_, fd_, interestLocked());
        }
        accountOutputLocked();
        maybeResumeInputLocked();
    }

    bool encodeOrReport(const Object& message, wire::Encoded& enc) {
        if (!message.isDictionary()) {
            logProblem(name_, "only dictionaries can be sent");
            return false;
        }
        std::string error;
        if (!wire::encode(message, enc, error)) {
            logProblem(name_, "message not sent: " + error);
            return false;
        }
        return true;
    }

    void send(const Object& message) {
        auto ctx = ReplyContext::of(message);
        if (ctx && ctx->isReply) {
            auto target = ctx->connection.lock();
            if (!target) return;  // the requester's connection is gone
            wire::Encoded enc;
            if (!encodeOrReport(message, enc)) return;
            std::lock_guard<std::mutex> lock(target->core_->m_);
            target->core_->queueFrameLocked(wire::Kind::Reply, 0, ctx->serial, std::move(enc));
            return;
        }
        wire::Encoded enc;
        if (!encodeOrReport(message, enc)) return;
        std::lock_guard<std::mutex> lock(m_);
        queueFrameLocked(wire::Kind::Message, 0, 0, std::move(enc));
    }

    // Returns the error to report when the request could not be queued.
    std::optional<ErrorKind> sendRequest(const Object& message, Pending pending) {
        wire::Encoded enc;
        if (!encodeOrReport(message, enc)) return ErrorKind::MessageNotSent;
        std::lock_guard<std::mutex> lock(m_);
        uint64_t serial = nextSerial_++;
        if (state_ == State::Invalid) return ErrorKind::ConnectionInvalid;
        pending_.emplace(serial, std::move(pending));
        if (!queueFrameLocked(wire::Kind::Request, serial, 0, std::move(enc))) {
            // A connection that ended on the way has given the request its error already.
            auto it = pending_.find(serial);
            if (it == pending_.end()) return std::nullopt;
            pending_.erase(it);
            return ErrorKind::ConnectionInvalid;
        }
        return std::nullopt;
    }

    void sendWithReply(const Object& message, QueueRef replyQueue, Connection::ReplyHandler handler) {
        Pending p{handler, replyQueue, nullptr};
        if (auto err = sendRequest(message, std::move(p))) {
            QueueRef q = replyQueue;
            if (!q) {
                std::lock_guard<std::mutex> lock(m_);
                q = eventQueueLocked();
            }
            if (handler) q->async([handler, e = *err] { handler(Object::error(e)); });
        }
    }

    // Reads the socket on the calling thread while it waits for its own reply, so that the
    // reply needs no hand-off from the I/O thread. The I/O thread stops reading meanwhile (one
    // reader keeps frames in order) and takes over again afterwards; everything read is
    // handled as it would be there: same checks, other frames to their queues. Leaves it
    // when another thread reads already, the connection is not up, or the input budget holds
    // it back: the caller then waits for another thread to hand it the reply.
    void awaitReplyReading(SyncWait& wait, std::optional<std::chrono::steady_clock::time_point> deadline) {
        int wake = WakeSignal::fdOfThisThread();
        if (wake < 0) return;
        std::unique_lock<std::mutex> lock(m_);
        if (syncReading_ || fd_ < 0 || state_ != State::Active || waitingForBudget_) return;
        syncReading_ = true;
        IoLoop::instance().modify(token_, fd_, interestLocked());
        {
            std::lock_guard<std::mutex> wl(wait.m);
            wait.wakeFd = wake;
            wait.waiter = std::this_thread::get_id();
        }
        for (;;) {
            if (wait.isDone() || fd_ < 0 || state_ != State::Active || waitingForBudget_) break;
            int timeoutMs = -1;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
            }
            // Another thread may end the connection meanwhile; ending it fulfils the wait,
            // which raises the wake signal.
            pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {wake, POLLIN, 0}};
            lock.unlock();
            int n = ::poll(fds, 2, timeoutMs);
            lock.lock();
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            if (fds[1].revents) WakeSignal::drain(wake);
            if (fds[0].revents && fd_ == fds[0].fd && state_ == State::Active) {
                uint32_t events = 0;
                if (fds[0].revents & POLLIN) events |= EPOLLIN;
                if (fds[0].revents & POLLRDHUP) events |= EPOLLRDHUP;
                if (fds[0].revents & POLLHUP) events |= EPOLLHUP;
                if (fds[0].revents & POLLERR) events |= EPOLLERR;
                readableLocked(events);
            }
        }
        {
            std::lock_guard<std::mutex> wl(wait.m);
            wait.wakeFd = -1;
        }
        syncReading_ = false;
        if (fd_ >= 0) IoLoop::instance().modify(token_, fd_, interestLocked());
    }

    Object sendWithReplySync(const Object& message, std::optional<std::chrono::milliseconds> timeout) {
        auto wait = std::make_shared<SyncWait>();
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
        if (auto err = sendRequest(message, Pending{nullptr, nullptr, wait})) return Object::error(*err);
        awaitReplyReading(*wait, deadline);
        std::unique_lock<std::mutex> lock(wait->m);
        if (deadline) {
            if (!wait->cv.wait_until(lock, *deadline, [&] { return wait->done; })) {
                wait->done = true;
                lock.unlock();
                std::lock_guard<std::mutex> clock(m_);
                for (auto it = pending_.begin(); it != pending_.end(); ++it)
                    if (it->second.sync == wait) {
                        pending_.erase(it);
                        break;
                    }
                return Object::error(ErrorKind::ReplyTimedOut);
            }
        } else {
            wait->cv.wait(lock, [&] { return wait->done; });
        }
        return std::move(wait->result);
    }

    void sendBarrier(std::function<void()> block) {
        std::lock_guard<std::mutex> lock(m_);
        if (state_ == State::Invalid || (out_.empty() && state_ != State::Idle)) {
            eventQueueLocked()->async(std::move(block));
            return;
        }
        OutItem item;
        item.barrier = std::move(block);
        out_.push_back(std::move(item));
    }

    // ---- receiving ------------------------------------------------------------------

    void onIoEvent(uint32_t events) override {
        auto self = shared_from_this();
        std::lock_guard<std::mutex> lock(m_);
        if (fd_ < 0 || state_ != State::Active) return;
        // Whatever one peer's traffic costs (memory above all) ends that connection only;
        // nothing may unwind through the I/O thread, which serves every connection. A
        // listener that could not take one client goes on listening.
        try {
            if (role_ == Role::Listener) {
                acceptLocked();
                return;
            }
            if (role_ == Role::AnonymousListener) {
                acceptRendezvousLocked();
                return;
            }
            if (waitingForBudget_ && (events & (EPOLLHUP | EPOLLERR))) {
                invalidateLocked("the peer went away while its frame waited for memory");
                return;
            }
            // A peer gone for good is read to its end: nothing more can go to it.
            if (events & (EPOLLHUP | EPOLLERR)) {
                hungUp_ = true;
                heldBack_ = false;
            }
            if (events & EPOLLOUT) flushLocked();
            // While a thread waiting for its reply reads, input is its own; the end of the
            // socket (reported whatever the interest) is handled by whoever sees it first.
            if (syncReading_ && !(events & (EPOLLHUP | EPOLLERR))) return;
            if (fd_ >= 0 && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) readLocked();
        } catch (const std::exception& e) {
            if (role_ == Role::Listener || role_ == Role::AnonymousListener)
                logProblem(name_, std::string("a client could not be taken: ") + e.what());
            else
                invalidateLocked(std::string("connection ended: ") + e.what());
        }
    }

    // Input seen by a thread that waits for its reply (never a listener).
    void readableLocked(uint32_t events) {
        try {
            if (fd_ >= 0 && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) readLocked();
        } catch (const std::exception& e) {
            invalidateLocked(std::string("connection ended: ") + e.what());
        }
    }

    void readLocked() {
        if (!receiveLocked(4 * kReadChunk)) peerGoneLocked();
    }

    // Reads and handles what has arrived, up to `budget` bytes. False when the peer's end is
    // closed (end of file or an error); true otherwise, also when the connection ended here.
    bool receiveLocked(size_t budget) {
        while (fd_ >= 0 && budget > 0) {
            if (heldBack_ && !syncReading_) return true;
            // Room for the rest of a large frame in one go, else a chunk.
            size_t want = 64 * 1024;
            if (rlen_ - rpos_ >= wire::kHeaderSize) {
                uint32_t body;
                std::memcpy(&body, rbuf_.get() + rpos_ + 4, 4);
                size_t frame = wire::kHeaderSize + std::min<size_t>(body, wire::kMaxBodySize);
                if (frame > rlen_ - rpos_) want = std::max(want, frame - (rlen_ - rpos_));
            }
            if (!ensureReadSpace(want) && rcap_ == rlen_) {
                // Nowhere to put more: this connection waits, the others go on.
                waitingForBudget_ = true;
                IoLoop::instance().modify(token_, fd_, interestLocked());
                return true;
            }
            iovec iov{rbuf_.get() + rlen_, rcap_ - rlen_};
            alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * wire::kMaxFds)];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = cbuf;
            msg.msg_controllen = sizeof cbuf;
            ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
            ucred sender{};
            if (n >= 0) {
                takeDescriptors(msg, rfds_, &sender);
                if (msg.msg_flags & MSG_CTRUNC) {
                    invalidateLocked("too many file descriptors in one frame");
                    return true;
                }
            }
            if (n > 0 && role_ == Role::Peer && !fromPeerLocked(sender)) {
                invalidateLocked("bytes from a process other than the connection's peer (pid " +
                                 std::to_string(sender.pid) + ")");
                return true;
            }
            if (n > 0) {
                rlen_ += static_cast<size_t>(n);
                budget -= std::min(budget, static_cast<size_t>(n));
                if (!parseLocked()) return true;
                if (rfds_.size() > pendingDescriptorLimitLocked()) {
                    invalidateLocked("more file descriptors than the frame they came with announces");
                    return true;
                }
                // A read that left room took all the socket held: what comes later is reported
                // again (the loop and the waiting reader poll level-triggered), so no second
                // read is spent only to learn that nothing is there. Draining reads to the end.
                if (!draining_ && static_cast<size_t>(n) < iov.iov_len) return true;
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        return true;
    }

    // The kernel names the sender of every piece it hands us (it never joins the bytes of two
    // senders in one read): only the process that connected may speak on its connection, so
    // that a child it forked, or a process it passed the socket to, cannot use its identity.
    bool fromPeerLocked(const ucred& sender) const {
        if (!peer_) return false;
        // Bytes sent before the listening socket asked for credentials carry none; they are
        // taken only where there is nothing to borrow.
        if (sender.pid == 0) return !peer_->privileged();
        if (sender.pid != peer_->pid) return false;
        // The real user, as the kernel reports it with every message, stays what it was.
        return peer_->realUid == static_cast<uid_t>(-1) || sender.uid == peer_->realUid;
    }

    // Descriptors ride on the first bytes of their frame, and complete frames are taken at
    // once: what waits belongs to the one frame still incomplete, and never more than its
    // header announces (the most one frame may carry, before the header is in). Anything
    // beyond is hoarding, which would starve the process of descriptors.
    size_t pendingDescriptorLimitLocked() const {
        size_t avail = rlen_ - rpos_;
        if (avail == 0) return 0;
        wire::Header h;
        std::string error;
        if (avail < wire::kHeaderSize || !wire::readHeader(rbuf_.get() + rpos_, h, error)) return wire::kMaxFds;
        return h.fdCount;
    }

    // Takes every complete frame out of the buffer. False when the connection ended.
    bool parseLocked() {
        for (;;) {
            size_t avail = rlen_ - rpos_;
            if (avail < wire::kHeaderSize) break;
            if (overCapLocked()) {
                holdBackLocked();
                break;
            }
            wire::Header h;
            std::string error;
            if (!wire::readHeader(rbuf_.get() + rpos_, h, error)) {
                invalidateLocked("malformed frame: " + error);
                return false;
            }
            if (h.kind == wire::Kind::Goodbye) {
                invalidateLocked("");
                return false;
            }
            if (avail < wire::kHeaderSize + h.bodySize) break;
            if (rfds_.size() < h.fdCount) {
                invalidateLocked("malformed frame: file descriptors missing");
                return false;
            }
            // An identity with something to it holds only while its process runs the program
            // it was established from: one that replaced its program (exec) keeps nothing.
            if (role_ == Role::Peer && peer_ && peer_->privileged() &&
                !stillRunsAsEstablished(peerPidfd_, *peer_)) {
                invalidateLocked("the peer no longer runs " + peer_->executablePath);
                return false;
            }
            std::vector<int> fds(rfds_.begin(), rfds_.begin() + h.fdCount);
            rfds_.erase(rfds_.begin(), rfds_.begin() + h.fdCount);
            Object value;
            if (!wire::decode(rbuf_.get() + rpos_ + wire::kHeaderSize, h.bodySize, fds, value, error)) {
                invalidateLocked("malformed frame: " + error);
                return false;
            }
            rpos_ += wire::kHeaderSize + h.bodySize;
            if (!value.isDictionary()) {
                invalidateLocked("malformed frame: message is not a dictionary");
                return false;
            }
            handleFrameLocked(h, std::move(value));
            if (state_ != State::Active) return false;
        }
        if (rpos_ == rlen_) {
            releaseBufferLocked();
            rpos_ = rlen_ = 0;
        }
        return true;
    }

    void handleFrameLocked(const wire::Header& h, Object value) {
        spoken_ = true;
        auto ctx = std::make_shared<ReplyContext>();
        ctx->connection = handle_;
        ctx->serial = h.serial;
        ctx->expectsReply = h.kind == wire::Kind::Request;
        ReplyContext::attach(value, ctx);
        if (h.kind == wire::Kind::Reply) {
            auto it = pending_.find(h.inReplyTo);
            if (it == pending_.end()) return;  // timed out or never asked
            Pending p = std::move(it->second);
            pending_.erase(it);
            if (p.sync)
                p.sync->fulfil(std::move(value));
            else if (p.handler)
                (p.queue ? p.queue : eventQueueLocked())
                    ->async([h = std::move(p.handler), v = std::move(value)] { h(v); });
            return;
        }
        deliverLocked(std::move(value), role_ == Role::Peer);
    }

    // Hands a new peer to the event handler. Refused (closed) when serving it would leave the
    // process short of descriptors, or when its identity cannot be checked for lack of them.
    // A client of a named service whose user is neither root nor the process's own is served
    // within its user's share (ClientShares), and closed when it stays silent.
    void offerPeerLocked(int fd) {
        std::shared_ptr<const PeerIdentity> peer;
        int pidfd = -1;
        bool counted = false;
        uid_t countedUid = 0;
        pid_t countedPid = 0;
        if (descriptorsToSpare(fd, kDescriptorHeadroom)) {
            socket::PeerCredentials cred;
            if (socket::peerCredentials(fd, cred)) {
                if (role_ == Role::Listener && !ClientShares::trusted(cred.uid)) {
                    std::string why;
                    if (!ClientShares::instance().admit(cred.uid, cred.pid, why)) {
                        ClientShares::instance().report(name_, cred.uid,
                                                        "refusing a client of user " + std::to_string(cred.uid) +
                                                            ": " + why);
                        if (cred.pidfd >= 0) ::close(cred.pidfd);
                        ::close(fd);
                        return;
                    }
                    counted = true;
                    countedUid = cred.uid;
                    countedPid = cred.pid;
                }
                peer = resolvePeerIdentity(cred, true);
            } else {
                peer = std::make_shared<PeerIdentity>();
            }
            pidfd = cred.pidfd;
            if (!peer && counted) ClientShares::instance().release(cred.uid, cred.pid);
            // Only an identity with something to it is checked again later (that the process
            // still runs its program): a peer with none costs the process no pidfd.
            if (peer && !peer->privileged() && pidfd >= 0) {
                ::close(pidfd);
                pidfd = -1;
            }
        }
        if (!peer) {
            logProblem(name_, "out of file descriptors; refusing a client");
            if (pidfd >= 0) ::close(pidfd);
            ::close(fd);
            return;
        }
        auto core = std::make_shared<ConnectionCore>(Role::Peer, name_, queue_);
        core->fd_ = fd;
        core->peerPidfd_ = pidfd;
        core->peer_ = std::move(peer);
        core->shareHeld_ = counted;
        core->shareUid_ = countedUid;
        core->sharePid_ = countedPid;
        if (counted) core->watchSilenceLocked();
        deliverLocked(Object::connection(makeHandle(core)));
    }

    void watchSilenceLocked() {
        std::weak_ptr<ConnectionCore> weak = shared_from_this();
        silenceQueue()->after(ClientShares::instance().silenceLimit(), [weak] {
            if (auto c = weak.lock()) c->closeIfSilent();
        });
    }

    void closeIfSilent() {
        std::lock_guard<std::mutex> lock(m_);
        if (spoken_ || state_ == State::Invalid || fd_ < 0) return;
        // Not yet taken up by the service (its queue is busy): the service is to hear of the end.
        if (state_ == State::Idle) {
            watchSilenceLocked();
            return;
        }
        ClientShares::instance().report(name_, shareUid_,
                                        "closing a client of user " + std::to_string(shareUid_) + " (pid " +
                                            std::to_string(sharePid_) + ") that sent nothing within " +
                                            std::to_string(ClientShares::instance().silenceLimit().count()) +
                                            " ms");
        invalidateLocked("");
    }

    void acceptLocked() {
        // The reserve is lost when another thread took its slot while a client was shed.
        int& spare = spareDescriptor();
        if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (int i = 0; i < 64; ++i) {
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) shedOneClientLocked();
                return;
            }
            offerPeerLocked(fd);
        }
    }

    // Out of descriptors: the waiting client would keep the listener readable and the IO
    // thread spinning. A descriptor kept in reserve lets us accept it and close it at once.
    void shedOneClientLocked() {
        int& spare = spareDescriptor();
        logProblem(name_, "out of file descriptors; refusing a client");
        if (spare < 0) return;
        ::close(spare);
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    void acceptRendezvousLocked() {
        for (int i = 0; i < 64; ++i) {
            char byte;
            iovec iov{&byte, 1};
            alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = cbuf;
            msg.msg_controllen = sizeof cbuf;
            ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
            if (n <= 0) return;
            std::deque<int> fds;
            takeDescriptors(msg, fds);
            // Exactly one connected stream socket per request; anything else is dropped.
            int type = 0;
            socklen_t len = sizeof type;
            bool ok = fds.size() == 1 && ::getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
                      type == SOCK_STREAM;
            if (!ok) {
                for (int fd : fds) ::close(fd);
                continue;
            }
            ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
            socket::passCredentials(fds[0]);
            offerPeerLocked(fds[0]);
        }
    }

    void handleGone() {
        std::lock_guard<std::mutex> lock(m_);
        if (state_ != State::Invalid) {
            state_ = State::Invalid;
            sayGoodbyeLocked();
            closeSocketLocked();
            dropOutputLocked();
            failPendingLocked(ErrorKind::ConnectionInvalid);
        }
        handler_ = nullptr;
        if (!finalized_) {
            finalized_ = true;
            if (finalizer_)
                eventQueueLocked()->async([fin = std::move(finalizer_), ctx = context_] { fin(ctx); });
        }
    }
};

}  // namespace detail

using detail::ConnectionCore;

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

void Connection::setInputBudget(size_t bytes) {
    detail::InputBudget::instance().setLimit(bytes);
}

Connection::~Connection() {
    core_->handleGone();
}

std::shared_ptr<Connection> Connection::createServiceConnection(std::string_view serviceName, QueueRef q) {
    auto core = std::make_shared<ConnectionCore>(ConnectionCore::Role::Client, std::string(serviceName),
                                                 std::move(q));
    return ConnectionCore::makeHandle(core);
}

std::shared_ptr<Connection> Connection::createServiceConnectionAt(std::string path, std::string_view serviceName,
                                                                 QueueRef q) {
    auto core = std::make_shared<ConnectionCore>(ConnectionCore::Role::Client, std::string(serviceName),
                                                 std::move(q));
    core->path_ = std::move(path);
    return ConnectionCore::makeHandle(core);
}

std::shared_ptr<Connection> Connection::createListenerFromSocket(int fd, std::string serviceName,
                                                                 QueueRef q) {
    if (fd < 0) return nullptr;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Accepted sockets inherit it: the sender's credentials come with every message.
    socket::passCredentials(fd);
    detail::spareDescriptor();
    auto core = std::make_shared<ConnectionCore>(ConnectionCore::Role::Listener, std::move(serviceName),
                                                 std::move(q));
    core->fd_ = fd;
    return ConnectionCore::makeHandle(core);
}

std::shared_ptr<Connection> Connection::createServiceListener(std::string_view serviceName, QueueRef q,
                                                              std::string* error) {
    std::string path = socket::servicePath(serviceName);
    if (path.empty()) {
        if (error) *error = "invalid service name \"" + std::string(serviceName) + "\"";
        return nullptr;
    }
    int fd = activation::takeListeningSocket(serviceName);
    if (fd < 0) {
        std::string why;
        fd = socket::listenAt(path, why);
        if (fd < 0) {
            if (error) *error = why;
            return nullptr;
        }
    }
    return createListenerFromSocket(fd, std::string(serviceName), std::move(q));
}

std::shared_ptr<Connection> Connection::createAnonymousListener(QueueRef q) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return nullptr;
    auto core = std::make_shared<ConnectionCore>(ConnectionCore::Role::AnonymousListener, std::string(),
                                                 std::move(q));
    core->fd_ = sv[0];
    core->rendezvousPeer_ = sv[1];
    return ConnectionCore::makeHandle(core);
}

std::shared_ptr<Connection> Connection::createFromEndpoint(const std::shared_ptr<Endpoint>& endpoint,
                                                           QueueRef q) {
    auto core =
        std::make_shared<ConnectionCore>(ConnectionCore::Role::EndpointClient, std::string(), std::move(q));
    core->endpoint_ = endpoint;
    return ConnectionCore::makeHandle(core);
}

std::shared_ptr<Endpoint> Connection::createEndpoint() {
    std::lock_guard<std::mutex> lock(core_->m_);
    if (core_->role_ != ConnectionCore::Role::AnonymousListener || core_->rendezvousPeer_ < 0) return nullptr;
    int fd = ::fcntl(core_->rendezvousPeer_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_shared<Endpoint>(fd);
}

void Connection::setEventHandler(EventHandler handler) {
    std::lock_guard<std::mutex> lock(core_->m_);
    if (core_->state_ == ConnectionCore::State::Invalid && core_->finalized_) return;
    core_->handler_ = std::move(handler);
}

void Connection::setTargetQueue(QueueRef queue) {
    std::lock_guard<std::mutex> lock(core_->m_);
    core_->queue_ = std::move(queue);
}

QueueRef Connection::targetQueue() const {
    std::lock_guard<std::mutex> lock(core_->m_);
    return core_->queue_;
}

void Connection::setContext(void* context) {
    std::lock_guard<std::mutex> lock(core_->m_);
    core_->context_ = context;
}

void* Connection::context() const {
    std::lock_guard<std::mutex> lock(core_->m_);
    return core_->context_;
}

void Connection::setFinalizer(std::function<void(void*)> finalizer) {
    std::lock_guard<std::mutex> lock(core_->m_);
    core_->finalizer_ = std::move(finalizer);
}

void Connection::resume() {
    core_->resume();
}
void Connection::cancel() {
    core_->cancel();
}
void Connection::send(const Object& message) {
    core_->send(message);
}

void Connection::sendWithReply(const Object& message, QueueRef replyQueue, ReplyHandler handler) {
    core_->sendWithReply(message, std::move(replyQueue), std::move(handler));
}

Object Connection::sendWithReplySync(const Object& message,
                                     std::optional<std::chrono::milliseconds> timeout) {
    return core_->sendWithReplySync(message, timeout);
}

void Connection::sendBarrier(std::function<void()> block) {
    core_->sendBarrier(std::move(block));
}

std::shared_ptr<const PeerIdentity> Connection::peer() const {
    std::lock_guard<std::mutex> lock(core_->m_);
    return core_->peer_;
}

pid_t Connection::pid() const {
    auto p = peer();
    return p ? p->pid : -1;
}
uid_t Connection::euid() const {
    auto p = peer();
    return p ? p->uid : static_cast<uid_t>(-1);
}
bool Connection::isRootOrOwnUser() const {
    auto p = peer();
    return p && (p->uid == 0 || p->uid == ::geteuid());
}
gid_t Connection::egid() const {
    auto p = peer();
    return p ? p->gid : static_cast<gid_t>(-1);
}

Object Connection::copyEntitlementValue(std::string_view name) const {
    auto p = peer();
    return p ? p->entitlement(name) : Object();
}

bool Connection::hasEntitlement(std::string_view name, const std::optional<Object>& value) const {
    auto p = peer();
    if (!p) return false;
    return value ? p->hasEntitlement(name, *value) : p->hasEntitlement(name);
}

bool Connection::isEntitled(std::string_view name) const {
    auto p = peer();
    return p && p->isEntitled(name);
}

const std::string& Connection::serviceName() const {
    return core_->name_;
}

}  // namespace platform::tavel
