// What a hands-free unit may send that reaches the AT layer: the bytes as an AT line through the
// stack's parser, every command of it copied as the vendor callback copies it, then built, run
// and answered. The first byte also gives one command with any form value straight to the
// factory, since the parser only produces the forms it knows. Bit 4 of that byte makes the
// device one that identified itself as an accessory, so that the accessory commands parse and
// apply their event lists rather than stop at the compliance check. Every answer must end in
// exactly one final result and carry no other line break than its framing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Server/handsfree/ATCommand.h"
#include "Server/managers/Device.h"
#include "stack/profiles/at_parser.h"

namespace {

Device& device() {
    static Device d(BD_ADDR{{1, 2, 3, 4, 5, 6}});
    return d;
}

void check(const ATParsedCommand& command) {
    ATSession session;
    ATCommandHolder holder = ATCommandFactory::create(&device(), command);
    runATCommand(holder, &device(), session);
    const std::string r = getATResponse(holder, &device());
    const std::string ok = "\r\nOK\r\n", error = "\r\nERROR\r\n";
    const bool endsOk = r.size() >= ok.size() && r.compare(r.size() - ok.size(), ok.size(), ok) == 0;
    const bool endsError = r == error;
    if (!endsOk && !endsError) std::abort();
    // An information response: "\r\n" text "\r\n" then OK, and no break inside the text.
    if (endsOk && r != ok) {
        const std::string body = r.substr(2, r.size() - 2 - ok.size() - 2);
        if (r.compare(0, 2, "\r\n") != 0 || body.find_first_of("\r\n") != std::string::npos) std::abort();
    }
}

void onCommand(OI_AT_COMMAND* c) {
    check(ATParsedCommand::fromParser(*c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    device().setCustomCommandCompliant((data[0] & 0x10) != 0);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = text.find('=');
    check(ATParsedCommand{static_cast<int8_t>(data[0]), text.substr(0, split),
                          split == std::string::npos ? std::string() : text.substr(split + 1)});
    static char buffer[101];
    OI_AT_PARSER parser;
    OI_AT_Init(&parser, onCommand, buffer, 100);
    OI_AT_ParseCommand(&parser, data + 1, static_cast<OI_UINT16>(size - 1 > 0xFFFF ? 0xFFFF : size - 1));
    return 0;
}
