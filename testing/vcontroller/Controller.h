#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Hci.h"

namespace zelko::testing::vcontroller {

// What a controller reports about itself. Defaults describe a dual-mode 5.0 controller.
struct ControllerConfig {
    Address address;  // zero: the air assigns one
    uint8_t hciVersion = 0x09;
    uint16_t hciRevision = 0x0001;
    uint8_t lmpVersion = 0x09;
    uint16_t manufacturer = 0xFFFF;
    uint16_t lmpSubversion = 0x0001;
    std::array<uint8_t, 8> features{0xFF, 0xFE, 0x0F, 0xFE, 0xDB, 0xFF, 0x7B, 0x87};  // page 0
    std::array<uint8_t, 8> features2{0x00, 0x01, 0, 0, 0, 0, 0, 0};   // page 2: secure connections
    std::array<uint8_t, 8> leFeatures{0x3F, 0x01, 0, 0, 0, 0, 0, 0};  // encryption .. DLE, 2M PHY
    std::array<uint8_t, 8> leStates{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    uint16_t aclLength = 1021;
    uint16_t aclCount = 8;
    uint8_t scoLength = 64;
    uint16_t scoCount = 8;
    uint16_t leAclLength = 251;  // 0 with leAclCount 0: LE shares the ACL buffers
    uint8_t leAclCount = 8;
    uint8_t whiteListSize = 16;
    uint8_t resolvingListSize = 8;
    uint8_t commandCredits = 1;   // Num_HCI_Command_Packets
    double commandLatencyMs = 0;  // time between a command and its Command Complete/Status
    int8_t rssi = -50;
    int8_t advTxPower = 4;
    uint8_t storedKeyCapacity = 16;
    // Supported Commands as the controller lists them: a command whose bit is clear here is
    // left out of the list, as controllers that lack (or do not admit to) a command do.
    std::array<uint8_t, 64> commandMask = allCommands();
    // Whether a command left out of the list still runs (some controllers run commands they do
    // not list) or is answered with Unknown HCI Command.
    bool runsUnlisted = false;
    // The maker's family of vendor commands (0xFC00 and above): checked and answered, and
    // kept for tests to query. Off: vendor commands are unknown.
    bool familyB = false;
    // The chip vendor's family of vendor commands, likewise.
    bool familyA = false;
    // Whether the controller starts by itself, on a new LE link, what its host's defaults ask
    // for: the data length update to its suggested default, and the move to LE 2M when both
    // hosts asked for it. Off: it leaves them alone, as some controllers do.
    bool autoLength = true;
    bool autoPhy = true;

    static constexpr std::array<uint8_t, 64> allCommands() {
        std::array<uint8_t, 64> a{};
        for (auto& b : a) b = 0xFF;
        return a;
    }
};

// Faults that tests script on a controller.
struct EventFault {
    enum class Kind { Drop, Delay } kind = Kind::Drop;
    uint8_t code = 0;     // event code
    uint16_t detail = 0;  // LE subevent, or the opcode of a Command Complete/Status; 0 = any
    double delayMs = 0;
    int count = 1;  // events affected; negative = all
};

struct Link;
struct PendingConnection;
class Port;

class Controller {
  public:
    Controller(Air& air, size_t index, const ControllerConfig& config);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    size_t index() const { return index_; }
    Address address() const;

    // ---- transports (each replaces the controller's current host link) ----
    // A connected stream socket pair; returns the host end (the caller owns it).
    int openSocketPair();
    // Serves one host at a time on a listening Unix stream socket at `path`.
    bool listenUnix(const std::string& path, std::string* error = nullptr);
    // A pseudo-terminal; returns the path of its slave side. With `link`, a symbolic link of
    // that name points at it.
    std::string openPty(const std::string& link = "", std::string* error = nullptr);
    // The named pipes "<base>-in" (written by the host) and "<base>-out" (read by the host),
    // created when missing.
    bool openFifos(const std::string& base, std::string* error = nullptr);
    std::string transportDescription() const;

