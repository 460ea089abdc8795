#include "platform/cloud/CloudBroker.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <sstream>

#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/ValueBridge.h"

namespace platform::cloud {

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {

constexpr const char* kMsgId = "kMsgId";
constexpr const char* kMsgArgs = "kMsgArgs";
constexpr const char* kMasterKeyBlob = "kMasterKeyBlob";
constexpr const char* kDeviceInfoBlob = "kDeviceInfoBlob";

void note(const char* format, const std::string& a, const std::string& b = "") {
    std::fprintf(stderr, "cloudbroker: ");
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fprintf(stderr, "\n");
}

Object reply(int result, const std::string& text) {
    Object o = Object::dictionary();
    o.set("kResult", Object::int64(result));
    o.set("kText", Object::string(text));
    return o;
}

std::string hex(const uint8_t* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

bool readHex(std::string_view text, std::vector<uint8_t>& out) {
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        int v = 0;
        for (size_t k = 0; k < 2; ++k) {
            char c = digits[i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// A prepared statement that finalises itself.
struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
    }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return s != nullptr; }
    void text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void blob(int i, const void* v, size_t n) { sqlite3_bind_blob(s, i, v, static_cast<int>(n), SQLITE_TRANSIENT); }
    void integer(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
    int step() { return sqlite3_step(s); }
    bool done() { return step() == SQLITE_DONE; }
};

}  // namespace

std::string configPath() {
    return platform::paths::resolve("/etc/zelko/CloudBroker.conf");
}

std::string storePath() {
    return platform::paths::resolve("/var/db/cloudbroker/cloud.sqlite");
}

std::optional<std::vector<DeviceEntry>> parseConfig(const std::string& text, std::string* error) {
    std::vector<DeviceEntry> devices;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string keyword, extra;
        DeviceEntry e;
        if (!(words >> keyword)) continue;
        if (keyword != "device" || !(words >> e.account >> e.name >> e.root) || (words >> extra) || e.root[0] != '/') {
            if (error) *error = "line " + std::to_string(number) + ": expected \"device ACCOUNT NAME /ROOT\"";
            return std::nullopt;
        }
        while (e.root.size() > 1 && e.root.back() == '/') e.root.pop_back();
        for (const auto& d : devices) {
            if (d.root == e.root) {
                if (error) *error = "line " + std::to_string(number) + ": root " + e.root + " is listed twice";
                return std::nullopt;
            }
        }
        devices.push_back(std::move(e));
    }
    return devices;
}

bool isValidMasterKeyBlob(const std::vector<uint8_t>& blob) {
    return blob.size() == kMasterKeyBlobSize && blob[0] == 2;
}

std::optional<std::vector<Record>> parseDeviceInfoBlob(const uint8_t* bytes, size_t length) {
    if (!bytes || length < 2) return std::nullopt;
    const size_t count = static_cast<size_t>(bytes[0]) << 8 | bytes[1];
    if (count > kMaxRecords || count * kRecordSize != length - 2) return std::nullopt;
    std::vector<Record> records(count);
    for (size_t i = 0; i < count; ++i) std::copy_n(bytes + 2 + i * kRecordSize, kRecordSize, records[i].begin());
    return records;
}

std::vector<uint8_t> deviceInfoBlob(const std::vector<Record>& records) {
    std::vector<uint8_t> blob{static_cast<uint8_t>(records.size() >> 8), static_cast<uint8_t>(records.size())};
    for (const auto& r : records) blob.insert(blob.end(), r.begin(), r.end());
    return blob;
}

// ---- Store ------------------------------------------------------------------------------

Store::~Store() {
    if (db_) sqlite3_close(db_);
}

bool Store::open(const std::string& path, std::string* error) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !platform::paths::makeDirectories(path.substr(0, slash), 0700)) {
        if (error) *error = "cannot create the directory of " + path;
        return false;
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        if (error) *error = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    const char* schema =
        "CREATE TABLE IF NOT EXISTS Accounts (Account TEXT PRIMARY KEY, SignedIn INTEGER NOT NULL, "
        "Online INTEGER NOT NULL, MasterKeyBlob BLOB);"
        "CREATE TABLE IF NOT EXISTS Records (Account TEXT NOT NULL, Position INTEGER NOT NULL, "
        "Record BLOB NOT NULL, PRIMARY KEY (Account, Position));"
        "CREATE TABLE IF NOT EXISTS KeyEntries (Account TEXT NOT NULL, Identifier TEXT NOT NULL, "
        "Entry BLOB NOT NULL, PRIMARY KEY (Account, Identifier));";
    char* message = nullptr;
    if (sqlite3_exec(db_, schema, nullptr, nullptr, &message) != SQLITE_OK) {
        if (error) *error = "cannot set up " + path + ": " + (message ? message : "");
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool Store::ensureAccount(const std::string& account) {
    Statement st(db_, "INSERT OR IGNORE INTO Accounts (Account, SignedIn, Online) VALUES (?, 1, 1)");
    if (!st) return false;
    st.text(1, account);
    return st.done();
}

bool Store::flag(const char* column, const std::string& account) {
    Statement st(db_, (std::string("SELECT ") + column + " FROM Accounts WHERE Account = ?").c_str());
    if (!st) return false;
    st.text(1, account);
    return st.step() == SQLITE_ROW && sqlite3_column_int(st.s, 0) != 0;
}

bool Store::setFlag(const char* column, const std::string& account, bool value) {
    Statement st(db_, (std::string("UPDATE Accounts SET ") + column + " = ? WHERE Account = ?").c_str());
    if (!st) return false;
    st.integer(1, value ? 1 : 0);
    st.text(2, account);
    return st.done() && sqlite3_changes(db_) == 1;
}

bool Store::signedIn(const std::string& account) {
    return flag("SignedIn", account);
}
bool Store::online(const std::string& account) {
    return flag("Online", account);
}
bool Store::setSignedIn(const std::string& account, bool v) {
    return setFlag("SignedIn", account, v);
}
bool Store::setOnline(const std::string& account, bool v) {
    return setFlag("Online", account, v);
}

std::optional<std::vector<uint8_t>> Store::masterKeyBlob(const std::string& account) {
    Statement st(db_, "SELECT MasterKeyBlob FROM Accounts WHERE Account = ? AND MasterKeyBlob IS NOT NULL");
    if (!st) return std::nullopt;
    st.text(1, account);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.s, 0));
    std::vector<uint8_t> blob(p, p + sqlite3_column_bytes(st.s, 0));
    return blob;
}

bool Store::setMasterKeyBlobIfAbsent(const std::string& account, const std::vector<uint8_t>& blob) {
    Statement st(db_, "UPDATE Accounts SET MasterKeyBlob = ? WHERE Account = ? AND MasterKeyBlob IS NULL");
    if (!st) return false;
    st.blob(1, blob.data(), blob.size());
    st.text(2, account);
    return st.done();
}

std::vector<Record> Store::records(const std::string& account) {
    std::vector<Record> out;
    Statement st(db_, "SELECT Record FROM Records WHERE Account = ? ORDER BY Position");
    if (!st) return out;
    st.text(1, account);
    while (st.step() == SQLITE_ROW) {
        if (sqlite3_column_bytes(st.s, 0) != static_cast<int>(kRecordSize)) continue;
        Record r;
        std::copy_n(static_cast<const uint8_t*>(sqlite3_column_blob(st.s, 0)), kRecordSize, r.begin());
        out.push_back(r);
    }
    return out;
}

bool Store::replaceRecords(const std::string& account, const std::vector<Record>& records) {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool ok = true;
    {
        Statement del(db_, "DELETE FROM Records WHERE Account = ?");
        ok = del && (del.text(1, account), del.done());
    }
    for (size_t i = 0; ok && i < records.size(); ++i) {
        Statement ins(db_, "INSERT INTO Records (Account, Position, Record) VALUES (?, ?, ?)");
        ok = static_cast<bool>(ins);
        if (!ok) break;
        ins.text(1, account);
        ins.integer(2, static_cast<int64_t>(i));
        ins.blob(3, records[i].data(), kRecordSize);
        ok = ins.done();
    }
    sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
}

bool Store::putKeyEntry(const std::string& account, const std::string& identifier, const std::vector<uint8_t>& entry) {
    Statement st(db_, "INSERT OR REPLACE INTO KeyEntries (Account, Identifier, Entry) VALUES (?, ?, ?)");
    if (!st) return false;
    st.text(1, account);
    st.text(2, identifier);
    st.blob(3, entry.data(), entry.size());
    return st.done();
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> Store::keyEntries(const std::string& account) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    Statement st(db_, "SELECT Identifier, Entry FROM KeyEntries WHERE Account = ? ORDER BY Identifier");
    if (!st) return out;
    st.text(1, account);
    while (st.step() == SQLITE_ROW) {
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.s, 1));
        const int n = sqlite3_column_bytes(st.s, 1);
        out.emplace_back(id ? id : "", std::vector<uint8_t>(p, p + n));
    }
    return out;
}

