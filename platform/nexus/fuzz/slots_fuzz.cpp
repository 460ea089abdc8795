// The receive ring as the other process may leave it: the input is laid over the ring's
// counters and slots of a real instance, then the daemon's end reads every slot it accepts.
// Lengths and counts come from the other process, so none may lead outside the mapping.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/nexus/Nexus.h"

using namespace platform::nexus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Controller* controller = Controller::create().release();
    static Uuid provider = [] {
        Uuid p{};
        NexusAttributes a;
        a.txSlots = 4;
        a.rxSlots = 4;
        controller->registerProvider("fuzz", 0, a, &p);
        return p;
    }();
    Uuid instance;
    if (controller->allocProviderInstance(provider, &instance) != 0) abort();
    InstanceFds fds;
    if (!controller->descriptorsForPort1(instance, &fds)) abort();
    auto daemon = Channel::open(fds, 1);
    if (!daemon) abort();
    const size_t total = sharedSize(4, 4, 2048);
    auto* mem =
        static_cast<uint8_t*>(::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fds.memfd, 0));
    auto* header = reinterpret_cast<SharedHeader*>(mem);
    // First 8 bytes: the ring's counters; the rest: the receive ring's slots.
    if (size >= 8) {
        uint32_t produced, consumed;
        std::memcpy(&produced, data, 4);
        std::memcpy(&consumed, data + 4, 4);
        header->rings[1].produced.store(produced);
        header->rings[1].consumed.store(consumed);
        const size_t rxOffset = total - 4 * ((4 + 2048 + 7) & ~size_t(7));
        std::memcpy(mem + rxOffset, data + 8, std::min(size - 8, total - rxOffset));
    }
    uint8_t sink[2048];
    uint32_t length;
    bool bad;
    int slot;
    int reads = 0;
    while ((slot = daemon->nextRxSlot(&length, &bad)) >= 0) {
        if (length > daemon->slotSize(Channel::Ring::Rx) || (bad && length != 0)) abort();
        std::memcpy(sink, daemon->rxBuffer(slot), length);
        daemon->advanceRx(slot);
        if (++reads > 4) abort();  // never more than the ring holds
    }
    daemon->sync(Channel::Ring::Rx);
    ::munmap(mem, total);
    for (int fd : {fds.memfd, fds.wakePort0, fds.wakePort1}) ::close(fd);
    controller->freeProviderInstance(instance);
    return 0;
}
