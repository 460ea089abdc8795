/*
 * Drives sqlite3 shells as child processes over pipes. The constructor starts one, sends it a
 * BEGIN EXCLUSIVE on standard input and blocks until the marker text comes back; release() ends
 * that transaction and reaps the child. sqliteShell() stands apart: it runs one statement in a
 * shell of its own and collects what that prints.
 */
#include "testing/scratch/SqliteLockHolder.h"

#include <sys/wait.h>
#include <unistd.h>

namespace zelko::testing {

SqliteLockHolder::SqliteLockHolder(const std::string& path) {
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execlp("sqlite3", "sqlite3", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    // After a failed fork held_ stays false, and release() closes the two pipe ends stored above.
    if (pid_ < 0) return;
    say("BEGIN EXCLUSIVE; SELECT 'held';\n");
    // Wait for the shell to report the lock, not for a time.
    std::string seen;
    // The parent has closed its copy of the write end, so a child that exits early, as after a
    // failed exec, gives end of file here and not an endless wait.
    char c;
    while (seen.find("held") == std::string::npos && ::read(fromChild_, &c, 1) == 1) seen += c;
    held_ = seen.find("held") != std::string::npos;
}

SqliteLockHolder::~SqliteLockHolder() {
    release();
}

void SqliteLockHolder::say(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(toChild_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

void SqliteLockHolder::release() {
    if (pid_ > 0) {
        say("COMMIT;\n.quit\n");
        ::close(toChild_);
        ::close(fromChild_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    } else {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
    }
    // With these reset, the destructor does nothing after an explicit release.
    pid_ = -1;
    toChild_ = fromChild_ = -1;
    held_ = false;
}

std::string sqliteShell(const std::string& path, const std::string& sql) {
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execlp("sqlite3", "sqlite3", path.c_str(), sql.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The output is drained before waitpid: a child blocked on a full pipe would never exit.
    std::string text;
    char buffer[512];
    ssize_t n;
    while (pid > 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace zelko::testing
