// A second process for the notification tests.
//   post NAME COUNT          posts NAME COUNT times
//   setstate NAME VALUE      sets NAME's state
//   hold NAME                takes NAME's file lock, says "ready" and waits to be killed
//   distpost NAME KEY VALUE  posts a distributed notification {KEY: VALUE}
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"

using namespace platform::notify;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1], name = argv[2];
    if (mode == "post" && argc == 4) {
        for (int i = 0; i < std::atoi(argv[3]); ++i)
            if (post(name) != kStatusOK) return 1;
        return 0;
    }
    if (mode == "setstate" && argc == 4) {
        Token t;
        if (registerCheck(name, t) != kStatusOK) return 1;
        return setState(t, std::strtoull(argv[3], nullptr, 10)) == kStatusOK ? 0 : 1;
    }
    if (mode == "hold") {
        if (post(name) != kStatusOK) return 1;  // makes the file
        std::string path = directory() + "/" + name;
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 16;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &fl) != 0) return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (mode == "distpost" && argc == 5) {
        platform::Value info = platform::Value::dictionary({{argv[3], platform::Value(argv[4])}});
        return DistributedCenter::defaultCenter().post(name, info) ? 0 : 1;
    }
    return 2;
}