    // ---- settings ----
    void setAddress(const Address& a);
    void setFeatures(unsigned page, const std::array<uint8_t, 8>& bytes);  // page 0 or 2
    void setLeFeatures(const std::array<uint8_t, 8>& bytes);
    // An LE-only controller: BR/EDR Not Supported in its features (and LE Supported), so it
    // neither lists nor runs the classic-only commands and stays off the classic air.
    void setLeOnly(bool on);
    void setAutoLength(bool on);
    void setAutoPhy(bool on);
    void setBufferSizes(uint16_t aclLength, uint16_t aclCount, uint8_t scoLength, uint16_t scoCount,
                        uint16_t leAclLength, uint8_t leAclCount);
    void setVersion(uint8_t hciVersion, uint8_t lmpVersion, uint16_t manufacturer, uint16_t subversion);
    void setCommandCredits(uint8_t credits);
    void setCommandLatency(double ms);
    void setCommandMask(const std::array<uint8_t, 64>& mask, bool runsUnlisted);
    void setFamilyB(bool on);
    void setFamilyA(bool on);
    // The parameters of the last accepted vendor command with this opcode.
    std::optional<Bytes> vendorCommand(uint16_t opcode) const;
    // The parameters of the last command with this opcode the host sent, answered or not.
    std::optional<Bytes> sentCommand(uint16_t opcode) const;
    // A vendor event (0xFF): the 16-bit event id, then the payload.
    void vendorEvent(uint16_t id, const Bytes& payload);
    // A vendor event of the chip vendor's family: its parameters as they stand.
    void vendorEventA(const Bytes& params);
    // Lists or unlists one command the controller implements; false for an opcode it does not.
    bool setCommandListed(uint16_t opcode, bool listed);
    static bool implements(uint16_t opcode);
    ControllerConfig config() const;

    // ---- faults ----
    void addEventFault(const EventFault& f);
    // Answers the next `count` commands with `opcode` (negative: all) with `status`: a Command
    // Status, or a Command Complete with zeroed return parameters. Status 0 on an opcode the
    // controller does not know (a vendor command) makes it answer Command Complete with success.
    void failCommand(uint16_t opcode, uint8_t status, int count = 1);
    void clearFaults();
    // ACL data to and from this controller's host is lost on the air with this probability
    // (one air packet at a time, in a sequence fixed by `seed`); 0 turns the loss off.
    void setAclLoss(double probability, uint32_t seed = 1);
    // A stopped controller reads and records what the host sends but never answers.
    void setResponding(bool responding);
    bool responding() const;
    void hardwareError(uint8_t code);
    // The controller resets on its own: it forgets every setting and link and then (with
    // `announce`) sends an unsolicited Command Complete for HCI_Reset, as controllers do after a
    // spontaneous restart.
    void spontaneousReset(bool announce = true);
    // Writes raw bytes to the host as they are, for tests of the host's framing recovery.
    void injectToHost(const Bytes& bytes);

    // ---- observation ----
    std::vector<Packet> received() const;  // packets from the host, in order (the latest 65536)
    std::vector<Packet> sent() const;      // packets to the host, in order (the latest 65536)
    void clearLogs();
    // Host behaviour a real controller would not accept (commands without credits, data beyond
    // the announced buffers, unknown handles, framing errors).
    std::vector<std::string> violations() const;
    std::vector<uint16_t> connectionHandles() const;
    // A host is on the transport (for named pipes: from its first bytes until it closes them).
    bool hostAttached() const;

    // ---- internal (air lock held) ----
    void attachPort(std::unique_ptr<Port> port);
    void onHostBytes(Port* port, const uint8_t* p, size_t n);
    void onHostClosed(Port* port);
    void onHostGone(Port* port);  // the host left but the transport stays for the next one
    Air& air() { return air_; }

    bool sspHost() const { return sspMode_ != 0; }
    bool secureConnections() const;
    std::array<uint8_t, 8> hostFeatures() const;
    const ControllerConfig& cfg() const { return cfg_; }

  private:
    struct CommandSpec;
    struct Cmd;
    static const std::vector<CommandSpec>& commandTable();
    static const CommandSpec* findCommand(uint16_t opcode);