bool Store::clearKeyEntries(const std::string& account) {
    Statement st(db_, "DELETE FROM KeyEntries WHERE Account = ?");
    if (!st) return false;
    st.text(1, account);
    return st.done();
}

// ---- Broker -----------------------------------------------------------------------------

Broker::Broker(std::vector<DeviceEntry> devices)
    : devices_(std::move(devices)), queue_(platform::queue::Queue::createSerial("com.zelko.cloudbroker")) {}

Broker::~Broker() {
    stop();
}

bool Broker::start(std::string* error) {
    bool ok = true;
    queue_->sync([&] {
        if (!store_.open(storePath(), error)) {
            ok = false;
            return;
        }
        for (const auto& d : devices_) store_.ensureAccount(d.account);
        // A device's services, served in its root to its Bluetooth daemon alone.
        auto serve = [&](size_t device, const char* service,
                         void (Broker::*take)(size_t, const std::shared_ptr<Connection>&)) {
            const std::string dir = devices_[device].root == "/" ? "" : devices_[device].root;
            std::string why;
            // The daemons run as the broker's user or as root: no other user needs to connect.
            int fd = platform::tavel::socket::listenAt(dir + "/var/run/tavel/" + service, why, 0600);
            if (fd < 0) {
                if (error) *error = why;
                return false;
            }
            auto listener = Connection::createListenerFromSocket(fd, service, queue_);
            listener->setEventHandler(whileLive([this, device, service, take](const Object& event) {
                auto client = event.asConnection();
                if (!client) return;
                // Whoever connects here speaks as this device: another local process could plant
                // keys and device lists in the account, or read and send its messages.
                if (!client->isEntitled(kDeviceEntitlement)) {
                    note("pid %s lacks com.zelko.server.bluetooth.cloudpairing: refused on %s",
                         std::to_string(client->pid()), devices_[device].name + "'s " + service);
                    client->cancel();
                    return;
                }
                (this->*take)(device, client);
            }));
            listeners_.push_back(listener);
            return true;
        };
        for (size_t i = 0; i < devices_.size() && ok; ++i)
            ok = serve(i, kServiceName, &Broker::accept) &&
                 serve(i, kIdentityServiceName, &Broker::acceptIdentity);
        if (!ok) return;
        controlListener_ = Connection::createServiceListener(kControlServiceName, queue_, error);
        if (!controlListener_) {
            ok = false;
            return;
        }
        controlListener_->setEventHandler(whileLive([this](const Object& event) {
            auto client = event.asConnection();
            if (!client) return;
            std::weak_ptr<Connection> weak = client;
            client->setEventHandler(whileLive([this, weak](const Object& e) {
                auto c = weak.lock();
                if (!c || !e.isDictionary()) return;
                Object answer = platform::tavel::createReply(e);
                // Only the broker's own user (or root) scripts the cloud.
                Object result = c->isRootOrOwnUser() ? control(e) : reply(1, "not allowed");
                for (const auto& [k, v] : *result.asDictionary()) answer.set(k, v);
                c->send(answer);
            }));
            client->resume();
        }));
        for (auto& l : listeners_) l->resume();
        controlListener_->resume();
    });
    if (!ok) stop();
    return ok;
}

