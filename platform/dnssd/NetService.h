#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dnssd/DnsMessage.h"
#include "platform/objects/Value.h"
#include "platform/runloop/RunLoop.h"
#include "platform/streams/Streams.h"

// DNS-SD service publishing over our own multicast DNS responder (RFC 6762, RFC 6763).
//
// The responder answers on the interfaces its configuration names, and multicasts only there.
// With none named (the default) it binds the unicast address (127.0.0.1) on the mDNS port and
// answers every query unicast to its sender, so a resolver on the same machine can query it
// without any multicast traffic leaving the machine. Peer-to-peer interfaces are never served.
namespace platform::dnssd {

// key=value strings, each cut to 255 bytes (RFC 6763 section 6). Keys are kept in the order
// given.
using TXTEntries = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
std::vector<std::uint8_t> dataFromTXTRecordDictionary(const TXTEntries& entries);
// The entries of TXT data; a string without '=' is a key with an empty value. Nullopt when a
// length runs past the end.
std::optional<TXTEntries> dictionaryFromTXTRecordData(const std::vector<std::uint8_t>& data);
// Cuts UTF-8 text to at most `max` bytes without splitting a character (names, TXT values).
std::string cutAtCharacter(const std::string& text, std::size_t max);

struct Configuration {
    // Interfaces (by name, "lo", "eth0") that join the mDNS group and carry multicast.
    std::vector<std::string> interfaces;
    // Where unicast queries are answered when no interface is named.
    std::string unicastAddress = "127.0.0.1";
    std::uint16_t port = 5353;
    std::string hostName;            // one label; empty: the machine's host name
    std::string defaultServiceName;  // for services created without a name; empty: the host name
    // Probe spacing (RFC 6762 section 8.1 asks for 250 ms); tests on a quiet network may not
    // shorten it below what the peers they talk to expect.
    std::chrono::milliseconds probeInterval{250};

    // From the preference domain "com.zelko.dnssd" (any user): "Interfaces" (array of
    // strings), "UnicastAddress", "Port", "HostName", "ServiceName".
    static Configuration load();
};

// Error codes a publication fails with (under "code" of the error dictionary).
enum ErrorCode : std::int64_t {
    kErrorCollision = -72001,  // the name is taken and renaming was not allowed
    kErrorBadArgument = -72004,
    kErrorSocket = -72000,  // the responder's or listener's socket could not be made
};

class NetService;
class Responder;

class NetServiceDelegate {
  public:
    virtual ~NetServiceDelegate() = default;
    virtual void netServiceDidPublish(NetService&) {}
    // `error`: a dictionary with "code" (an ErrorCode) and "description".
    virtual void netServiceDidNotPublish(NetService&, const platform::Value& /*error*/) {}
    virtual void netServiceDidAcceptConnection(NetService&, streams::StreamPair /*pair*/) {}
};

// One service instance. Calls may come from any thread; the delegate is called on the
// responder's loop thread.
class NetService : public std::enable_shared_from_this<NetService> {
  public:
    // Publication options.
    static constexpr unsigned kNoAutoRename = 1;
    static constexpr unsigned kListenForConnections = 2;

    // `type` like "_remote._tcp."; `domain` must be "local." (or empty); an empty `name` takes
    // the responder's default service name. `port` is announced unless the service listens.
    static std::shared_ptr<NetService> create(const std::string& domain, const std::string& type,
                                              const std::string& name, std::uint16_t port = 0,
                                              std::shared_ptr<Responder> responder = nullptr);
    ~NetService();
    NetService(const NetService&) = delete;
    NetService& operator=(const NetService&) = delete;

    void setDelegate(std::weak_ptr<NetServiceDelegate> delegate);
    // Replaces the TXT record; a published service announces the new one.
    void setTXTRecordData(std::vector<std::uint8_t> data);
    std::vector<std::uint8_t> txtRecordData() const;
    // Peer-to-peer interfaces are not served; asking for them is logged and changes nothing.
    void setIncludesPeerToPeer(bool include);
    bool includesPeerToPeer() const;

