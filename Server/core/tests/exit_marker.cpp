// A library that a test preloads into a program: when the program's end destroys the static
// objects (this one among them), it writes "destroyed" to the file EXIT_MARKER_FILE names.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

struct Marker {
    ~Marker() {
        const char* path = std::getenv("EXIT_MARKER_FILE");
        if (!path) return;
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        (void)!::write(fd, "destroyed\n", 10);
        ::close(fd);
    }
} marker;

}  // namespace
