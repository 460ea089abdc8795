// The stack's private memory zone "BTStack": every stack allocation is linked into the zone,
// so destroying the zone at stack termination frees whatever is still allocated.

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT64 kLiveMagic = 0x4254537461636b21ull;  // "BTStack!"
constexpr OI_UINT64 kFreedMagic = 0x6672656564000000ull;

struct alignas(16) BlockHeader {
    BlockHeader* prev;
    BlockHeader* next;
    size_t size;
    OI_UINT64 magic;
};
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0, "payload stays aligned");

struct Zone {
    size_t initialSize = 0;
    BlockHeader head = {&head, &head, 0, 0};
    size_t allocations = 0;
    size_t bytesInUse = 0;
};

// The memory zone and the failure injection of the tests.
struct MemState {
    std::mutex zoneMutex;
    Zone* zone = nullptr;
    OI_INT32 failAfter = -1;
} g;

// With the zone's lock held.
void* allocateLocked(size_t size, bool zero) {
    if (!g.zone) return nullptr;
    if (g.failAfter == 0) return nullptr;
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* h = static_cast<BlockHeader*>(zero ? calloc(1, sizeof(BlockHeader) + size)
                                                    : malloc(sizeof(BlockHeader) + size));
    if (!h) return nullptr;
    if (g.failAfter > 0) --g.failAfter;
    h->size = size;
    h->magic = kLiveMagic;
    h->next = &g.zone->head;
    h->prev = g.zone->head.prev;
    h->prev->next = h;
    g.zone->head.prev = h;
    ++g.zone->allocations;
    g.zone->bytesInUse += size;
    return h + 1;
}

void* allocate(size_t size, bool zero) {
    std::lock_guard<std::mutex> lock(g.zoneMutex);
    return allocateLocked(size, zero);
}

// With the zone's lock held; false for a block that is not the zone's.
bool freeLocked(void* block) {
    BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
    if (!g.zone || h->magic != kLiveMagic) return false;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    --g.zone->allocations;
    g.zone->bytesInUse -= h->size;
    h->magic = kFreedMagic;
    free(h);
    return true;
}

// A double free or a block that is not the zone's is left alone rather than corrupt the zone.
void reportForeignFree(void* block) {
    OI_LOG_ERROR(OI_MODULE_MEMMGR, OI_STATUS_INVALID_PARAMETERS, "OI_Free of a block not in the zone %p", block);
    OI_AssertCapture();
}

}  // namespace

OI_STATUS OI_MEMMGR_Init(const OI_CONFIG_MEMMGR* config) {
    size_t size = OI_MEMMGR_DEFAULT_ZONE_SIZE;
    if (config && config->memory && config->memory->initialSize != 0) size = config->memory->initialSize;
    std::lock_guard<std::mutex> lock(g.zoneMutex);
    // The daemon may have created the zone already while the stack was stopped.
    if (g.zone) return OI_OK;
    Zone* zone = new (std::nothrow) Zone;
    if (!zone) return OI_STATUS_NO_RESOURCES;
    zone->initialSize = size;
    zone->head.prev = zone->head.next = &zone->head;
    g.zone = zone;
    return OI_OK;
}

OI_STATUS OI_MEMMGR_Terminate(void) {
    std::lock_guard<std::mutex> lock(g.zoneMutex);
    if (!g.zone) return OI_OK;
    BlockHeader* h = g.zone->head.next;
    while (h != &g.zone->head) {
        BlockHeader* next = h->next;
        h->magic = kFreedMagic;
        free(h);
        h = next;
    }
    delete g.zone;
    g.zone = nullptr;
    return OI_OK;
}

OI_BOOL OI_MEMMGR_IsTerminated(void) {
    std::lock_guard<std::mutex> lock(g.zoneMutex);
    return g.zone == nullptr ? TRUE : FALSE;
}

void* OI_Malloc(size_t size) { return allocate(size, false); }

void* OI_Calloc(size_t size) { return allocate(size, true); }

void OI_Free(void* block) {
    if (!block) return;
    bool freed;
    {
        std::lock_guard<std::mutex> lock(g.zoneMutex);
        freed = freeLocked(block);
    }
    if (!freed) reportForeignFree(block);
}

OI_BOOL OI_MallocEach(void** blocks, const size_t* sizes, OI_UINT32 count) {
    std::lock_guard<std::mutex> lock(g.zoneMutex);
    for (OI_UINT32 i = 0; i < count; ++i) {
        blocks[i] = allocateLocked(sizes[i], false);
        if (!blocks[i]) {
            while (i > 0) freeLocked(blocks[--i]);
            return FALSE;
        }
    }
    return TRUE;
}

void OI_FreeEach(void* const* blocks, OI_UINT32 count) {
    // Reported once the lock is released: the log may allocate.
    void* foreign[8];
    OI_UINT32 foreignCount = 0;
    {
        std::lock_guard<std::mutex> lock(g.zoneMutex);
        for (OI_UINT32 i = 0; i < count; ++i) {
            if (blocks[i] && !freeLocked(blocks[i]) && foreignCount < 8) foreign[foreignCount++] = blocks[i];
        }
    }
    for (OI_UINT32 i = 0; i < foreignCount; ++i) reportForeignFree(foreign[i]);
}

OI_BOOL OI_MEMMGR_GetStats(OI_MEMMGR_STATS* stats) {
    std::lock_guard<std::mutex> lock(g.zoneMutex);
    if (!g.zone || !stats) return FALSE;
    stats->name = OI_MEMMGR_ZONE_NAME;
    stats->initialSize = g.zone->initialSize;
    stats->allocations = g.zone->allocations;
    stats->bytesInUse = g.zone->bytesInUse;
    return TRUE;
}

void OI_MEMMGR_FailAfter(OI_INT32 count) {
    std::lock_guard<std::mutex> lock(g.zoneMutex);
    g.failAfter = count < 0 ? -1 : count;
}