    void resetState(uint8_t peerReason);
    void violation(std::string text);
    void toHost(Packet p);
    bool eventEnabled(uint8_t code) const;
    bool leEventEnabled(uint8_t subevent) const;
    void emit(uint8_t code, Bytes params, uint16_t detail = 0);
    void emitLe(uint8_t subevent, Bytes params);
    void sendNow(uint8_t code, const Bytes& params);
    bool applyFaults(uint8_t code, uint16_t detail, const Bytes& params);

    // commands
    void onCommand(Packet p);
    void processCommand(const Bytes& data);
    bool familyBCommand(uint16_t opcode, const Bytes& params);
    bool familyACommand(uint16_t opcode, const Bytes& params);
    uint8_t vendorIrk(const Bytes& params);  // the status of an IRK offload command
    void reply(uint16_t opcode, bool status, uint8_t code, Bytes rest);
    void complete(Cmd& c, Bytes returnParams);  // Command Complete with status 0
    void fail(Cmd& c, uint8_t status);
    void statusOk(Cmd& c);
    Bytes supportedCommands() const;
    bool offered(const CommandSpec& s) const;
    static bool leControllerCommand(uint16_t opcode);
    bool listed(const CommandSpec& s) const;

    // data
    void onAcl(const Packet& p);
    void onSco(const Packet& p);
    void deliverAcl(uint16_t handle, uint8_t pb, const uint8_t* data, size_t n);
    void deliverSco(uint16_t handle, const uint8_t* data, size_t n);
    void flushHostQueue();
    void sendCompletedPackets();

    // links
    std::shared_ptr<Link> link(uint16_t handle) const;
    std::shared_ptr<Link> aclTo(const Address& a) const;
    uint16_t allocHandle();
    void addLink(uint16_t handle, std::shared_ptr<Link> l);
    void dropLink(uint16_t handle);
    void disconnectLink(const std::shared_ptr<Link>& l, uint8_t localReason, uint8_t peerReason,
                        bool notifyLocal);

    // BR/EDR
    void startInquiry(uint32_t lap, uint8_t length, uint8_t maxResponses, bool periodic);
    void inquiryTick();
    void finishInquiry(bool sendComplete);
    void sendInquiryResult(Controller& peer);
    bool respondsToInquiry(uint32_t lap) const;
    Controller* findBrEdr(const Address& a, bool needPageScan);
    void startPage(const Address& target, bool allowRoleSwitch);
    void incomingConnection(const std::shared_ptr<PendingConnection>& pc);
    void acceptConnection(const std::shared_ptr<PendingConnection>& pc, uint8_t role);
    void rejectConnection(const std::shared_ptr<PendingConnection>& pc, uint8_t reason);
    std::shared_ptr<PendingConnection> pendingFrom(const Address& initiator) const;
    std::shared_ptr<PendingConnection> pendingTo(const Address& target) const;
    void startSync(const std::shared_ptr<Link>& acl, Bytes params);
    void acceptSync(const std::shared_ptr<PendingConnection>& pc, const Bytes* params);
    void startAuthentication(const std::shared_ptr<Link>& l);
    void pairingStep(const std::shared_ptr<Link>& l);
    void pairingDone(const std::shared_ptr<Link>& l, uint8_t status);
    void armPairingTimeout(const std::shared_ptr<Link>& l);
    void userInput(Cmd& c, const std::shared_ptr<Link>& l, int side, const Address& a, bool accepted,
                   uint32_t passkey);

