// One metric record as tethrad submits it: built from a device's facts, stamped, stored in a
// container and appended to the component's records file under its lock (StoreThroughMetrics),
// beside the floor of the same record's bare serialisation (Serialise) and of a plain append
// of the same framed bytes to an open file (PlainAppend). run.sh prints the ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Server/platform/clients/MetricRecords.h"
#include "platform/metrics/Metrics.h"

namespace {

ClassicDeviceFacts device() {
    ClassicDeviceFacts d;
    d.address = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    d.name = "My Car";
    d.makerDevice = true;
    d.hasDeviceId = true;
    d.vendorIdSource = 1, d.vendorId = 76, d.productId = 8194, d.version = 256;
    d.hasClassOfDevice = true;
    d.classOfDevice = 0x200404;
    return d;
}

void StoreThroughMetrics(benchmark::State& state) {
    ClassicDeviceFacts d = device();
    for (auto _ : state) {
        auto container = platform::metrics::MetricFactory::getSharedMetricFactory()->newMetricContainerWithIdentifier(
            MetricIdentifier<zelko::metrics::BluetoothPairing>::value);
        zelko::metrics::BluetoothPairing r;
        buildPairing(r, d, 0);
        storeMetricRecord(container.get(), &r);
        benchmark::DoNotOptimize(platform::metrics::appendRecord(11, container->identifier(), container->bytes()));
    }
}
BENCHMARK(StoreThroughMetrics);

void Serialise(benchmark::State& state) {
    ClassicDeviceFacts d = device();
    std::string bytes;
    for (auto _ : state) {
        zelko::metrics::BluetoothPairing r;
        buildPairing(r, d, 0);
        r.set_timestamp(platform::metrics::getTallyoTimestamp());
        r.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(Serialise);

void PlainAppend(benchmark::State& state) {
    zelko::metrics::BluetoothPairing r;
    buildPairing(r, device(), 0);
    r.set_timestamp(1);
    std::string framed(8, '\0');
    framed += r.SerializeAsString();
    std::string path = std::string(std::getenv("ZELKO_ROOT")) + "/plain.records";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, framed.data(), framed.size()));
    ::close(fd);
}
BENCHMARK(PlainAppend);

}  // namespace

int main(int argc, char** argv) {
    // Records go below a root of their own, removed afterwards.
    std::string root = std::filesystem::temp_directory_path() / ("bench-metrics-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("ZELKO_ROOT", root.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
