#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

// The wireless metrics service on Linux. A component's records go to one file below the
// root, "/var/db/metrics/<component>.records" (mode 0600): a sequence of {u32 identifier,
// u32 length, record bytes}, little-endian, appended under a file lock by any number of
// processes. The file is bounded: when a record would push it past the limit, the older half
// of its records is dropped first. The service asks a component for a metric by posting the
// named notification "com.zelko.metrics.query.<identifier>" (identifier in decimal).
namespace platform::metrics {

// The service's timestamp: milliseconds since the epoch.
uint64_t getTallyoTimestamp();

// One submission: the record of one identifier, serialised when stored.
class MetricContainer {
  public:
    explicit MetricContainer(uint32_t identifier) : identifier_(identifier) {}
    uint32_t identifier() const { return identifier_; }
    // Serialises `record` under `identifier`; false when it cannot be serialised.
    bool storeMetric(uint64_t timestamp, uint32_t identifier, const google::protobuf::MessageLite& record);
    bool hasRecord() const { return stored_; }
    uint32_t recordIdentifier() const { return recordIdentifier_; }
    uint64_t timestamp() const { return timestamp_; }
    const std::string& bytes() const { return bytes_; }

  private:
    uint32_t identifier_;
    bool stored_ = false;
    uint32_t recordIdentifier_ = 0;
    uint64_t timestamp_ = 0;
    std::string bytes_;
};

class MetricFactory {
  public:
    static MetricFactory* getSharedMetricFactory();
    std::unique_ptr<MetricContainer> newMetricContainerWithIdentifier(uint32_t identifier);
};

// A component's link to the service.
class ServerConnection {
  public:
    using QueriableMetricCallback = std::function<void(uint32_t identifier)>;

    explicit ServerConnection(uint32_t component);
    // Stops the query callbacks; one that runs is waited for.
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    uint32_t component() const { return component_; }
    // Runs `callback` (on the connection's own queue) whenever the service asks for
    // `identifier`. False when the query could not be registered.
    bool RegisterQueriableMetricCallbackForIdentifier(QueriableMetricCallback callback, uint32_t identifier);
    // Appends the container's record to the component's file; false (nothing written) when
    // it holds none or the write failed.
    bool SubmitMetric(std::unique_ptr<MetricContainer> container);

  private:
    struct State;
    uint32_t component_;
    std::shared_ptr<State> state_;
};

// ---- the records file ----

struct StoredRecord {
    uint32_t identifier = 0;
    std::string bytes;
};

// The notification that asks for `identifier`.
std::string queryNotificationName(uint32_t identifier);
// The real path of the component's records file.
std::string recordsPath(uint32_t component);
// The file's bound in bytes (1 MiB unless set; tests make it small).
void setRecordsLimit(size_t bytes);
size_t recordsLimit();

// Appends one record; false with the reason when it could not be written (a record larger
// than the bound is refused).
bool appendRecord(uint32_t component, uint32_t identifier, const std::string& bytes, std::string* error = nullptr);
// Splits a file's bytes into records. False when the bytes end inside a record (a torn or
// foreign file): the records before it are still returned.
bool parseRecords(const uint8_t* data, size_t size, std::vector<StoredRecord>& out);
// Reads the component's records; false with the reason when the file cannot be read (a
// missing file is no records and true).
bool readRecords(uint32_t component, std::vector<StoredRecord>& out, std::string* error = nullptr);

}  // namespace platform::metrics
