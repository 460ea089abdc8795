// AVDTP stream endpoints and service capabilities: SEID allocation, the capability parser,
// writer, copy and merge.

#include <string.h>

#include "stack/profiles/avdtp_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

#define ERR(...) OI_LOG_ERROR_TEXT(OI_MODULE_AVDTP, __VA_ARGS__)

bool emptyCategory(OI_UINT8 category) {
    return category == 0 || category == OI_AVDTP_CAT_MEDIA_TRANSPORT || category == OI_AVDTP_CAT_REPORTING ||
           category == OI_AVDTP_CAT_DELAY_REPORTING;
}

// Categories whose elements never own data.
bool dataless(OI_UINT8 category) {
    return category == OI_AVDTP_CAT_MEDIA_TRANSPORT || category == OI_AVDTP_CAT_REPORTING ||
           category == OI_AVDTP_CAT_RECOVERY || category == OI_AVDTP_CAT_DELAY_REPORTING ||
           category == OI_AVDTP_CAT_HEADER_COMPRESSION;
}

OI_BYTE* copyBytes(const OI_BYTE* data, OI_UINT16 n) {
    auto* out = static_cast<OI_BYTE*>(OI_Malloc(n));
    if (out) memcpy(out, data, n);
    return out;
}

bool copyElement(OI_AVDTP_CAPABILITY* to, const OI_AVDTP_CAPABILITY& from) {
    *to = from;
    to->data = nullptr;
    if (dataless(from.serviceCategory) || from.length == 0) return true;
    if (!from.data) {
        to->length = 0;
        return true;
    }
    to->data = copyBytes(from.data, from.length);
    return to->data != nullptr;
}

AvdtpState* st() { return avdtp.st; }

}  // namespace

void Avdtp_FreeCaps(OI_AVDTP_CAPABILITY* caps, OI_UINT8 count) {
    if (!caps) return;
    for (OI_UINT8 i = 0; i < count; ++i)
        if (!dataless(caps[i].serviceCategory)) OI_Free(const_cast<OI_BYTE*>(caps[i].data));
    OI_Free(caps);
}

