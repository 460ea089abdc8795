// Feeds whole UDP payloads to the parser and to a responder that holds one published
// service, so that the answering and conflict paths see every parsed shape too.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "platform/dnssd/DnsMessage.h"
#include "platform/dnssd/NetService.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto m = platform::dnssd::parseMessage(data, size)) {
        // What parses must write and parse again.
        platform::dnssd::MessageWriter w(m->id, m->flags);
        for (const auto& q : m->questions) w.addQuestion(q);
        for (const auto& r : m->answers) w.addAnswer(r);
        for (const auto& r : m->authorities) w.addAuthority(r);
        for (const auto& r : m->additionals) w.addAdditional(r);
        auto again = w.finish();
        if (!platform::dnssd::parseMessage(again.data(), again.size())) __builtin_trap();
    }
    static auto responder = [] {
        platform::dnssd::Configuration c;
        c.port = 0;  // unicast on loopback, any free port: no traffic leaves the host
        c.hostName = "fuzz";
        c.probeInterval = std::chrono::milliseconds(1);
        auto r = platform::dnssd::Responder::create(c, platform::runloop::RunLoop::current());
        static auto service = platform::dnssd::NetService::create("local.", "_zremote._tcp.", "dev", 7000, r);
        service->setTXTRecordData(platform::dnssd::dataFromTXTRecordDictionary({{"a", {'b'}}}));
        service->publish();
        // Probing takes a few loop turns; then the service answers and defends its name.
        platform::runloop::RunLoop::current()->runFor(std::chrono::milliseconds(100));
        return r;
    }();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    responder->handlePacket(data, size, &from);
    return 0;
}
