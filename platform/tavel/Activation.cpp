/*
 * Builds a table of named listening sockets from the descriptors and environment variables a
 * service manager passes at start. The first call of either public function fills it, and later
 * calls reuse it. Both hold the same mutex throughout, and entries are marked as taken rather than
 * removed.
 */
#include "platform/tavel/Activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform::tavel::activation {

namespace {
constexpr int kFirstFd = 3;  // SD_LISTEN_FDS_START

struct Passed {
    int fd;
    std::string name;
    bool taken = false;
};

std::mutex gMutex;
std::vector<Passed>* gPassed = nullptr;

bool isListeningStream(int fd) {
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    len = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
}

// The caller must hold gMutex. The table is allocated before parsing, so even an empty result is
// final and the environment is not read again.
std::vector<Passed>& passed() {
    if (gPassed) return *gPassed;
    gPassed = new std::vector<Passed>();
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    const char* names = std::getenv("LISTEN_FDNAMES");
    std::string nameList = names ? names : "";
    // The variables are meant for the process the service manager started, not for others.
    bool forUs = pid && count && std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid());
    if (forUs) {
        long n = std::strtol(count, nullptr, 10);
        std::vector<std::string> split;
        size_t start = 0;
        // Empty parts are kept so that positions still match descriptors: "a::b" gives "a", "",
        // "b". The `<=` lets "a:" yield a last empty name.
        while (!nameList.empty() && start <= nameList.size()) {
            size_t colon = nameList.find(':', start);
            if (colon == std::string::npos) colon = nameList.size();
            split.push_back(nameList.substr(start, colon - start));
            start = colon + 1;
        }
        for (long i = 0; i < n && i < 64; ++i) {
            int fd = kFirstFd + static_cast<int>(i);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            // A skipped descriptor still uses up its index, so the names after it stay aligned.
            if (!isListeningStream(fd)) continue;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            gPassed->push_back({fd, i < static_cast<long>(split.size()) ? split[i] : std::string()});
        }
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return *gPassed;
}
}  // namespace

int takeListeningSocket(std::string_view serviceName) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto& all = passed();
    // When several sockets share a name, successive calls hand them out in descriptor order.
    for (auto& p : all)
        if (!p.taken && p.name == serviceName) {
            p.taken = true;
            return p.fd;
        }
    // systemd names an unnamed socket "unknown"; a lone unnamed socket is the service's own.
    if (all.size() == 1 && !all[0].taken && (all[0].name.empty() || all[0].name == "unknown")) {
        // The size test counts taken entries too, so this fallback needs exactly one socket in the
        // whole table.
        all[0].taken = true;
        return all[0].fd;
    }
    return -1;
}

std::vector<std::string> availableNames() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<std::string> out;
    for (auto& p : passed())
        if (!p.taken) out.push_back(p.name);
    return out;
}

}  // namespace platform::tavel::activation
