#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/TestPrograms.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "tools/tavelctl/MessageText.h"

// A client process of tethrad's LE attribute service (tethrad_le_client, driven through a
// FIFO) and its registry entry, for the tests that talk to the service as apps do.

namespace tethrad_test {

// A Tavel data value in the message text: base64.
inline std::string tavelData(const uint8_t* data, size_t n) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < n) v |= data[i + 2];
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += i + 1 < n ? table[v >> 6 & 63] : '=';
        out += i + 2 < n ? table[v & 63] : '=';
    }
    return out;
}
// The general service's address argument.
inline std::string tavelAddressArg(const std::vector<uint8_t>& bytes) {
    return "\"kRKMsgArgBTAddr\":{\"$data\":\"" + tavelData(bytes.data(), bytes.size()) + "\"}";
}

using platform::tavel::Object;
using zelko::testing::PeerProcess;

inline void grant(const zelko::testing::ScratchRoot& root, const std::string& signingId,
           std::initializer_list<const char*> entitlements) {
    tethrad_test::grantProgram(root, "tethrad_le_client", signingId, entitlements);
}

inline std::string uuidJson(const LeDeviceId& d) {
    std::string t = leDeviceIdString(d);
    return "{\"$uuid\":\"" + t + "\"}";
}

// One client process of the LE attribute service (or of another message service).
class LeClient {
  public:
    LeClient(const zelko::testing::ScratchRoot& root, const std::string& tag,
             const std::string& service = kTavelLeAttributeService) {
        fifo_ = root("/tmp-le-" + tag + ".fifo");
        ::mkfifo(fifo_.c_str(), 0600);
        process_ = std::make_unique<PeerProcess>("tethrad_le_client", std::vector<std::string>{service, fifo_});
        fd_ = ::open(fifo_.c_str(), O_WRONLY);
        pid_ = process_->pid();
        EXPECT_EQ(process_->readLine(), "ready");
    }
    ~LeClient() {
        command("quit");
        if (fd_ >= 0) ::close(fd_);
        process_->wait();
        // The daemon side is done with this client once its sessions are gone.
        for (int i = 0; i < 1000 && TavelServer::instance()->clientCount(pid_) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void command(const std::string& line) {
        std::string l = line + "\n";
        EXPECT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void send(int64_t id, const std::string& args = "") {
        command("send {\"kRKMsgId\":" + std::to_string(id) + (args.empty() ? "" : ",\"kRKMsgArgs\":" + args) +
                "}");
    }
    void checkIn(int64_t type = 0, const std::string& options = "{}", int64_t version = kTavelLeClientVersion,
                 const std::string& name = "com.example.app") {
        send(1, "{\"kRKMsgArgName\":\"" + name + "\",\"kRKMsgArgType\":" + std::to_string(type) +
                    ",\"kRKMsgArgVersion\":" + std::to_string(version) + ",\"kRKMsgArgOptions\":" + options +
                    "}");
    }
    // The next message of the daemon with this id (others read meanwhile are kept).
    Object next(int64_t id) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->getInt64(kRKMsgId) == id) {
                Object o = *it;
                kept_.erase(it);
                return o;
            }
        for (;;) {
            std::string line = process_->readLine();
            if (line.empty()) return Object();
            if (line.rfind("msg ", 0) != 0 && line.rfind("reply ", 0) != 0) continue;
            std::string error;
            auto o = tavelctl::parseJson(line.substr(line.find(' ') + 1), error);
            if (!o) {
                unparsed_.push_back(line);  // a descriptor, say, which the text cannot carry back
                continue;
            }
            if (line.rfind("reply ", 0) == 0) o->set(kRKMsgId, Object::int64(-1));
            if (o->getInt64(kRKMsgId) == id) return *o;
            kept_.push_back(*o);
        }
    }
    // The next line that holds `text` among those the JSON reader could not take back.
    std::string nextUnparsed(const std::string& text) {
        for (auto it = unparsed_.begin(); it != unparsed_.end(); ++it)
            if (it->find(text) != std::string::npos) {
                std::string l = *it;
                unparsed_.erase(it);
                return l;
            }
        for (;;) {
            std::string line = process_->readLine();
            if (line.empty() || line.find(text) != std::string::npos) return line;
            std::string error;
            if (auto o = tavelctl::parseJson(line.substr(line.find(' ') + 1), error)) kept_.push_back(*o);
        }
    }
    Object ask(const std::string& message) {
        command("ask " + message);
        return next(-1);
    }
    // Asks a question whose answer proves that every earlier message was handled (the
    // client's messages are handled in order).
    void sync() { ask("{\"kRKMsgId\":42,\"kRKMsgArgs\":{\"kRKMsgArgUUIDs\":[]}}"); }
    std::vector<int64_t> keptIds() const {
        std::vector<int64_t> ids;
        for (const auto& o : kept_) ids.push_back(o.getInt64(kRKMsgId).value_or(0));
        return ids;
    }
    pid_t pid() const { return process_->pid(); }

  private:
    std::string fifo_;
    std::unique_ptr<PeerProcess> process_;
    int fd_ = -1;
    pid_t pid_ = -1;
    std::vector<Object> kept_;
    std::vector<std::string> unparsed_;
};

}  // namespace tethrad_test
