#pragma once

// Ending a peer process a test started: it is given time to quit by itself, then killed, and
// always waited for, so that no process outlives its test.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stacktest {

// Waits up to `realMs` for the child to end, then kills it; its wait status.
inline int reapChild(pid_t pid, int realMs) {
    int status = 0;
    for (int i = 0; i < realMs / 10 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return status;
}

}  // namespace stacktest
