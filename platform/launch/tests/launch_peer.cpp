// A second process for the service-manager tests.
//   idle MS   opens and ends a transaction, opts in to idle exit after MS, waits
//   busy MS   opts in to idle exit after MS while a transaction is open; ends it after 100 ms
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/launch/Launch.h"

using namespace platform::launch;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    auto ms = std::chrono::milliseconds(std::atoi(argv[2]));
    if (mode == "idle") {
        Transaction::begin("start-up")->end();
        exitWhenIdle(ms);
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (mode == "busy") {
        auto t = Transaction::begin("work");
        exitWhenIdle(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("ended\n");
        std::fflush(stdout);
        t->end();
        for (;;) ::pause();
    }
    return 2;
}