OI_UINT8 Avdtp_ParseCaps(AvdtpReader* r, OI_AVDTP_CAPABILITY** caps, OI_UINT8* count) {
    *caps = nullptr;
    *count = 0;
    // First pass: how many elements, and does the list end where the message ends.
    AvdtpReader scan = *r;
    OI_UINT32 n = 0;
    bool seen[256] = {};
    while (scan.left() > 0 && !scan.overrun) {
        const OI_UINT8 category = scan.u8();
        const OI_UINT8 losc = scan.u8();
        if (scan.overrun) break;
        scan.take(losc);
        if (losc == 0 && emptyCategory(category)) {
            if (seen[category]) continue;
            seen[category] = true;
        }
        ++n;
    }
    if (scan.overrun) {
        ERR("ParseCaps: length error");
        ERR("Caps not parsed correctly - good: %d error: 0x%2x", 0, OI_AVDTP_ERR_BAD_LENGTH);
        return OI_AVDTP_ERR_BAD_LENGTH;
    }
    if (n == 0) {
        r->pos = scan.pos;
        return 0;
    }
    if (n > 255) {
        ERR("Caps not parsed correctly - good: %d error: 0x%2x", 0, OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT);
        return OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT;
    }
    auto* out = static_cast<OI_AVDTP_CAPABILITY*>(OI_Calloc(sizeof(OI_AVDTP_CAPABILITY) * n));
    if (!out) {
        ERR("ParseCaps: Could not allocate memory for %d capabilities", (int)n);
        return OI_AVDTP_ERR_OUT_OF_RESOURCES;
    }
    // Second pass: fill the elements; every read stays inside the message.
    OI_UINT8 filled = 0;
    OI_UINT8 result = 0;
    OI_UINT8 slotOf[256];
    memset(slotOf, 0xFF, sizeof(slotOf));
    while (filled < n && r->left() > 0 && result == 0) {
        const OI_UINT8 category = r->u8();
        const OI_UINT8 losc = r->u8();
        const OI_BYTE* info = r->take(losc);
        if (r->overrun) break;
        if (losc == 0 && emptyCategory(category) && slotOf[category] != 0xFF) continue;  // the same element again
        OI_AVDTP_CAPABILITY* e = &out[filled];
        e->serviceCategory = category;
        switch (category) {
            case OI_AVDTP_CAT_MEDIA_TRANSPORT:
            case OI_AVDTP_CAT_REPORTING:
            case OI_AVDTP_CAT_DELAY_REPORTING:
                if (losc != 0) result = OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT;
                break;
            case OI_AVDTP_CAT_RECOVERY:
                if (losc != 3) {
                    result = OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT;
                    break;
                }
                e->param1 = info[0];
                e->param2 = info[1];
                e->length = info[2];
                break;
            case OI_AVDTP_CAT_CONTENT_PROTECTION:
            case OI_AVDTP_CAT_MEDIA_CODEC:
                if (losc < 2) {
                    result = OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT;
                    break;
                }
                e->param1 = info[0];
                e->param2 = info[1];
                e->length = static_cast<OI_UINT8>(losc - 2);
                if (e->length && !(e->data = copyBytes(info + 2, e->length))) result = OI_AVDTP_ERR_OUT_OF_RESOURCES;
                break;
            case OI_AVDTP_CAT_HEADER_COMPRESSION:
                if (losc != 1) {
                    result = OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT;
                    break;
                }
                e->param1 = info[0];
                break;
            case OI_AVDTP_CAT_MULTIPLEXING:
                if (losc < 1) {
                    result = OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT;
                    break;
                }
                e->param1 = info[0];
                e->length = static_cast<OI_UINT8>(losc - 1);
                if (e->length && !(e->data = copyBytes(info + 1, e->length))) result = OI_AVDTP_ERR_OUT_OF_RESOURCES;
                break;
            default:
                e->length = losc;
                if (losc && !(e->data = copyBytes(info, losc))) result = OI_AVDTP_ERR_OUT_OF_RESOURCES;
                break;
        }
        if (result) break;
        if (losc == 0 && emptyCategory(category)) slotOf[category] = filled;
        ++filled;
    }
    if (r->overrun) {
        ERR("ParseCaps: length error");
        result = OI_AVDTP_ERR_BAD_LENGTH;
    }
    if (result) {
        ERR("Caps not parsed correctly - good: %d error: 0x%2x", filled, result);
        Avdtp_FreeCaps(out, static_cast<OI_UINT8>(filled + 1));  // the failing element may own data
        return result;
    }
    *caps = out;
    *count = filled;
    return 0;
}

OI_UINT16 Avdtp_CapsSize(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_BOOL all) {
    OI_UINT32 n = 0;
    for (OI_UINT8 i = 0; i < count; ++i) {
        const OI_AVDTP_CAPABILITY& c = caps[i];
        if (c.serviceCategory >= OI_AVDTP_CAT_DELAY_REPORTING && !all) continue;
        switch (c.serviceCategory) {
            case OI_AVDTP_CAT_MEDIA_TRANSPORT:
            case OI_AVDTP_CAT_REPORTING:
            case OI_AVDTP_CAT_DELAY_REPORTING:
                n += 2;
                break;
            case OI_AVDTP_CAT_RECOVERY:
                n += 5;
                break;
            case OI_AVDTP_CAT_CONTENT_PROTECTION:
            case OI_AVDTP_CAT_MEDIA_CODEC:
                n += c.length + 4u;
                break;
            case OI_AVDTP_CAT_HEADER_COMPRESSION:
            case OI_AVDTP_CAT_MULTIPLEXING:
                n += c.length + 3u;
                break;
            default:
                n += c.length + 2u;
                break;
        }
    }
    return n > 0xFFF0 ? 0xFFF0 : static_cast<OI_UINT16>(n);
}

