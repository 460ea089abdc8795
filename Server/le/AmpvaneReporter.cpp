#include "Server/le/AmpvaneReporter.h"

#include "Server/platform/LogCategories.h"
#include "platform/powerlog/PowerLog.h"
#include "stack/runtime/osport.h"

namespace {

using platform::Value;

void send(const char* event, Value::Dictionary payload) {
    std::string error;
    // The service's own affair: a failure is logged, never reported back to the caller.
    if (!platform::powerlog::registeredEvent(AmpvaneReporter::kClientId, event, Value(std::move(payload)), 0, &error))
        platform::log::logDebug(logHandle(LogCategory::Core), "Power log event %{public}s not stored: %{public}s",
                                event, error.c_str());
}

// The stack's events carry one key each.
void stackPowerLog(OI_INT32 client, const char* event, const char* key, const OI_AmpvaneValue& v) {
    Value value;
    switch (v.kind) {
        case OI_AmpvaneValue::UInt8:
        case OI_AmpvaneValue::UInt16:
        case OI_AmpvaneValue::UInt32: value = Value(v.u); break;
        case OI_AmpvaneValue::Int8:
        case OI_AmpvaneValue::Int16:
        case OI_AmpvaneValue::Int32: value = Value(v.i); break;
        case OI_AmpvaneValue::String: value = Value(v.s); break;
        case OI_AmpvaneValue::Bool: value = Value(v.b); break;
        case OI_AmpvaneValue::Data: value = Value::data(v.data.data(), v.data.size()); break;
    }
    std::string error;
    if (!platform::powerlog::registeredEvent(client, event, Value::dictionary({{key, value}}), 0, &error))
        platform::log::logDebug(logHandle(LogCategory::Core), "Power log event %{public}s not stored: %{public}s",
                                event, error.c_str());
}

}  // namespace

AmpvaneReporter* AmpvaneReporter::instance() {
    static AmpvaneReporter* r = new AmpvaneReporter();
    return r;
}

void AmpvaneReporter::leConnectionRequest(const std::string& sessionId, bool connect, const LeDeviceId& device) {
    send("LEConnectionRequest",
         {{"SessionID", Value(sessionId)}, {"Connect", Value(connect)}, {"RKUUID", Value(leDeviceIdString(device))}});
}

void AmpvaneReporter::leConnectionStateEvent(bool connected, const LeDeviceId& device, const std::string& name) {
    send("LEConnectionStateEvent",
         {{"Connect", Value(connected)}, {"RKUUID", Value(leDeviceIdString(device))}, {"Name", Value(name)}});
}

void AmpvaneReporter::leScanRequest(const std::string& sessionId, bool scan, bool allowDuplicates,
                                    bool supportsBackgrounding) {
    Value::Dictionary d{{"SessionID", Value(sessionId)}, {"Scan", Value(scan)}};
    if (scan) {
        d.emplace("AllowDuplicates", Value(allowDuplicates));
        d.emplace("SupportsBackgrounding", Value(supportsBackgrounding));
    }
    send("LEScanRequest", std::move(d));
}

void AmpvaneReporter::leScanStateEvent(bool scanning, uint16_t /*interval*/, uint16_t /*window*/, bool passive,
                                       bool filterDuplicates, bool whitelistOnly) {
    Value::Dictionary d{{"Scan", Value(scanning)}};
    if (scanning) {
        d.emplace("Passive", Value(passive));
        d.emplace("AllowDuplicates", Value(!filterDuplicates));
        d.emplace("WhitelistOnly", Value(whitelistOnly));
    }
    send("LEScanStateEvent", std::move(d));
}

void AmpvaneReporter::a2dpSession(uint32_t duration, uint32_t percentExternal, uint32_t percentInternal) {
    send("PowerA2DPSession", {{"Duration", Value(duration)},
                              {"PercentageEPAPower", Value(percentExternal)},
                              {"PercentageIPAPower", Value(percentInternal)}});
}

void AmpvaneReporter::hfpSession(uint32_t duration, uint32_t percentExternalFirst, uint32_t percentInternalFirst,
                                 uint32_t percentExternalSecond, uint32_t percentInternalSecond) {
    send("PowerHFPSession", {{"Duration", Value(duration)},
                             {"PercentageEPAPowerFirstWindow", Value(percentExternalFirst)},
                             {"PercentageIPAPowerFirstWindow", Value(percentInternalFirst)},
                             {"PercentageEPAPowerSecondWindow", Value(percentExternalSecond)},
                             {"PercentageIPAPowerSecondWindow", Value(percentInternalSecond)}});
}

void installAmpvaneReporter() {
    installLePowerLog(AmpvaneReporter::instance());
    OI_Port_SetPowerLogFunction(stackPowerLog);
}
