#include "platform/shell/Shell.h"

#include <unistd.h>

#include <cerrno>

#include <fcntl.h>

#include <fstream>

#include "platform/paths/paths.h"

namespace platform::shell {

namespace {

std::string pathOf(const char* name) {
    return platform::paths::resolve(std::string("/var/run/homescreen/") + name);
}

std::optional<std::string> read(const char* name) {
    std::ifstream in(pathOf(name));
    std::string id;
    if (!in || !std::getline(in, id) || id.empty()) return std::nullopt;
    return id;
}

bool write(const char* name, const std::optional<std::string>& value) {
    std::string path = pathOf(name);
    if (!value) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << *value << "\n";
        if (!out) return false;
    }
    return ::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

std::optional<std::string> frontmostApplicationBundleIdentifier() {
    return read("frontmost");
}
std::optional<std::string> systemApplicationBundleIdentifier() {
    return read("system-application");
}
bool setFrontmostApplicationBundleIdentifier(const std::optional<std::string>& id) {
    return write("frontmost", id);
}
bool setSystemApplicationBundleIdentifier(const std::optional<std::string>& id) {
    return write("system-application", id);
}

}  // namespace platform::shell

namespace platform::shell {

std::optional<uint64_t> undimRequestCount() {
    auto text = read("undim");
    if (!text) {
        // An offered operation without requests yet is an empty file.
        std::ifstream in(pathOf("undim"));
        if (!in) return std::nullopt;
        return 0;
    }
    try {
        return std::stoull(*text);
    } catch (...) {
        return 0;
    }
}

bool setUndimAvailable(bool available) {
    if (!available) return write("undim", std::nullopt);
    return write("undim", std::string("0"));
}

bool undimScreen() {
    auto count = undimRequestCount();
    if (!count) return false;
    return write("undim", std::to_string(*count + 1));
}

}  // namespace platform::shell

namespace platform::shell {

bool openURL(const std::string& url) {
    if (url.empty() || url.find_first_of("\r\n") != std::string::npos) return false;
    // Appended, never created: a shell that does not offer the operation gets nothing.
    int fd = ::open(pathOf("open-url").c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string line = url + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
}

bool setOpenURLAvailable(bool available) {
    if (!available) return write("open-url", std::nullopt);
    std::string path = pathOf("open-url");
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::vector<std::string>> openedURLs() {
    std::ifstream in(pathOf("open-url"));
    if (!in) return std::nullopt;
    std::vector<std::string> urls;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) urls.push_back(line);
    return urls;
}

}  // namespace platform::shell
