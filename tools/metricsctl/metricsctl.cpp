// Reads a component's metric records and asks components for metrics, as the metrics
// service would. See the usage text below.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Server/platform/clients/MetricRecords.h"
#include "platform/cli/CommandLine.h"
#include "platform/metrics/Metrics.h"
#include "platform/notify/Notify.h"

namespace {

const char kUsage[] =
    "usage: metricsctl [--component N] list [RECORD]\n"
    "       metricsctl [--component N] last RECORD\n"
    "       metricsctl [--component N] raw INDEX\n"
    "       metricsctl query RECORD\n"
    "Reads the records of component N (11, tethrad's, unless given) from\n"
    "$ZELKO_ROOT/var/db/metrics/N.records.\n"
    "  list   one line per record: index, identifier, record name, length in bytes\n"
    "         (only the records of RECORD when given)\n"
    "  last   the bytes of the newest record of RECORD, for\n"
    "         protoc --decode=zelko.metrics.NAME -I Server/platform/clients metrics.proto\n"
    "  raw    the bytes of the record at INDEX (0 the oldest, as list numbers them)\n"
    "  query  asks the component for RECORD now (posts com.zelko.metrics.query.<identifier>)\n"
    "RECORD is a record name (BluetoothPowerState) or an identifier (0x000B0001).\n"
    "Exit status: 0 done, 1 no such record or the file cannot be read, 2 bad usage.\n";

const platform::cli::Program kProgram("metricsctl", kUsage);

int usage(const std::string& why) {
    return kProgram.usageError(why);
}

bool parseNumber(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// 0 when the text names no record.
uint32_t recordIdentifier(const std::string& text) {
    if (uint32_t id = metricRecordIdentifier(text)) return id;
    long long n = 0;
    if (parseNumber(text, n) && n > 0 && n <= 0xFFFFFFFFll) return static_cast<uint32_t>(n);
    return 0;
}

bool load(uint32_t component, std::vector<platform::metrics::StoredRecord>& records) {
    std::string error;
    if (!platform::metrics::readRecords(component, records, &error)) {
        std::fprintf(stderr, "metricsctl: %s\n", error.c_str());
        // A torn tail still leaves the records before it.
        return !records.empty();
    }
    return true;
}

int writeBytes(const std::string& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::Arguments parsed;
    if (auto end = kProgram.parse(argc, argv, 1, {{"--component", true}}, parsed)) return *end;
    std::vector<std::string> args = parsed.operands;
    uint32_t component = 11;
    if (parsed.has("--component")) {
        long long n = 0;
        if (!parseNumber(parsed.value("--component"), n) || n < 0 || n > 0xFFFF) return usage("bad component number");
        component = static_cast<uint32_t>(n);
    }
    if (args.empty()) return usage("no command given");
    const std::string& verb = args[0];

    if (verb == "query") {
        if (args.size() != 2) return usage("query takes one RECORD");
        uint32_t id = recordIdentifier(args[1]);
        if (!id) return kProgram.failure("no such record: " + args[1]);
        uint32_t status = platform::notify::post(platform::metrics::queryNotificationName(id));
        if (status != platform::notify::kStatusOK) {
            std::fprintf(stderr, "metricsctl: cannot post the query (status %u)\n", status);
            return 1;
        }
        return 0;
    }
    if (verb == "list") {
        if (args.size() > 2) return usage("list takes at most one RECORD");
        uint32_t only = 0;
        if (args.size() == 2 && !(only = recordIdentifier(args[1])))
            return kProgram.failure("no such record: " + args[1]);
        std::vector<platform::metrics::StoredRecord> records;
        if (!load(component, records)) return 1;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            if (only && r.identifier != only) continue;
            const char* name = metricRecordName(r.identifier);
            std::printf("%zu 0x%08X %s %zu\n", i, r.identifier, *name ? name : "-", r.bytes.size());
        }
        return 0;
    }
    if (verb == "last") {
        if (args.size() != 2) return usage("last takes one RECORD");
        uint32_t id = recordIdentifier(args[1]);
        if (!id) return kProgram.failure("no such record: " + args[1]);
        std::vector<platform::metrics::StoredRecord> records;
        if (!load(component, records)) return 1;
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->identifier == id) return writeBytes(it->bytes);
        std::fprintf(stderr, "metricsctl: no %s record\n", args[1].c_str());
        return 1;
    }
    if (verb == "raw") {
        long long index = 0;
        if (args.size() != 2 || !parseNumber(args[1], index) || index < 0)
            return usage("raw takes one INDEX, 0 or more");
        std::vector<platform::metrics::StoredRecord> records;
        if (!load(component, records)) return 1;
        long long n = static_cast<long long>(records.size());
        if (index >= n) {
            std::fprintf(stderr, "metricsctl: no record %s (%lld records)\n", args[1].c_str(), n);
            return 1;
        }
        return writeBytes(records[static_cast<size_t>(index)].bytes);
    }
    return usage("unknown command: " + verb);
}
