#pragma once

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>

// A program's own disk log: the current file is "<base>.0", older generations "<base>.1" up
// to "<base>.<count-1>"; when a line would take the current file past its size, the
// generations move up by one and the oldest is dropped. Lines carry a syslog-style level
// (3 error, 4 warning, 5 notice, 7 debug) and are written when the log's threshold is at
// least their level:
//
//   2026-12-21 16:04:09.123456Z [4242:4250] <Notice> com.zelko.mobile.provisd: main: text
//
// Until disk logging is enabled, lines go to the system log under the identifier.
namespace platform::log {

class RotatingLog {
  public:
    static constexpr int kError = 3;
    static constexpr int kWarning = 4;
    static constexpr int kNotice = 5;
    static constexpr int kDebug = 7;
    static constexpr size_t kDefaultFileSize = 256 * 1024;

    RotatingLog(std::string identifier, int level);
    ~RotatingLog();
    RotatingLog(const RotatingLog&) = delete;
    RotatingLog& operator=(const RotatingLog&) = delete;

    const std::string& identifier() const { return identifier_; }
    int level() const;
    void setLevel(int level);
    bool admits(int level) const { return level <= this->level(); }

    // Starts writing to the files of `basePath` (a real file-system path; its directory is
    // created when missing). False, with errno set, for a count below 1, a size of zero or a
    // file that cannot be opened; the log then stays as it was.
    bool enableDiskLogging(const std::string& basePath, int fileCount, size_t maxFileSize = kDefaultFileSize);

    // Writes one line when admitted; `function` (may be null) names where it comes from.
    void write(int level, const char* function, const char* format, ...);
    void vwrite(int level, const char* function, const char* format, va_list args);

  private:
    bool rotateLocked();
    std::string generation(int index) const;

    const std::string identifier_;
    mutable std::mutex mutex_;
    int level_;
    std::string base_;
    int count_ = 0;
    size_t maxSize_ = kDefaultFileSize;
    int fd_ = -1;
    size_t size_ = 0;
};

// The convention of the programs that keep a disk log: with no log (null), the line goes to
// the system log; with one, it is written when the log admits its level.
void writeTo(RotatingLog* log, int level, const char* function, const char* format, ...);
void vwriteTo(RotatingLog* log, int level, const char* function, const char* format, va_list args);

}  // namespace platform::log