    // LE
    void advertiseTick();
    void scheduleAdvertising(double delayMs);
    void stopAdvertising();
    // One advertising set as scanners and initiators see it: the legacy set (instance -1) or
    // a vendor advertising instance of the maker's family, each on its own address.
    struct AdvParams;
    struct AdvSet {
        const AdvParams* p;
        uint8_t addrType;
        Address addr;
        const uint8_t* data;
        uint8_t dataLen;
        const uint8_t* scan;
        uint8_t scanLen;
        int instance;
    };
    AdvSet legacyAdvSet() const;
    void receiveAdvertisement(Controller& adv, const AdvSet& set);
    void tryLeConnect(Controller& adv, const AdvSet& set);
    // The maker's vendor advertising instances (family A's too, under these opcodes): false for
    // another opcode, else the status.
    bool vendorAdvCommand(uint16_t opcode, const Bytes& params, uint8_t* status);
    void vendorAdvTick(uint8_t handle);
    void stopVendorAdv(uint8_t handle);
    void resetVendorAdv();
    bool whiteListed(uint8_t type, const Address& a) const;
    Address leOwnAddress(uint8_t ownType, uint8_t* typeOut) const;
    bool leConnectionParamsValid(uint16_t minI, uint16_t maxI, uint16_t lat, uint16_t to) const;
    void leConnectionComplete(const std::shared_ptr<Link>& l, int side);
    bool prefers2M() const;
    void leFailConnect(uint8_t status);
    bool whiteListInUse() const;
    // The identity (type, address) behind a resolvable private address, when address
    // resolution is on and a peer IRK in the resolving list generated it.
    std::optional<std::pair<uint8_t, Address>> resolvePeer(uint8_t type, const Address& a) const;

#define VC_CMD(ogf, ocf, name, ...) void cmd##name(Cmd& c);
#include "testing/vcontroller/Commands.inc"
#undef VC_CMD

    Air& air_;
    size_t index_;
    ControllerConfig cfg_;
    std::unique_ptr<Port> port_;
    std::vector<std::unique_ptr<Port>> closedPorts_;
    std::unique_ptr<Port> listener_;

    // logs and faults
    // The logs keep the latest kLogCapacity entries, so long manual runs stay bounded.
    static constexpr size_t kLogCapacity = 1 << 16;
    std::deque<Packet> received_;
    std::deque<Packet> sent_;
    std::deque<std::string> violations_;
    std::vector<EventFault> eventFaults_;
    double aclLoss_ = 0;
    uint32_t aclLossState_ = 1;
    bool loseAcl();
    struct CommandFault {
        uint16_t opcode;
        uint8_t status;
        int count;
    };
    std::vector<CommandFault> commandFaults_;
    std::map<uint16_t, Bytes> vendorCommands_;
    std::map<uint16_t, Bytes> sentCommands_;
    bool responding_ = true;

    // command flow
    int inFlight_ = 0;
    std::deque<Bytes> waitingCommands_;

    // host settings (cleared by Reset)
    uint64_t eventMask_ = 0;
    uint64_t eventMask2_ = 0;
    uint64_t leEventMask_ = 0;
    uint8_t scanEnable_ = 0;
    uint16_t pageTimeout_ = 0x2000;
    uint16_t connAcceptTimeout_ = 0x1FA0;
    uint16_t pageScanInterval_ = 0x0800, pageScanWindow_ = 0x0012;
    uint16_t inquiryScanInterval_ = 0x1000, inquiryScanWindow_ = 0x0012;
    uint8_t authEnable_ = 0, encryptionMode_ = 0, pinType_ = 0;
    uint32_t cod_ = 0;
    uint16_t voiceSetting_ = 0x0060;
    uint8_t broadcastRetransmissions_ = 1, holdModeActivity_ = 0, syncFlowControl_ = 0;
    uint8_t pageScanPeriodMode_ = 0, pageScanMode_ = 0, inquiryScanType_ = 0, inquiryMode_ = 0,
            pageScanType_ = 0;
    uint8_t afhAssessment_ = 0;
    std::array<uint8_t, 10> afhClassification_{};
    uint8_t sspMode_ = 0, scHost_ = 0, leHost_ = 0, leSimultaneous_ = 0;
    uint8_t erroneousDataReporting_ = 0, sspDebugMode_ = 0, flowControlMode_ = 0, loopbackMode_ = 0;
    uint8_t eirFec_ = 0;
    std::array<uint8_t, 240> eir_{};
    int8_t inquiryTxPower_ = 0;
    std::array<uint8_t, 248> name_{};
    std::vector<uint32_t> iacs_;
    uint16_t defaultLinkPolicy_ = 0;
    struct EventFilter {
        uint8_t type, condition;
        Bytes data;
    };
    std::vector<EventFilter> eventFilters_;
    std::map<Address, Key> storedKeys_;
    Key oobC_{}, oobR_{};
    bool oobValid_ = false;

