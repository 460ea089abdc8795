// g++ 12 at -O2 warns falsely about the variant temporaries of the argument lists.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "tools/tethradctl/CallText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Server/core/LocalDeviceApi.h"
#include "Server/core/RpcInterface.h"

namespace tethradctl {

using platform::machrpc::Field;
using platform::machrpc::FieldKind;
using platform::machrpc::FieldValues;
using platform::machrpc::Routine;

namespace {

const Routine* routineOf(uint32_t id) {
    return rpc::clientSubsystem().routine(id);
}

std::string fieldText(const Field& f) {
    switch (f.kind) {
        case FieldKind::Word:
            return "WORD";
        case FieldKind::Words:
            return "WORDS" + std::to_string(f.count);
        case FieldKind::String:
            return "TEXT";
        case FieldKind::OutOfLine:
            return "BYTES";
        case FieldKind::Port:
            return "";
    }
    return "";
}

std::string fieldsText(const std::vector<Field>& fields) {
    std::string out;
    for (const Field& f : fields) {
        std::string t = fieldText(f);
        if (t.empty()) continue;
        if (!out.empty()) out += " ";
        out += t;
    }
    return out.empty() ? "-" : out;
}

bool parseNumber(const std::string& text, const Handles& handles, uint32_t& out, std::string& error) {
    if (text == "@session" || text == "@device" || text == "@agent" || text == "@manager" || text == "@found") {
        const auto& h = text == "@session"   ? handles.session
                        : text == "@device"  ? handles.device
                        : text == "@agent"   ? handles.agent
                        : text == "@manager" ? handles.manager
                                             : handles.found;
        if (!h) {
            error = text + " is not known yet";
            return false;
        }
        out = *h;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || v < INT32_MIN || v > UINT32_MAX) {
        error = "not a 32-bit number: \"" + text + "\"";
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

bool parseBytes(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    if (text == "-") return true;
    if (text.size() % 2) {
        error = "bytes are pairs of hexadecimal digits: \"" + text + "\"";
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        unsigned long b = std::strtoul(pair.c_str(), &end, 16);
        if (*end) {
            error = "not hexadecimal: \"" + text + "\"";
            return false;
        }
        out.push_back(static_cast<uint8_t>(b));
    }
    return true;
}

std::string wordText(uint32_t w) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u (0x%x)", w, w);
    return buf;
}

// Values that have names of their own.
std::string valueName(uint32_t id, size_t index, uint32_t w) {
    if (id == rpc::kBTLocalDeviceGetPowerState && index == 0) {
        if (w == kBTPowerStateOn) return " on";
        if (w == kBTPowerStateOff) return " off";
        if (w == kBTPowerStateShutdown) return " shutdown";
        if (w == kBTPowerStateBusy) return " busy";
        if (w == kBTPowerStateInitFailed) return " init failed";
    }
    return "";
}

}  // namespace

std::optional<uint32_t> routineByName(const std::string& name) {
    const auto& table = rpc::clientSubsystem();
    for (uint32_t id = table.base(); id < table.end(); ++id)
        if (rpc::routineName(id) == name) return id;
    char* end = nullptr;
    unsigned long n = std::strtoul(name.c_str(), &end, 0);
    if (!name.empty() && !*end && n >= table.base() && n < table.end()) return static_cast<uint32_t>(n);
    return std::nullopt;
}

std::string routineUsage(uint32_t id) {
    const Routine* r = routineOf(id);
    return r ? fieldsText(r->request) : "";
}

std::string routineList() {
    std::ostringstream out;
    const auto& table = rpc::clientSubsystem();
    for (uint32_t id = table.base(); id < table.end(); ++id) {
        const Routine* r = table.routine(id);
        out << rpc::routineName(id) << " " << fieldsText(r->request) << " -> " << fieldsText(r->reply);
        if (const char* e = rpc::routineEntitlement(id)) out << " [" << e << "]";
        out << "\n";
    }
    return out.str();
}

bool parseArguments(uint32_t id, const std::vector<std::string>& words, const Handles& handles,
                    const std::shared_ptr<platform::machrpc::Port>& callbackPort, FieldValues& out,
                    std::string& error) {
    const Routine* r = routineOf(id);
    if (!r) {
        error = "no routine " + std::to_string(id);
        return false;
    }
    out.clear();
    size_t next = 0;
    for (const Field& f : r->request) {
        if (f.kind == FieldKind::Port) {
            out.push_back(callbackPort);
            continue;
        }
        if (next >= words.size()) {
            error = "too few arguments; " + rpc::routineName(id) + " takes " + fieldsText(r->request);
            return false;
        }
        const std::string& word = words[next++];
        switch (f.kind) {
            case FieldKind::Word: {
                uint32_t w;
                if (!parseNumber(word, handles, w, error)) return false;
                out.push_back(w);
                break;
            }
            case FieldKind::Words: {
                std::vector<uint32_t> list;
                std::stringstream in(word);
                std::string item;
                while (std::getline(in, item, ',')) {
                    uint32_t w;
                    if (!parseNumber(item, handles, w, error)) return false;
                    list.push_back(w);
                }
                if (list.size() != f.count) {
                    error = "WORDS" + std::to_string(f.count) + " is " + std::to_string(f.count) +
                            " numbers joined by commas: \"" + word + "\"";
                    return false;
                }
                out.push_back(list);
                break;
            }
            case FieldKind::String:
                if (word.size() >= f.count) {
                    error = "text longer than " + std::to_string(f.count - 1) + " bytes";
                    return false;
                }
                out.push_back(word);
                break;
            case FieldKind::OutOfLine: {
                std::vector<uint8_t> bytes;
                if (!parseBytes(word, bytes, error)) return false;
                out.push_back(bytes);
                break;
            }
            case FieldKind::Port:
                break;
        }
    }
    if (next != words.size()) {
        error = "too many arguments; " + rpc::routineName(id) + " takes " + fieldsText(r->request);
        return false;
    }
    return true;
}

std::optional<uint32_t> foundDevice(uint32_t id, const FieldValues& reply) {
    std::string name = rpc::routineName(id);
    if ((name == "BTDeviceFromAddress" || name == "BTDeviceFromIdentifier" ||
         name == "BTAccessoryManagerRegisterDevice") &&
        reply.size() == 1 &&
        std::holds_alternative<uint32_t>(reply[0]))
        return std::get<uint32_t>(reply[0]);
    bool list = name == "BTDiscoveryAgentGetDevices" ||
                (name.starts_with("BTLocalDeviceGet") && name.ends_with("Devices"));
    if (!list || reply.empty() || !std::holds_alternative<std::vector<uint8_t>>(reply[0]))
        return std::nullopt;
    const auto& b = std::get<std::vector<uint8_t>>(reply[0]);
    if (b.size() < 4) return std::nullopt;
    return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
}

std::string callbackLine(const platform::machrpc::Message& m) {
    std::ostringstream line;
    line << "callback 0x" << std::hex << m.id << std::dec;
    for (size_t i = 8; i + 4 <= m.body.size(); i += 4) {
        uint32_t w =
            m.body[i] | (m.body[i + 1] << 8) | (m.body[i + 2] << 16) | (uint32_t(m.body[i + 3]) << 24);
        line << " " << w;
    }
    return line.str();
}

std::string resultName(int32_t code) {
    switch (code) {
        case 0:
            return "success";
        case 1:
            return "not initialised, or the query failed";
        case 2:
            return "not supported";
        case 3:
            return "bad argument or not entitled";
        case 4:
            return "limit reached";
        case 5:
            return "buffer too small";
        case 7:
            return "invalid handle or not found";
        case 8:
            return "bad address or no device";
        case 100:
            return "attach failed";
        case 111:
            return "the stack is not ready";
        case 408:
            return "value not available";
        case 800:
            return "no service for the mask";
        case platform::machrpc::kMigServerDied:
            return "no answer: the daemon is not running or went away";
        case platform::machrpc::kMigBadId:
            return "the daemon does not know the routine";
        case platform::machrpc::kMigBadArguments:
        case platform::machrpc::kMigTypeError:
            return "the daemon refused the arguments' form";
        default:
            return "code of a manager";
    }
}

std::string formatResult(uint32_t id, int32_t code, const FieldValues& reply) {
    std::ostringstream out;
    out << rpc::routineName(id) << ": " << code << " (" << resultName(code) << ")\n";
    if (code != 0) return out.str();
    for (size_t i = 0; i < reply.size(); ++i) {
        const auto& v = reply[i];
        out << "  [" << i << "] ";
        if (auto* w = std::get_if<uint32_t>(&v)) {
            out << "word " << wordText(*w) << valueName(id, i, *w);
        } else if (auto* ws = std::get_if<std::vector<uint32_t>>(&v)) {
            out << "words";
            for (uint32_t w : *ws) out << " " << w;
        } else if (auto* s = std::get_if<std::string>(&v)) {
            out << "text \"" << *s << "\"";
        } else if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
            out << "bytes " << b->size() << " ";
            char hex[3];
            for (uint8_t byte : *b) {
                std::snprintf(hex, sizeof hex, "%02x", byte);
                out << hex;
            }
        } else {
            out << "port";
        }
        out << "\n";
    }
    return out.str();
}

}  // namespace tethradctl