void Avdtp_WriteCaps(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_BOOL all, AvdtpMessage* m) {
    for (OI_UINT8 i = 0; i < count; ++i) {
        const OI_AVDTP_CAPABILITY& c = caps[i];
        const OI_UINT8 category = c.serviceCategory;
        if (category >= OI_AVDTP_CAT_DELAY_REPORTING && !all) continue;
        Avdtp_Put(m, category);
        OI_UINT16 dataLength = 0;
        switch (category) {
            case OI_AVDTP_CAT_MEDIA_TRANSPORT:
            case OI_AVDTP_CAT_REPORTING:
            case OI_AVDTP_CAT_DELAY_REPORTING:
                Avdtp_Put(m, 0);
                break;
            case OI_AVDTP_CAT_RECOVERY:
                Avdtp_Put(m, 3);
                Avdtp_Put(m, c.param1);
                Avdtp_Put(m, c.param2);
                Avdtp_Put(m, c.length);
                break;
            case OI_AVDTP_CAT_HEADER_COMPRESSION:
                Avdtp_Put(m, 1);
                Avdtp_Put(m, c.param1);
                break;
            case OI_AVDTP_CAT_MULTIPLEXING:
                dataLength = c.length < 254 ? c.length : 254;
                Avdtp_Put(m, static_cast<OI_UINT8>(dataLength + 1));
                Avdtp_Put(m, c.param1);
                break;
            case OI_AVDTP_CAT_CONTENT_PROTECTION:
            case OI_AVDTP_CAT_MEDIA_CODEC:
                // LOSC is one byte: the information is cut to fit it.
                dataLength = c.length < 253 ? c.length : 253;
                Avdtp_Put(m, static_cast<OI_UINT8>(dataLength + 2));
                Avdtp_Put(m, c.param1);
                Avdtp_Put(m, c.param2);
                break;
            default:
                dataLength = c.length;
                Avdtp_Put(m, c.length);
                break;
        }
        for (OI_UINT16 k = 0; c.data && k < dataLength; ++k) Avdtp_Put(m, c.data[k]);
        for (OI_UINT16 k = 0; !c.data && k < dataLength; ++k) Avdtp_Put(m, 0);
    }
}

OI_STATUS Avdtp_CopyCaps(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_AVDTP_CAPABILITY** copy) {
    *copy = nullptr;
    if (count == 0) return OI_OK;
    auto* out = static_cast<OI_AVDTP_CAPABILITY*>(OI_Calloc(sizeof(OI_AVDTP_CAPABILITY) * count));
    if (!out) return OI_STATUS_OUT_OF_MEMORY;
    for (OI_UINT8 i = 0; i < count; ++i) {
        if (!copyElement(&out[i], caps[i])) {
            Avdtp_FreeCaps(out, i);
            return OI_STATUS_OUT_OF_MEMORY;
        }
    }
    *copy = out;
    return OI_OK;
}