    // controller-to-host flow control
    uint8_t hostFlow_ = 0;  // bit 0 ACL, bit 1 SCO
    uint16_t hostAclLength_ = 0xFFFF;
    uint8_t hostScoLength_ = 0xFF;
    uint16_t hostAclTotal_ = 0, hostScoTotal_ = 0;
    int hostAclOutstanding_ = 0;
    std::deque<Packet> hostAclQueue_;
    std::map<uint16_t, int> hostPending_;  // packets delivered per handle, not yet completed

    // host-to-controller buffers
    int aclOutstanding_ = 0, scoOutstanding_ = 0, leOutstanding_ = 0;
    struct ToComplete {
        int count = 0;
        int pool = 0;  // 0 ACL, 1 SCO, 2 LE
    };
    std::map<uint16_t, ToComplete> toComplete_;
    bool completionScheduled_ = false;

    // links
    std::map<uint16_t, std::shared_ptr<Link>> links_;
    // Handles of ended links: data or completions the host sent before it saw the end are
    // dropped quietly, as the race is the host's normal lot.
    std::set<uint16_t> closedHandles_;
    std::vector<std::shared_ptr<PendingConnection>> pending_;  // pages in either direction
    uint16_t nextHandle_ = 1;

    // inquiry
    bool inquiring_ = false, periodic_ = false;
    uint32_t inquiryLap_ = 0;
    uint8_t inquiryMax_ = 0, inquiryLength_ = 0;
    uint16_t periodicMin_ = 0;
    std::set<size_t> inquiryFound_;
    Air::TimerId inquiryTimer_ = 0, inquiryEndTimer_ = 0;

    // remote name requests in progress: address -> timer
    std::map<Address, Air::TimerId> nameRequests_;

    // LE
    Address randomAddress_;
    struct AdvParams {
        uint16_t minInterval = 0x0800, maxInterval = 0x0800;
        uint8_t type = 0, ownType = 0, peerType = 0;
        Address peer;
        uint8_t channels = 7, filter = 0;
    } adv_;
    uint8_t advDataLen_ = 0, scanRspLen_ = 0;
    std::array<uint8_t, 31> advData_{}, scanRsp_{};
    bool advertising_ = false;
    Air::TimerId advTimer_ = 0, directedTimer_ = 0;
    struct VendorAdv {
        Address addr;
        AdvParams p;
        uint8_t dataLen = 0, scanLen = 0;
        std::array<uint8_t, 31> data{}, scan{};
        bool enabled = false;
        Air::TimerId timer = 0;
    };
    std::map<uint8_t, VendorAdv> vendorAdv_;
    struct ScanParams {
        uint8_t type = 0;
        uint16_t interval = 0x0010, window = 0x0010;
        uint8_t ownType = 0, filter = 0;
    } scan_;
    bool scanning_ = false, filterDuplicates_ = false;
    std::set<std::tuple<uint8_t, Address, uint8_t>> reported_;
    struct Initiating {
        uint8_t filter = 0, peerType = 0, ownType = 0;
        Address peer;
        uint16_t minInterval = 0, maxInterval = 0, latency = 0, timeout = 0;
    };
    std::optional<Initiating> initiating_;
    std::set<std::pair<uint8_t, Address>> whiteList_;
    struct ResolvingEntry {
        uint8_t type = 0;
        Address identity;
        Key peerIrk{}, localIrk{};
        bool vendor = false;  // added by a vendor IRK command: resolved whatever the HCI switch says
    };
    std::vector<ResolvingEntry> resolvingList_;
    bool resolutionEnabled_ = false;
    uint16_t suggestedTxOctets_ = 27, suggestedTxTime_ = 328;
    uint8_t defaultTxPhys_ = 0, defaultRxPhys_ = 0, defaultAllPhys_ = 3;
};

}  // namespace zelko::testing::vcontroller
