// What a hands-free unit may send that reaches the AT layer: the bytes as an AT line through the
// stack's parser, every command of it copied as the vendor callback copies it, then built, run
// and answered. The first byte also gives one command with any form value straight to the
// factory, since the parser only produces the forms it knows. Bit 4 of that byte makes the
// device one that identified itself as an accessory, so that the accessory commands parse and
// apply their event lists rather than stop at the compliance check. Every answer must end in
// exactly one final result and carry no other line break than its framing. The phonebook
// commands read a provider whose contacts carry quotes, line breaks and control characters in
// their names and numbers, on one AT session for every input (so the cursor and the open memory
// carry over), with the Phonebook service on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Server/handsfree/ATCommand.h"
#include "Server/managers/Device.h"
#include "Server/handsfree/tests/PhonebookOn.h"
#include "stack/profiles/at_parser.h"

namespace {

Device& device() {
    static Device d(BD_ADDR{{1, 2, 3, 4, 5, 6}});
    return d;
}

class Contacts : public PhonebookList {
  public:
    uint32_t count() override { return 40; }
    std::unique_ptr<ContactRecord> createEntry(uint32_t index, uint32_t, uint32_t) override {
        static const char* const kNames[] = {"Ann", "B\"ob\r\nOK\r\n", "", "\x01\x7F\xC2\x85x", "Z\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"};
        static const char* const kNumbers[] = {"+1 (555) 010-4477,123", "5\"\r\nERROR", "FLOWERS", "", "#31#"};
        auto r = std::make_unique<ContactRecord>();
        r->name = kNames[index % 5];
        for (uint32_t n = 0; n <= index % 3; ++n)
            r->numbers.push_back({kNumbers[(index + n) % 5], n + index % 5, index % 2 ? "L\"\n" : ""});
        return r;
    }
};

class Provider : public PhonebookProvider {
  public:
    std::unique_ptr<PhonebookList> openContacts(int32_t, bool, uint32_t, uint32_t, uint32_t, uint32_t) override {
        return std::make_unique<Contacts>();
    }
    std::unique_ptr<PhonebookList> openRecentCalls(uint32_t, uint32_t, uint16_t) override {
        return std::make_unique<Contacts>();
    }
    std::unique_ptr<PhonebookList> openOwnNumbers() override { return std::make_unique<Contacts>(); }
    std::unique_ptr<ContactRecord> speedDialEntry(uint32_t) override { return nullptr; }
};

ATSession& session() {
    static ATSession* s = [] {
        static PhonebookOn settings;
        DebugSettings::install(&settings);
        static Provider provider;
        setPhonebookProvider(&provider);
        device().setPhonebookSyncEnabled(true);
        device().setSyncRecents(true);
        return new ATSession();
    }();
    return *s;
}

void check(const ATParsedCommand& command) {
    ATSession& session = ::session();
    ATCommandHolder holder = ATCommandFactory::create(&device(), command);
    runATCommand(holder, &device(), session);
    const std::string r = getATResponse(holder, &device());
    const std::string ok = "\r\nOK\r\n", error = "\r\nERROR\r\n";
    const bool endsOk = r.size() >= ok.size() && r.compare(r.size() - ok.size(), ok.size(), ok) == 0;
    const bool endsError = r == error;
    const bool cmeError = r.rfind("\r\n+CME ERROR: ", 0) == 0 && r.size() > 2 && r.compare(r.size() - 2, 2, "\r\n") == 0 &&
                          r.find_first_of("\r\n", 2) == r.size() - 2;
    if (!endsOk && !endsError && !cmeError) std::abort();
    // Information lines: each "\r\n" text "\r\n" with no break inside the text, then OK. In
    // quoted text no quote may stand but the ones that frame it.
    if (endsOk && r != ok) {
        const std::string lines = r.substr(0, r.size() - ok.size());
        for (size_t at = 0; at < lines.size();) {
            if (lines.compare(at, 2, "\r\n") != 0) std::abort();
            const size_t end = lines.find("\r\n", at + 2);
            if (end == std::string::npos) std::abort();
            const std::string text = lines.substr(at + 2, end - at - 2);
            if (text.empty() || text.find_first_of("\r\n") != std::string::npos) std::abort();
            if (text.rfind("+CPBR: ", 0) == 0 && text.find('(') == std::string::npos) {
                // index,"number",type,"text" or index,"number",type,HEX: four quotes or two.
                const size_t quotes = static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
                if (quotes != 4 && quotes != 2) std::abort();
            }
            at = end + 2;
        }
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