OI_STATUS Avdtp_MergeCaps(const OI_AVDTP_CAPABILITY* requested, OI_UINT8 requestedCount,
                          const OI_AVDTP_CAPABILITY* current, OI_UINT8 currentCount, OI_AVDTP_CAPABILITY** merged,
                          OI_UINT8* mergedCount) {
    *merged = nullptr;
    *mergedCount = 0;
    auto keep = [&](const OI_AVDTP_CAPABILITY& c) {
        if (c.serviceCategory == OI_AVDTP_CAT_CONTENT_PROTECTION || c.serviceCategory == OI_AVDTP_CAT_MEDIA_CODEC)
            return false;
        for (OI_UINT8 k = 0; k < requestedCount; ++k)
            if (requested[k].serviceCategory == c.serviceCategory) return false;
        return true;
    };
    OI_UINT32 n = requestedCount;
    for (OI_UINT8 i = 0; i < currentCount; ++i) n += keep(current[i]);
    if (n == 0) return OI_OK;
    if (n > 255) return OI_STATUS_OUT_OF_MEMORY;
    auto* out = static_cast<OI_AVDTP_CAPABILITY*>(OI_Calloc(sizeof(OI_AVDTP_CAPABILITY) * n));
    if (!out) return OI_STATUS_OUT_OF_MEMORY;
    OI_UINT8 filled = 0;
    bool ok = true;
    for (OI_UINT8 i = 0; ok && i < currentCount; ++i)
        if (keep(current[i])) ok = copyElement(&out[filled++], current[i]);
    for (OI_UINT8 i = 0; ok && i < requestedCount; ++i) ok = copyElement(&out[filled++], requested[i]);
    if (!ok) {
        Avdtp_FreeCaps(out, filled);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    *merged = out;
    *mergedCount = filled;
    return OI_OK;
}

AvdtpEndpoint* Avdtp_EndpointBySeid(OI_UINT8 seid) {
    if (!avdtp.registered || seid == 0) return nullptr;
    for (OI_UINT8 i = 0; i < st()->numEndpoints; ++i)
        if (st()->endpoints[i].seid == seid) return &st()->endpoints[i];
    return nullptr;
}

void Avdtp_FreePending(AvdtpEndpoint* e) {
    Avdtp_FreeCaps(e->pending, e->pendingCount);
    e->pending = nullptr;
    e->pendingCount = 0;
}

void Avdtp_FreeEndpointConfigs(AvdtpEndpoint* e) {
    Avdtp_FreePending(e);
    Avdtp_FreeCaps(e->current, e->currentCount);
    e->current = nullptr;
    e->currentCount = 0;
}

OI_STATUS OI_AVDTP_RegisterEndpoint(OI_UINT8 mediaType, OI_UINT8 tsep, const OI_AVDTP_CAPABILITY* caps,
                                    OI_UINT8 count, OI_UINT8 maxStreams, OI_UINT8* seid) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    if (!seid || !caps || count == 0) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    AvdtpEndpoint* slot = nullptr;
    for (OI_UINT8 i = 0; i < st()->numEndpoints && !slot; ++i)
        if (st()->endpoints[i].seid == 0) slot = &st()->endpoints[i];
    if (!slot) return OI_STATUS_NO_RESOURCES;
    OI_UINT8 candidate = st()->nextSeid;
    if (candidate == 0 || candidate >= 63) candidate = 1;
    for (int tries = 0; tries < 255; ++tries) {
        if (!Avdtp_EndpointBySeid(candidate)) {
            if (slot->current || slot->pending) OI_AssertCapture();
            *slot = AvdtpEndpoint{};
            slot->seid = candidate;
            slot->mediaType = mediaType;
            slot->tsep = tsep;
            slot->registered = caps;
            slot->registeredCount = count;
            slot->maxStreams = maxStreams;
            slot->streamHead = AVDTP_NONE;
            st()->nextSeid = candidate;
            *seid = candidate;
            return OI_OK;
        }
        candidate = candidate >= 62 ? 1 : static_cast<OI_UINT8>(candidate + 1);
    }
    return OI_STATUS_NO_RESOURCES;
}

OI_STATUS OI_AVDTP_DeregisterEndpoint(OI_UINT8 seid) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpEndpoint* e = Avdtp_EndpointBySeid(seid);
    if (!e) return OI_STATUS_NOT_FOUND;
    // Streams keep the endpoint's index: freeing it under them would hand them another's.
    const OI_UINT8 index = static_cast<OI_UINT8>(e - st()->endpoints);
    for (OI_UINT8 i = 0; i < st()->numStreams; ++i)
        if (st()->streams[i].remoteSeid && st()->streams[i].endpoint == index) return OI_STATUS_STILL_CONNECTED;
    Avdtp_FreeEndpointConfigs(e);
    *e = AvdtpEndpoint{};
    e->streamHead = AVDTP_NONE;
    return OI_OK;
}
