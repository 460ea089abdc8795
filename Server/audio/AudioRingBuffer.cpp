/*
 * Moves bytes, or packets with a two-byte length in front, through a ring in memory shared with
 * another process. A read or write first takes a checked snapshot of the shared header, copies the
 * data in up to two pieces, moves its own offset, and changes `used` last, because that counter
 * hands bytes or space to the other side. A writer that finds no room only raises the overflow
 * flag; the reader clears it by emptying the ring on its next call.
 */
#include "Server/audio/AudioRingBuffer.h"

#include <algorithm>
#include <cstring>

#include "platform/log/Log.h"

namespace BT {

namespace {

platform::log::Log* ringLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.bluetooth", "BTAudio");
    return log;
}

// Created at start-up so that the real-time paths never create it.
[[maybe_unused]] const platform::log::Log* const kRingLogAtLoad = ringLog();

}  // namespace

bool AudioRingBuffer::attach(void* region, size_t regionSize) {
    detach();
    // The size test comes first: it keeps the marker comparison inside the region and the
    // subtraction of kDataOffset below from wrapping.
    if (!region || regionSize < kDataOffset) return false;
    auto* header = static_cast<Header*>(region);
    if (std::memcmp(header->marker, kMarker, kMarkerLength) != 0) return false;
    uint32_t capacity = header->capacity.load(std::memory_order_acquire);
    // An odd capacity would let a packet's length field straddle the end of the data area.
    if (capacity == 0 || (capacity & 1) != 0 || capacity > regionSize - kDataOffset) return false;
    header_ = header;
    data_ = static_cast<uint8_t*>(region) + kDataOffset;
    capacity_ = capacity;
    return true;
}

void AudioRingBuffer::detach() {
    header_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
}

uint32_t AudioRingBuffer::advance(uint32_t offset, uint32_t n) const {
    // With a capacity of 16, offset 14 plus 5 gives 19, which wraps to 3. The 64-bit sum cannot
    // overflow.
    uint64_t next = static_cast<uint64_t>(offset) + n;  // both below capacity: one wrap at most
    return static_cast<uint32_t>(next >= capacity_ ? next - capacity_ : next);
}

void AudioRingBuffer::copyOut(uint32_t offset, uint8_t* destination, uint32_t n) const {
    if (n == 0) return;  // an empty packet may come with no buffer at all
    // Bytes up to the end of the data area go first, the rest comes from its start: capacity 16,
    // offset 14 and n 5 give 2 bytes, then 3. The offset must be below capacity_, which the
    // callers' snapshots check.
    uint32_t first = std::min(n, capacity_ - offset);
    std::memcpy(destination, data_ + offset, first);
    if (first < n) std::memcpy(destination + first, data_, n - first);
}

void AudioRingBuffer::copyIn(uint32_t offset, const uint8_t* source, uint32_t n) {
    if (n == 0) return;
    uint32_t first = std::min(n, capacity_ - offset);
    std::memcpy(data_ + offset, source, first);
    if (first < n) std::memcpy(data_, source + first, n - first);
}

