#include "stack/hci/transport/zelkobt_mgmt.h"

#include <cstring>

#include "platform/log/Log.h"

namespace {

kd_object_t g_connection = 0;
bool g_unavailable = false;

platform::log::Log* mgmtLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.bluetooth", "zelkobt_mgmt");
    return log;
}

// Connects, then calls the structure method; logs failures under the caller's name.
kd_return_t callMgmt(const char* function, uint32_t selector, const void* input, size_t length,
                     bool quietUnsupported) {
    kd_return_t ret = zelkobt_mgmt_connect();
    if (ret != KD_SUCCESS) {
        platform::log::logDefault(mgmtLog(), "%s: zelkobt_mgmt_connect returned 0x%08X\n", function,
                                  static_cast<unsigned>(ret));
        return ret;
    }
    ret = KD_ServiceInterface()->callMethod(g_connection, selector, nullptr, 0, input, length);
    if (ret != KD_SUCCESS && !(quietUnsupported && ret == kKDReturnUnsupported))
        platform::log::logDefault(mgmtLog(), "%s: KDConnectCallMethod returned 0x%08X\n", function,
                                  static_cast<unsigned>(ret));
    return ret;
}

}  // namespace

kd_return_t zelkobt_mgmt_connect(void) {
    if (g_connection) return KD_SUCCESS;
    if (g_unavailable) return KERN_FAILURE;
    KDServiceInterface* services = KD_ServiceInterface();
    kd_object_t service = services->matchService(ZELKOBT_MGMT_SERVICE_NAME);
    if (!service) {
        g_unavailable = true;
        return KERN_FAILURE;
    }
    kd_object_t connection = 0;
    kd_return_t ret = services->openService(service, 0, &connection);
    services->releaseService(service);
    if (ret != KD_SUCCESS || !connection) {
        platform::log::logDefault(mgmtLog(), "zelkobt_mgmt_connect: KDServiceOpen returned 0x%08X\n",
                                  static_cast<unsigned>(ret));
        return KERN_FAILURE;
    }
    g_connection = connection;
    platform::log::logDefault(mgmtLog(), "zelkobt_mgmt_connect: Service %s connected!\n",
                              ZELKOBT_MGMT_SERVICE_NAME);
    return KD_SUCCESS;
}

kd_return_t zelkobt_set_trace_mode(uint8_t mode) {
    kd_return_t ret = callMgmt("zelkobt_set_trace_mode", 2, &mode, sizeof(mode), false);
    if (ret == KD_SUCCESS) platform::log::logDefault(mgmtLog(), "zelkobt_set_trace_mode: set to %d!\n", mode);
    return ret;
}

kd_return_t zelkobt_set_trace_level(uint8_t level) {
    kd_return_t ret = callMgmt("zelkobt_set_trace_level", 3, &level, sizeof(level), false);
    if (ret == KD_SUCCESS)
        platform::log::logDefault(mgmtLog(), "zelkobt_set_trace_level: set to %d!\n", level);
    return ret;
}

kd_return_t zelkobt_set_trace_mask(const uint8_t* mask) {
    uint8_t copy[32];
    memcpy(copy, mask, sizeof(copy));
    kd_return_t ret = callMgmt("zelkobt_set_trace_mask", 4, copy, sizeof(copy), false);
    if (ret == KD_SUCCESS) {
        uint64_t words[4];
        memcpy(words, copy, sizeof(words));  // the four words in memory order
        platform::log::logDefault(
            mgmtLog(), "zelkobt_set_trace_mask: set to <%016llX%016llX%016llX%016llX>!\n",
            static_cast<unsigned long long>(words[0]), static_cast<unsigned long long>(words[1]),
            static_cast<unsigned long long>(words[2]), static_cast<unsigned long long>(words[3]));
    }
    return ret;
}

kd_return_t zelkobt_set_capture_timeout(uint32_t timeout) {
    kd_return_t ret = callMgmt("zelkobt_set_capture_timeout", 5, &timeout, sizeof(timeout), false);
    if (ret == KD_SUCCESS)
        platform::log::logDefault(mgmtLog(), "zelkobt_set_capture_timeout: set to %d!\n",
                                  static_cast<int>(timeout));
    return ret;
}

kd_return_t zelkobt_trigger_capture(uint32_t reason) {
    return callMgmt("zelkobt_trigger_capture", 6, &reason, sizeof(reason), true);
}

kd_return_t zelkobt_general_debug(uint32_t selector, const void* data, size_t length) {
    kd_return_t ret = callMgmt("zelkobt_general_debug", selector, data, data ? length : 0, false);
    if (ret == KD_SUCCESS) platform::log::logDefault(mgmtLog(), "zelkobt_general_debug: completed!\n");
    return ret;
}

void zelkobt_mgmt_reset(void) {
    g_connection = 0;
    g_unavailable = false;
}
