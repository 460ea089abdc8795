#pragma once

#include <sys/types.h>

#include <string>

namespace zelko::testing {

// A second process (the sqlite3 shell) that holds an exclusive lock on an SQLite file until
// it is released, for tests of what a store does while another process has it.
class SqliteLockHolder {
  public:
    explicit SqliteLockHolder(const std::string& path);
    ~SqliteLockHolder();
    SqliteLockHolder(const SqliteLockHolder&) = delete;
    SqliteLockHolder& operator=(const SqliteLockHolder&) = delete;

    // True once the shell has the lock (the constructor waits for it to say so).
    bool held() const { return held_; }
    // Commits, ends the shell and waits for it.
    void release();

  private:
    void say(const std::string& text);
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    bool held_ = false;
};

// What the sqlite3 shell prints for one statement on a file ("" when it cannot run).
std::string sqliteShell(const std::string& path, const std::string& sql);

}  // namespace zelko::testing