void Broker::stop() {
    queue_->sync([&] {
        *live_ = false;
        for (auto& l : listeners_) l->cancel();
        listeners_.clear();
        if (controlListener_) controlListener_->cancel();
        controlListener_.reset();
        for (auto& [raw, peer] : peers_)
            if (auto c = peer.connection.lock()) c->cancel();
        peers_.clear();
        for (auto& [device, c] : nimbra_) c->cancel();
        nimbra_.clear();
    });
}

void Broker::accept(size_t device, const std::shared_ptr<Connection>& client) {
    const Connection* raw = client.get();
    peers_[raw] = Peer{client, device};
    std::weak_ptr<Connection> weak = client;
    client->setEventHandler(whileLive([this, device, weak, raw](const Object& e) {
        auto c = weak.lock();
        if (e.isError()) {
            if (e.asError() == platform::tavel::ErrorKind::ConnectionInvalid) peers_.erase(raw);
            return;
        }
        if (c && e.isDictionary()) handle(device, c, e);
    }));
    client->resume();
}

void Broker::acceptIdentity(size_t device, const std::shared_ptr<Connection>& client) {
    const Connection* raw = client.get();
    identityPeers_[raw] = Peer{client, device};
    std::weak_ptr<Connection> weak = client;
    client->setEventHandler(whileLive([this, device, weak, raw](const Object& e) {
        auto c = weak.lock();
        if (e.isError()) {
            if (e.asError() == platform::tavel::ErrorKind::ConnectionInvalid) identityPeers_.erase(raw);
            return;
        }
        if (c && e.isDictionary()) handleIdentity(device, c, e);
    }));
    client->resume();
}

