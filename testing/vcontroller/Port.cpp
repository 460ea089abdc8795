#include "testing/vcontroller/Port.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace zelko::testing::vcontroller {

Port::Port(Air& air, Controller& c, Kind kind, int readFd, int writeFd, std::string description)
    : air_(air),
      c_(c),
      kind_(kind),
      readFd_(readFd),
      writeFd_(writeFd),
      description_(std::move(description)) {
    Air::Watch w;
    w.fd = readFd_;
    w.onReadable = [this] { readable(); };
    if (kind_ != Kind::Listener) {
        w.wantsWrite = [this] { return !out_.empty() && writeFd_ == readFd_; };
        w.onWritable = [this] { flush(); };
    }
    watch_ = air_.addWatch(std::move(w));
}

void Port::setFifoPaths(const std::string& in, const std::string& out) {
    inPath_ = in;
    outPath_ = out;
}

void Port::closeFifoWrite() {
    if (writeWatch_) air_.removeWatch(writeWatch_);
    writeWatch_ = 0;
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
}

bool Port::openFifoWrite() {
    // Succeeds only while the host has "<base>-out" open; without a reader the bytes are lost,
    // as on a serial line with nobody listening.
    writeFd_ = ::open(outPath_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (writeFd_ < 0) return false;
    Air::Watch ww;
    ww.fd = writeFd_;
    ww.wantsWrite = [this] { return !out_.empty(); };
    ww.onWritable = [this] { flush(); };
    writeWatch_ = air_.addWatch(std::move(ww));
    return true;
}

Port::~Port() {
    air_.removeWatch(watch_);
    if (writeWatch_) air_.removeWatch(writeWatch_);
    if (readFd_ >= 0) ::close(readFd_);
    if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
    if (keepFd >= 0) ::close(keepFd);
    for (auto& p : removeOnClose)
        if (!p.empty()) ::unlink(p.c_str());
}

void Port::send(const Bytes& bytes) {
    if (kind_ == Kind::Fifo && writeFd_ < 0 && !openFifoWrite()) return;  // nobody reads: lost
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    // Writes happen on the air's thread only, where a vanished pipe reader cannot raise SIGPIPE:
    // what the air's current round queues leaves in one write when it ends (the write watch
    // asks for it), as a serial line streams a burst of packets without a pause between them.
    if (!air_.onAirThread()) air_.wake();
}

void Port::flush() {
    if (kind_ == Kind::Fifo && writeFd_ < 0 && !openFifoWrite()) {
        out_.clear();
        return;
    }
    while (!out_.empty()) {
        ssize_t n = kind_ == Kind::Stream
                        ? ::send(writeFd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                        : ::write(writeFd_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(out_.begin(), out_.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        out_.clear();  // the host went away; its hang-up arrives on the read side
        if (kind_ == Kind::Fifo) closeFifoWrite();
        return;
    }
}

void Port::readable() {
    if (kind_ == Kind::Listener) {
        int fd = ::accept4(readFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        c_.attachPort(std::make_unique<Port>(air_, c_, Kind::Stream, fd, fd, description_ + " (connected)"));
        return;
    }
    uint8_t buf[4096];
    ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n > 0) {
        present_ = true;
        c_.onHostBytes(this, buf, size_t(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (kind_ == Kind::Fifo) {
        // The host closed "<base>-in". Reopen it for the next host (a fresh read end reports no
        // hang-up until a writer has come and gone) and power the controller down meanwhile.
        // The fresh end is opened before the old one closes: a host starting again in between
        // would find no reader and fail its open.
        air_.removeWatch(watch_);
        int fresh = ::open(inPath_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        ::close(readFd_);
        closeFifoWrite();
        out_.clear();
        parser_ = H4Parser(H4Parser::Side::Controller);
        present_ = false;
        readFd_ = fresh;
        if (readFd_ >= 0) {
            Air::Watch w;
            w.fd = readFd_;
            w.onReadable = [this] { readable(); };
            watch_ = air_.addWatch(std::move(w));
        }
        c_.onHostGone(this);
        return;
    }
    c_.onHostClosed(this);
}

// ---- transports of a controller ----

static bool sysFail(std::string* error, const std::string& text) {
    if (error) *error = text + ": " + std::strerror(errno);
    return false;
}

int Controller::openSocketPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return -1;
    int fl = ::fcntl(sv[0], F_GETFL);
    ::fcntl(sv[0], F_SETFL, fl | O_NONBLOCK);
    std::lock_guard lock(air_.mutex());
    attachPort(std::make_unique<Port>(air_, *this, Port::Kind::Stream, sv[0], sv[0], "socketpair"));
    return sv[1];
}

bool Controller::listenUnix(const std::string& path, std::string* error) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return sysFail(error, path);
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysFail(error, "socket");
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 4) < 0) {
        bool r = sysFail(error, path);
        ::close(fd);
        return r;
    }
    std::lock_guard lock(air_.mutex());
    listener_ = std::make_unique<Port>(air_, *this, Port::Kind::Listener, fd, -1, "socket " + path);
    listener_->removeOnClose[0] = path;
    return true;
}

std::string Controller::openPty(const std::string& link, std::string* error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return sysFail(error, "posix_openpt"), "";
    char name[128];
    if (::grantpt(master) < 0 || ::unlockpt(master) < 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        sysFail(error, "pty");
        ::close(master);
        return "";
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        sysFail(error, name);
        ::close(master);
        return "";
    }
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(name, link.c_str()) < 0) {
            sysFail(error, link);
            ::close(slave);
            ::close(master);
            return "";
        }
    }
    std::lock_guard lock(air_.mutex());
    auto port = std::make_unique<Port>(air_, *this, Port::Kind::Pty, master, master,
                                       std::string("pty ") + name + (link.empty() ? "" : " (" + link + ")"));
    port->keepFd = slave;
    port->removeOnClose[0] = link;
    attachPort(std::move(port));
    return link.empty() ? name : link;
}

bool Controller::openFifos(const std::string& base, std::string* error) {
    std::string in = base + "-in", out = base + "-out";
    std::string created[2];
    for (int i = 0; i < 2; ++i) {
        const std::string& p = i == 0 ? in : out;
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISFIFO(st.st_mode)) {
                errno = EEXIST;
                return sysFail(error, p);
            }
            continue;
        }
        if (::mkfifo(p.c_str(), 0600) < 0) return sysFail(error, p);
        created[i] = p;
    }
    // The read end is held open from the start so that the host's non-blocking open of
    // "<base>-in" for writing finds a reader; "<base>-out" is opened when there is a reader.
    int rfd = ::open(in.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (rfd < 0) return sysFail(error, in);
    std::lock_guard lock(air_.mutex());
    auto port = std::make_unique<Port>(air_, *this, Port::Kind::Fifo, rfd, -1, "fifo " + base);
    port->setFifoPaths(in, out);
    port->removeOnClose[0] = created[0];
    port->removeOnClose[1] = created[1];
    attachPort(std::move(port));
    return true;
}

}  // namespace zelko::testing::vcontroller