    void publish(unsigned options = 0);
    // Withdraws the service (goodbye packets where multicast is on) and stops listening.
    void stop();

    // The instance name, after any renaming.
    std::string name() const;
    std::string type() const { return type_; }
    std::string domain() const { return "local."; }
    // The announced port (the listener's when listening); 0 before publication.
    std::uint16_t port() const;
    std::string description() const;

  private:
    friend class Responder;
    struct Private {};

  public:
    NetService(Private, std::shared_ptr<Responder> responder, std::string type, std::string name,
               std::uint16_t port);

  private:
    const std::shared_ptr<Responder> responder_;
    const std::string type_;  // "_remote._tcp.local."
    mutable std::mutex mutex_;
    std::string name_;
    std::uint16_t port_;
    std::vector<std::uint8_t> txt_;
    bool peerToPeer_ = false;
    std::weak_ptr<NetServiceDelegate> delegate_;
};

// The process's responder: one UDP socket on the mDNS port, the services it publishes, their
// probing, announcing, answering and defending. Everything runs on its loop.
class Responder : public std::enable_shared_from_this<Responder> {
  public:
    // The shared responder, from Configuration::load(), on the main run loop.
    static std::shared_ptr<Responder> shared();
    static std::shared_ptr<Responder> create(Configuration config, std::shared_ptr<runloop::RunLoop> loop);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    const Configuration& configuration() const { return config_; }
    std::string hostName() const;  // "host.local."
    std::string defaultServiceName() const;
    // The bound UDP port (the configured one, or the one chosen for port 0); 0 until bound.
    std::uint16_t boundPort() const;

    // Handles one packet as if it arrived from `from` (a sockaddr_in); for the fuzz target.
    void handlePacket(const std::uint8_t* data, std::size_t size, const void* from);

  private:
    struct Private {};

  public:
    Responder(Private, Configuration config, std::shared_ptr<runloop::RunLoop> loop);

  private:
    friend class NetService;
    struct Entry;

    void onLoop(std::function<void()> work);
    bool ensureSocket(std::string& error);
    void publish(const std::shared_ptr<NetService>& service, unsigned options);
    void stop(const std::shared_ptr<NetService>& service);
    void txtChanged(const std::shared_ptr<NetService>& service);
    void probe(const std::shared_ptr<Entry>& entry);
    void conflict(const std::shared_ptr<Entry>& entry);
    void published(const std::shared_ptr<Entry>& entry);
    void announce(const std::shared_ptr<Entry>& entry, std::uint32_t ttl);
    void failed(const std::shared_ptr<Entry>& entry, std::int64_t code, const std::string& why);
    void readable();
    void answer(const Message& query, const void* from);
    void checkConflicts(const Message& message);
    std::vector<Record> addressRecords(std::uint32_t ttl) const;
    std::vector<Record> serviceRecords(const Entry& entry, std::uint32_t ttl) const;
    void sendMulticast(const std::vector<std::uint8_t>& packet);
    void sendTo(const std::vector<std::uint8_t>& packet, const void* to);
    bool allowUnicastReply(std::uint32_t address);
    std::shared_ptr<Entry> entryFor(const std::shared_ptr<NetService>& service) const;
    bool nameTaken(const std::string& instance, const Entry* except) const;

    const Configuration config_;
    const std::shared_ptr<runloop::RunLoop> loop_;
    std::string host_;
    std::string defaultName_;
    // Loop thread only.
    int fd_ = -1;
    std::uint16_t boundPort_ = 0;
    std::shared_ptr<runloop::RunLoop::FdSource> source_;
    std::vector<unsigned> interfaceIndexes_;
    std::vector<std::vector<std::uint8_t>> addresses_;  // IPv4, 4 bytes each
    std::vector<std::shared_ptr<Entry>> entries_;
    std::map<std::string, runloop::Clock::time_point> lastMulticast_;  // record key -> time
    std::map<std::uint32_t, std::pair<runloop::Clock::time_point, int>> unicastBudget_;
    std::vector<std::vector<std::uint8_t>> recentlySent_;
    mutable std::mutex portMutex_;
};

}  // namespace platform::dnssd