// What a device's identity client sees: its own identifier, whether its account is usable and
// the account's other devices (only those listed in the configuration: nothing else exists).
Object Broker::identityState(size_t device) {
    const DeviceEntry& self = devices_[device];
    Object args = Object::dictionary();
    args.set("kLocalID", Object::string(self.name));
    args.set("kAccount", Object::string(self.account));
    args.set("kSignedIn", Object::boolean(store_.signedIn(self.account)));
    platform::tavel::Array list;
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (i == device || devices_[i].account != self.account) continue;
        Object d = Object::dictionary();
        d.set("kUniqueID", Object::string(devices_[i].name));
        d.set("kName", Object::string(devices_[i].name));
        // This system's devices are all of one kind, which pairs with its own kind.
        d.set("kProductName", Object::string("Zelko Tethra"));
        d.set("kModel", Object::string("Tethra1,1"));
        d.set("kSupportsPairing", Object::boolean(true));
        list.push_back(std::move(d));
    }
    args.set("kDevices", Object::array(std::move(list)));
    return args;
}

void Broker::identityStateChanged(const std::string& account) {
    for (auto& [raw, peer] : identityPeers_) {
        if (devices_[peer.device].account != account) continue;
        if (auto c = peer.connection.lock()) send(c, "RelvoState", identityState(peer.device));
    }
}

void Broker::handleIdentity(size_t device, const std::shared_ptr<Connection>& from, const Object& message) {
    const std::string name(message.getString(kMsgId).value_or(""));
    const Object* argsPtr = message.get(kMsgArgs);
    const Object args = argsPtr ? *argsPtr : Object::dictionary();
    const DeviceEntry& self = devices_[device];
    if (name == "RelvoRegister") {
        auto me = identityPeers_.find(from.get());
        if (me != identityPeers_.end()) me->second.registered = true;
        send(from, "RelvoState", identityState(device));
        // What came for this device while it was away, in order.
        auto held = pending_.find(self.account + '\n' + self.name);
        if (held != pending_.end()) {
            std::deque<Held> queue = std::move(held->second);
            pending_.erase(held);
            for (Held& h : queue) {
                send(from, "RelvoIncoming", h.incoming);
                if (auto sender = h.sender.lock()) send(sender, "RelvoDelivered", delivery(h.identifier, true, ""));
            }
        }
        return;
    }
    if (name != "RelvoSend") {
        note("%s: unknown identity message %s", self.name, name);
        return;
    }
    const std::string to(args.getString("kTo").value_or(""));
    const std::vector<uint8_t>* body = args.getData("kMessage");
    const std::string identifier(args.getString("kIdentifier").value_or(""));
    bool delivered = false;
    std::string why = "no such device";
    if (!body || body->empty() || body->size() > kMaxIdentityMessageSize) {
        why = "bad message";
    } else if (!store_.signedIn(self.account)) {
        why = "not signed in";
    } else {
        // Only to another device of the sender's own account that is registered now.
        for (auto& [raw, peer] : identityPeers_) {
            const DeviceEntry& target = devices_[peer.device];
            if (!peer.registered || peer.device == device || target.account != self.account || target.name != to)
                continue;
            auto c = peer.connection.lock();
            if (!c) continue;
            Object incoming = Object::dictionary();
            incoming.set("kFrom", Object::string(self.name));
            incoming.set("kMessage", Object::data(*body));
            send(c, "RelvoIncoming", std::move(incoming));
            delivered = true;
        }
        if (!delivered) {
            // A device of the account that is away gets the message when it comes back, as the
            // sender's time-out asks; the report follows the delivery.
            bool known = false;
            for (const DeviceEntry& d : devices_) known = known || (d.account == self.account && d.name == to && d.name != self.name);
            const std::string key = self.account + '\n' + to;
            std::deque<Held>& queue = pending_[key];
            if (known && queue.size() < kMaxHeldMessages) {
                Object incoming = Object::dictionary();
                incoming.set("kFrom", Object::string(self.name));
                incoming.set("kMessage", Object::data(*body));
                queue.push_back(Held{std::move(incoming), from, identifier});
                return;
            }
            if (queue.empty()) pending_.erase(key);
            why = known ? "too many messages held" : "no such device";
        }
    }
    send(from, "RelvoDelivered", delivery(identifier, delivered, why));
}

