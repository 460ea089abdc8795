// AT lines per second: a line of passed-on commands through the stack's parser, the vendor
// task's copy, the factory, execute and the response text, beside the parser alone on the same
// line (its callback doing nothing), so the ratio is what the AT layer adds per line.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "Server/handsfree/ATCommand.h"
#include "Server/managers/Device.h"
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

}  // namespace

BENCHMARK_MAIN();
