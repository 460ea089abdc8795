// AT lines per second: a line of passed-on commands through the stack's parser, the vendor
// task's copy, the factory, execute and the response text, beside the parser alone on the same
// line (its callback doing nothing), so the ratio is what the AT layer adds per line. And a
// phonebook of 1000 contacts read by a unit in 51-entry AT+CPBR commands (the cursor carrying
// over between them) beside one walk of the same list, contact by contact.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "Server/handsfree/ATCommand.h"
#include "Server/managers/Device.h"
#include "Server/handsfree/tests/PhonebookOn.h"
#include "platform/log/Log.h"
#include "stack/profiles/at_parser.h"

namespace {

// Commands whose answers need no telephony round trip: the layer itself, not the call service.
const char kLine[] = "AT+CGMI;+CREG?;+CPIN?;+VTS=?;+CGATT?\r";

Device& device() {
    static Device d(BD_ADDR{{1, 2, 3, 4, 5, 6}});
    return d;
}

size_t answered = 0;

void throughLayer(OI_AT_COMMAND* c) {
    const ATParsedCommand copy = ATParsedCommand::fromParser(*c);
    ATSession session;
    ATCommandHolder h = ATCommandFactory::create(&device(), copy);
    runATCommand(h, &device(), session);
    answered += getATResponse(h, &device()).size();
}

void parserOnly(OI_AT_COMMAND* c) {
    answered += c->nameLength;
}

void run(benchmark::State& state, OI_AT_COMMAND_CB callback) {
    static char buffer[101];
    OI_AT_PARSER parser;
    OI_AT_Init(&parser, callback, buffer, 100);
    for (auto _ : state) {
        OI_AT_ParseCommand(&parser, reinterpret_cast<const OI_BYTE*>(kLine), sizeof kLine - 1);
        benchmark::DoNotOptimize(answered);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ATLayer(benchmark::State& state) {
    run(state, throughLayer);
}
BENCHMARK(BM_ATLayer);

void BM_ParserAlone(benchmark::State& state) {
    run(state, parserOnly);
}
BENCHMARK(BM_ParserAlone);

constexpr uint32_t kContacts = 1000;

class Contacts : public PhonebookList {
  public:
    uint32_t count() override { return kContacts; }
    std::unique_ptr<ContactRecord> createEntry(uint32_t index, uint32_t, uint32_t) override {
        auto r = std::make_unique<ContactRecord>();
        r->name = "Contact " + std::to_string(index);
        r->numbers.push_back({"+1 (555) 01" + std::to_string(10000 + index), 1, ""});
        return r;
    }
};

class Provider : public PhonebookProvider {
  public:
    std::unique_ptr<PhonebookList> openContacts(int32_t, bool, uint32_t, uint32_t, uint32_t, uint32_t) override {
        return std::make_unique<Contacts>();
    }
    std::unique_ptr<PhonebookList> openRecentCalls(uint32_t, uint32_t, uint16_t) override { return nullptr; }
    std::unique_ptr<PhonebookList> openOwnNumbers() override { return nullptr; }
    std::unique_ptr<ContactRecord> speedDialEntry(uint32_t) override { return nullptr; }
};

std::string answer(ATSession& session, int32_t form, const char* name, const std::string& params) {
    ATCommandHolder h = ATCommandFactory::create(&device(), ATParsedCommand{form, name, params});
    runATCommand(h, &device(), session);
    return getATResponse(h, &device());
}

void BM_PhonebookSweep(benchmark::State& state) {
    static PhonebookOn settings;
    DebugSettings::install(&settings);
    Provider provider;
    setPhonebookProvider(&provider);
    device().setPhonebookSyncEnabled(true);
    ATSession session;
    for (auto _ : state) {
        answer(session, CMD, "+CPBS", "\"RC\"");
        answer(session, CMD, "+CPBS", "\"ME\"");
        for (uint32_t first = 1; first <= kContacts; first += 51)
            answered += answer(session, CMD, "+CPBR", std::to_string(first) + "," + std::to_string(first + 50)).size();
        benchmark::DoNotOptimize(answered);
    }
    state.SetItemsProcessed(state.iterations() * kContacts);
    setPhonebookProvider(nullptr);
    DebugSettings::install(nullptr);
}
BENCHMARK(BM_PhonebookSweep);

void BM_PhonebookWalk(benchmark::State& state) {
    for (auto _ : state) {
        Contacts list;
        for (uint32_t i = 0; i < kContacts; ++i) {
            answered += list.getEntry(i, ATSession::kContactProperties, 1)->name.size();
            list.releaseEntry(i);
        }
        benchmark::DoNotOptimize(answered);
    }
    state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_PhonebookWalk);

}  // namespace

BENCHMARK_MAIN();