Object Broker::delivery(const std::string& identifier, bool delivered, const std::string& why) {
    Object result = Object::dictionary();
    result.set("kIdentifier", Object::string(identifier));
    result.set("kSuccess", Object::boolean(delivered));
    if (!delivered) result.set("kError", Object::string(why));
    return result;
}

void Broker::send(const std::shared_ptr<Connection>& to, const char* name, Object args) {
    Object message = Object::dictionary();
    message.set(kMsgId, Object::string(name));
    if (!args.isNull()) message.set(kMsgArgs, std::move(args));
    to->send(message);
}

void Broker::broadcast(const std::string& account, const char* name, const Object& args, const Connection* except) {
    for (auto& [raw, peer] : peers_) {
        if (raw == except || devices_[peer.device].account != account) continue;
        if (auto c = peer.connection.lock()) send(c, name, args);
    }
}

Object Broker::listEvent(const std::string& account) {
    Object args = Object::dictionary();
    args.set(kDeviceInfoBlob, Object::data(deviceInfoBlob(store_.records(account))));
    return args;
}

Object Broker::signInEvent(const std::string& account) {
    Object args = Object::dictionary();
    args.set("kSignInStatus", Object::boolean(store_.signedIn(account)));
    return args;
}

void Broker::storeList(size_t device, const std::shared_ptr<Connection>& from, const Object& args) {
    const std::string& account = devices_[device].account;
    const std::vector<uint8_t>* blob = args.getData(kDeviceInfoBlob);
    std::optional<std::vector<Record>> records;
    if (blob) records = parseDeviceInfoBlob(blob->data(), blob->size());
    bool ok = records && store_.signedIn(account) && store_.online(account) && store_.replaceRecords(account, *records);
    if (!records) note("%s sent a malformed device list (account %s)", devices_[device].name, account);
    Object status = Object::dictionary();
    status.set("kUploadStatus", Object::boolean(ok));
    send(from, "DeviceInfoUploadStatus", status);
    // The cloud's push: the account's other devices fetch what changed.
    if (ok) broadcast(account, "DeviceInfoAvailable", listEvent(account), from.get());
}