void AudioRingBuffer::resetAsOverflow() {
    // After an overflow the writer stays out while the flag is up, so the offsets can be zeroed
    // here. The flag drops last, or the writer could start from an offset that is about to change.
    header_->readOffset.store(0, std::memory_order_relaxed);
    header_->writeOffset.store(0, std::memory_order_relaxed);
    // Subtract what is there now (not a plain store): the same read-modify-write the writer
    // uses, so the two sides never lose each other's updates.
    header_->used.fetch_sub(header_->used.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    header_->overflow.store(0, std::memory_order_seq_cst);
}

bool AudioRingBuffer::readerSnapshot(Snapshot& s) {
    if (!header_) {
        platform::log::logError(ringLog(), "Shared memory has not been allocated yet, deferring read");
        return false;
    }
    if (header_->overflow.load(std::memory_order_seq_cst) != 0) resetAsOverflow();
    // Acquire pairs with the writer's fetch_add, so the bytes counted here are visible before they
    // are copied.
    s.used = header_->used.load(std::memory_order_acquire);
    if (s.used == 0) return false;
    s.offset = header_->readOffset.load(std::memory_order_relaxed);
    if (s.used > capacity_ - 1 || s.offset >= capacity_) {
        // The header no longer describes this ring: drop everything, as after an overflow.
        resetAsOverflow();
        return false;
    }
    return true;
}

// Even this query can reset the ring, since the snapshot deals with overflows and broken headers,
// so it belongs to the reader alone.
uint32_t AudioRingBuffer::availableToRead() {
    Snapshot s{};
    return readerSnapshot(s) ? s.used : 0;
}

uint32_t AudioRingBuffer::read(void* destination, uint32_t n) {
    Snapshot s{};
    if (n == 0 || !readerSnapshot(s)) return 0;
    uint32_t k = std::min(n, s.used);
    copyOut(s.offset, static_cast<uint8_t*>(destination), k);
    header_->readOffset.store(advance(s.offset, k), std::memory_order_relaxed);
    // Space is released only after the copy, otherwise the writer could overwrite bytes still
    // being read.
    header_->used.fetch_sub(k, std::memory_order_seq_cst);
    return k;
}

bool AudioRingBuffer::takePacket(uint32_t& offset, uint32_t available, uint8_t* destination,
                                 uint32_t destinationSize, uint32_t& length, uint32_t& consumed) const {
    if (available < 2) return false;
    uint8_t field[2];
    copyOut(offset, field, 2);
    length = static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8;
    // An odd payload is padded by one byte: length 5 arrives as 05 00, and the packet takes 2 + 5
    // + 1 = 8 bytes.
    consumed = 2 + length + (length & 1);
    if (consumed > available || length > destinationSize) return false;
    uint32_t payload = advance(offset, 2);
    copyOut(payload, destination, length);
    offset = advance(payload, length + (length & 1));
    return true;
}

// A zero-length packet also returns 0, but it is consumed: its two length bytes are released.
uint32_t AudioRingBuffer::readPacket(void* destination, uint32_t destinationSize) {
    Snapshot s{};
    if (!readerSnapshot(s)) return 0;
    uint32_t length = 0, consumed = 0;
    uint32_t offset = s.offset;
    if (!takePacket(offset, s.used, static_cast<uint8_t*>(destination), destinationSize, length, consumed)) {
        resetAsOverflow();
        return 0;
    }
    header_->readOffset.store(offset, std::memory_order_relaxed);
    header_->used.fetch_sub(consumed, std::memory_order_seq_cst);
    return length;
}

// Both packets are parsed on a local offset and released by one update at the end. When only one
// is there, `first` has been filled, but the packet stays in the ring and is copied again next
// time.
bool AudioRingBuffer::readPacketPair(void* first, uint32_t firstSize, uint32_t* firstLength, void* second,
                                     uint32_t secondSize, uint32_t* secondLength) {
    Snapshot s{};
    if (!readerSnapshot(s)) return false;
    uint32_t offset = s.offset;
    uint32_t length1 = 0, consumed1 = 0, length2 = 0, consumed2 = 0;
    if (!takePacket(offset, s.used, static_cast<uint8_t*>(first), firstSize, length1, consumed1)) {
        resetAsOverflow();
        return false;
    }
    // One packet alone is the writer's half-finished pair: leave it for the next call.
    if (consumed1 == s.used) return false;
    if (!takePacket(offset, s.used - consumed1, static_cast<uint8_t*>(second), secondSize, length2, consumed2)) {
        resetAsOverflow();
        return false;
    }
    header_->readOffset.store(offset, std::memory_order_relaxed);
    header_->used.fetch_sub(consumed1 + consumed2, std::memory_order_seq_cst);
    if (firstLength) *firstLength = length1;
    if (secondLength) *secondLength = length2;
    return true;
}

// Checks that k more bytes fit while one byte stays free: with capacity 16 and 10 used, 5 are
// left, so a 3-byte packet, which takes 6, is refused and raises the overflow flag.
bool AudioRingBuffer::writerSpace(uint32_t k, Snapshot& s) {
    if (!header_) {
        platform::log::logError(ringLog(), "Shared memory has not been allocated yet, deferring write");
        return false;
    }
    // Until the reader has discarded the old contents nothing new goes in.
    if (header_->overflow.load(std::memory_order_seq_cst) != 0) return false;
    s.used = header_->used.load(std::memory_order_acquire);
    s.offset = header_->writeOffset.load(std::memory_order_relaxed);
    if (s.used > capacity_ - 1 || s.offset >= capacity_ || capacity_ - 1 - s.used < k) {
        // Out of space, or a header that breaks the ring: the reader resets it.
        header_->overflow.store(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

uint32_t AudioRingBuffer::write(const void* source, uint32_t n) {
    Snapshot s{};
    if (n == 0 || !writerSpace(n, s)) return 0;
    copyIn(s.offset, static_cast<const uint8_t*>(source), n);
    header_->writeOffset.store(advance(s.offset, n), std::memory_order_relaxed);
    // This makes the bytes visible to the reader, so it must follow the copy and the new write
    // offset.
    header_->used.fetch_add(n, std::memory_order_seq_cst);
    return n;
}

uint32_t AudioRingBuffer::writePacket(const void* source, uint32_t n) {
    if (n > kMaxPacketLength) return 0;
    // The total is always even, so in a ring that carries only packets each length field starts at
    // an even offset.
    uint32_t total = n + (n & 1) + 2;
    Snapshot s{};
    if (!writerSpace(total, s)) return 0;
    uint8_t field[2] = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
    copyIn(s.offset, field, 2);
    uint32_t payload = advance(s.offset, 2);
    copyIn(payload, static_cast<const uint8_t*>(source), n);
    header_->writeOffset.store(advance(payload, n + (n & 1)), std::memory_order_relaxed);
    header_->used.fetch_add(total, std::memory_order_seq_cst);
    return total;
}

}  // namespace BT
