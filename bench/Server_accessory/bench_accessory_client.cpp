// A client process of the accessory events benchmark: attaches a session over the daemon's RPC
// service, adds accessory callbacks, and prints one line each time `batch` events arrived.
//   bench_accessory_client SERVICE BATCH   -> "ready", then "got" per batch
// g++ 12 at -O2 warns falsely about the variant temporaries of the argument lists.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Server/core/RpcInterface.h"
#include "platform/machrpc/Rpc.h"

using namespace platform::machrpc;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const uint32_t batch = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const Subsystem& table = rpc::clientSubsystem();
    auto client = Client::create(argv[1]);
    auto callbacks = Port::createReceiveRight();
    std::atomic<uint32_t> received{0};
    callbacks->setMessageHandler([&](Message) {
        if (++received % batch == 0) {
            std::printf("got\n");
            std::fflush(stdout);
        }
    });
    FieldValues out;
    if (client->call(table, rpc::kBTSessionAttach, {callbacks, std::string("bench"), 0u, 0u}, out) != 0) return 1;
    const uint32_t session = std::get<uint32_t>(out[2]);
    if (client->call(table, 0xFA364, {session}, out) != 0) return 1;
    const uint32_t handle = std::get<uint32_t>(out[0]);
    if (client->call(table, 0xFA365, {handle, std::vector<uint32_t>{1}, 0u}, out) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    // Until the benchmark closes standard input.
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