void Broker::handle(size_t device, const std::shared_ptr<Connection>& from, const Object& message) {
    const std::string name(message.getString(kMsgId).value_or(""));
    const Object* argsPtr = message.get(kMsgArgs);
    const Object args = argsPtr ? *argsPtr : Object::dictionary();
    const std::string& account = devices_[device].account;
    const bool signedIn = store_.signedIn(account);
    if (name == "Start" || name == "getSignInStatus") {
        send(from, "SignInStatusChanged", signInEvent(account));
        Object online = Object::dictionary();
        online.set("kOnlineStatus", Object::boolean(store_.online(account)));
        send(from, "OnlineStatusChanged", online);
    } else if (name == "getMasterKey") {
        if (!signedIn) {
            send(from, "SignInStatusChanged", signInEvent(account));
        } else if (auto blob = store_.masterKeyBlob(account)) {
            Object a = Object::dictionary();
            a.set(kMasterKeyBlob, Object::data(*blob));
            send(from, "MasterKeysAvailable", a);
        } else {
            send(from, "MasterKeysNotAvailable", Object::dictionary());
        }
    } else if (name == "writeMasterKey") {
        const std::vector<uint8_t>* blob = args.getData(kMasterKeyBlob);
        if (!signedIn || !blob || !isValidMasterKeyBlob(*blob)) {
            note("%s: master keys refused (account %s)", devices_[device].name, account);
            return;
        }
        store_.setMasterKeyBlobIfAbsent(account, *blob);
        // Whichever blob the cloud kept is what every device of the account uses.
        if (auto kept = store_.masterKeyBlob(account)) {
            Object a = Object::dictionary();
            a.set(kMasterKeyBlob, Object::data(*kept));
            broadcast(account, "MasterKeysAvailable", a);
        }
    } else if (name == "getAccessoryKey" || name == "getDuzazAccessoryKey") {
        if (signedIn) send(from, "DeviceInfoAvailable", listEvent(account));
    } else if (name == "writeAccessoryKey" || name == "deleteAllAccessories" || name == "writeDuzazAccessoryKey" ||
               name == "deleteAllDuzazAccessories") {
        storeList(device, from, args);
    } else if (name == "checkQJT7Support") {
        // The cloud database here always takes the account's keys end to end, once reachable.
        if (signedIn && store_.online(account)) {
            Object a = Object::dictionary();
            a.set("kEncryptionSupport", Object::boolean(true));
            sendNimbra(device, "EncryptionSupport", std::move(a));
        }
    } else if (name == "checkIn") {
        if (signedIn && store_.online(account)) sendKeys(device);
    } else if (name == "uploadRelvoKeys") {
        if (!signedIn)
            note("%s: keys refused (account %s not signed in)", devices_[device].name, account);
        else if (!store_.online(account))
            note("%s: keys refused (account %s offline)", devices_[device].name, account);
        else
            uploadKeys(device, args);
    } else if (name == "readSecuredAccessoryZone") {
        // One zone here: nothing to read.
    } else if (name == "readNewContainer" || name == "readOldContainer") {
        // One container here: nothing to switch.
    } else {
        note("%s sent an unknown message %s", devices_[device].name, name);
    }
}

void Broker::sendNimbra(size_t device, const char* name, Object args) {
    auto& c = nimbra_[device];
    if (!c) {
        const std::string dir = devices_[device].root == "/" ? "" : devices_[device].root;
        c = Connection::createServiceConnectionAt(dir + "/var/run/tavel/" + kNimbraListenerName, kNimbraListenerName,
                                                  queue_);
        const Connection* raw = c.get();
        c->setEventHandler(whileLive([this, device, raw](const Object& e) {
            // Gone for good (the device never listened, or stopped): the next event connects anew.
            if (e.isError() && e.asError() == platform::tavel::ErrorKind::ConnectionInvalid) {
                auto it = nimbra_.find(device);
                if (it != nimbra_.end() && it->second.get() == raw) nimbra_.erase(it);
            }
        }));
        c->resume();
    }
    send(c, name, std::move(args));
}

// A device uploads only its own keys: {"uploadRelvoKeys": {ID: {"Nimbra_v1": entry}}, "uuidHash": ID}
// with ID its own name. They are confirmed to it and pushed to the account's other devices.
void Broker::uploadKeys(size_t device, const Object& args) {
    const DeviceEntry& self = devices_[device];
    const std::string id(args.getString("uuidHash").value_or(""));
    const Object* keys = args.get("uploadRelvoKeys");
    const platform::tavel::Dictionary* dict = keys ? keys->asDictionary() : nullptr;
    const Object* wrapped = dict && dict->size() == 1 ? keys->get(id) : nullptr;
    const Object* entry = wrapped && wrapped->isDictionary() ? wrapped->get("Nimbra_v1") : nullptr;
    if (id != self.name || !entry || !entry->isDictionary()) {
        note("%s: malformed key upload refused (account %s)", self.name, self.account);
        return;
    }
    std::optional<std::string> bytes = platform::plist::serialize(platform::tavel::toValue(*entry), platform::plist::Format::Binary);
    if (!bytes || bytes->size() > kMaxIdentityMessageSize ||
        !store_.putKeyEntry(self.account, id, std::vector<uint8_t>(bytes->begin(), bytes->end()))) {
        note("%s: key upload not stored (account %s)", self.name, self.account);
        return;
    }
    Object confirmed = Object::dictionary();
    confirmed.set("uuidUploaded", Object::string(id));
    sendNimbra(device, "uuidUploaded", std::move(confirmed));
    for (size_t i = 0; i < devices_.size(); ++i)
        if (i != device && devices_[i].account == self.account) sendKeys(i, id);
}

