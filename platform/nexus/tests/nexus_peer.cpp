// The application end of an instance, as a second process: waits for a line on standard
// input (the test binds the instance to this process first), then either echoes every slot
// it receives ("echo <uuid> <count>") or reports why it was refused ("open <uuid>").
#include <errno.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/nexus/Nexus.h"

using platform::nexus::Channel;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    std::cout << "ready" << std::endl;
    // The go-ahead line: "go", or the instance UUID when the argument is "-" (an instance made
    // for this process's pid, which the test knows only once it runs).
    std::string line;
    std::getline(std::cin, line);
    const auto uuid = platform::nexus::uuidFromString(std::string(argv[2]) == "-" ? line : argv[2]);
    if (!uuid) return 2;
    int error = 0;
    auto channel = platform::nexus::openClientChannel(*uuid, &error);
    if (mode == "open") {
        std::cout << (channel ? 0 : error) << std::endl;
        return 0;
    }
    if (!channel) {
        std::cout << "refused " << error << std::endl;
        return 1;
    }
    const long count = argc > 3 ? std::stol(argv[3]) : 1;
    long echoed = 0;
    while (echoed < count) {
        channel->clearWake();
        bool progressed = false;
        std::uint32_t length;
        bool bad;
        int slot;
        // Echo as long as there is both something received and room to send it.
        while (channel->txAvailable() > 0 && (slot = channel->nextRxSlot(&length, &bad)) >= 0) {
            if (bad) {
                std::cout << "bad slot" << std::endl;
                return 1;
            }
            const int out = channel->nextTxSlot();
            std::memcpy(channel->txBuffer(out), channel->rxBuffer(slot), length);
            channel->setTxLength(out, length);
            channel->advanceTx(out);
            channel->advanceRx(slot);
            ++echoed;
            progressed = true;
        }
        if (progressed) {
            channel->sync(Channel::Ring::Tx);
            channel->sync(Channel::Ring::Rx);
            continue;
        }
        pollfd p{channel->descriptor(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            std::cout << "timeout after " << echoed << std::endl;
            return 1;
        }
    }
    std::cout << "echoed " << echoed << std::endl;
    return 0;
}