void Broker::sendKeys(size_t device, const std::string& onlyIdentifier) {
    Object keys = Object::dictionary();
    size_t count = 0;
    for (auto& [id, bytes] : store_.keyEntries(devices_[device].account)) {
        if (!onlyIdentifier.empty() && id != onlyIdentifier) continue;
        std::optional<platform::Value> entry = platform::plist::parse(bytes);
        if (!entry || !entry->isDictionary()) continue;
        Object wrapped = Object::dictionary();
        wrapped.set("Nimbra_v1", platform::tavel::toObject(*entry));
        keys.set(id, std::move(wrapped));
        ++count;
    }
    if (count == 0) return;
    Object args = Object::dictionary();
    args.set("keysReceivedFromNimbra", std::move(keys));
    sendNimbra(device, "keysReceivedFromNimbra", std::move(args));
}

Object Broker::control(const Object& command) {
    const std::string verb(command.getString("kCommand").value_or(""));
    const std::string account(command.getString("kAccount").value_or(""));
    bool known = false;
    for (const auto& d : devices_) known = known || d.account == account;
    if (!known) return reply(1, "unknown account \"" + account + "\"");
    if (verb == "signin" || verb == "signout") {
        if (!store_.setSignedIn(account, verb == "signin")) return reply(1, "the store could not be written");
        broadcast(account, "SignInStatusChanged", signInEvent(account));
        identityStateChanged(account);
        return reply(0, account + (verb == "signin" ? " signed in" : " signed out"));
    }
    if (verb == "online" || verb == "offline") {
        if (!store_.setOnline(account, verb == "online")) return reply(1, "the store could not be written");
        Object a = Object::dictionary();
        a.set("kOnlineStatus", Object::boolean(verb == "online"));
        broadcast(account, "OnlineStatusChanged", a);
        return reply(0, account + " " + verb);
    }
    if (verb == "push") {
        broadcast(account, "DeviceInfoAvailable", listEvent(account));
        return reply(0, "pushed the device list of " + account);
    }
    if (verb == "list") {
        std::string text;
        auto records = store_.records(account);
        text += std::to_string(records.size()) + " records\n";
        for (const auto& r : records) text += hex(r.data(), r.size()) + "\n";
        return reply(0, text);
    }
    if (verb == "keys") {
        // Whose cloud pairing keys the account holds (the keys themselves are not shown).
        std::string text;
        for (auto& [id, bytes] : store_.keyEntries(account)) text += id + "\n";
        return reply(0, text.empty() ? "no keys\n" : text);
    }
    if (verb == "zonelost") {
        if (!store_.clearKeyEntries(account)) return reply(1, "the store could not be written");
        for (size_t i = 0; i < devices_.size(); ++i)
            if (devices_[i].account == account) sendNimbra(i, "duzazZoneLost", Object());
        return reply(0, "the key zone of " + account + " is lost");
    }
    if (verb == "masterkey") {
        // The key itself is a secret of the account: only whether there is one is told.
        return reply(0, store_.masterKeyBlob(account) ? "present" : "absent");
    }
    if (verb == "upload") {
        std::vector<uint8_t> blob;
        if (!readHex(command.getString("kBlob").value_or(""), blob)) return reply(1, "the blob is not hexadecimal");
        auto records = parseDeviceInfoBlob(blob.data(), blob.size());
        if (!records) return reply(1, "the blob is not a device list");
        if (!store_.replaceRecords(account, *records)) return reply(1, "the store could not be written");
        broadcast(account, "DeviceInfoAvailable", listEvent(account));
        return reply(0, "stored " + std::to_string(records->size()) + " records for " + account);
    }
    return reply(3, "unknown command \"" + verb + "\"");
}

}  // namespace platform::cloud
