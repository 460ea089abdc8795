#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A single-producer, single-consumer ring of bytes (or of u16-length packets) in memory
// shared with the audio plug-in. The header is written by another process, so every
// operation reads the shared offsets and `used` once and checks them before touching the data
// area; a header that breaks the ring's invariants is reset as an overflow would be.
namespace BT {

class AudioRingBuffer {
  public:
    static constexpr char kMarker[] = "BT::AudioRingBuffer";
    static constexpr size_t kMarkerLength = sizeof(kMarker) - 1;       // 19, no terminator examined
    static constexpr size_t kMarkerOffset = 17;
    static constexpr size_t kDataOffset = (kMarkerLength + 24) / 4 * 4;  // 40
    // A packet length field is 16 bits wide.
    static constexpr uint32_t kMaxPacketLength = 0xFFFF;

    // The shared header, byte for byte as the plug-in lays it out (little-endian).
    struct Header {
        std::atomic<uint32_t> capacity;
        std::atomic<uint32_t> readOffset;
        std::atomic<uint32_t> writeOffset;
        std::atomic<uint32_t> used;
        std::atomic<uint8_t> overflow;
        char marker[kMarkerLength];
    };
    static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint8_t>::is_always_lock_free,
                  "the ring is shared with another process: its atomics must not need a lock");
    static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<uint8_t>) == 1);

    AudioRingBuffer() = default;
    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    // Points the ring at a mapped region of `regionSize` bytes. True only when the region
    // carries the marker and an even, non-zero capacity whose data area lies inside the
    // region; otherwise the ring stays unattached and every operation does nothing.
    bool attach(void* region, size_t regionSize);
    void detach();
    bool attached() const { return header_ != nullptr; }
    uint32_t capacity() const { return capacity_; }

    // Reader side.
    uint32_t availableToRead();
    uint32_t read(void* destination, uint32_t n);
    // One packet's payload into a destination of `destinationSize` bytes; returns its length,
    // 0 when the ring is empty. A packet longer than the destination resets the ring.
    uint32_t readPacket(void* destination, uint32_t destinationSize);
    // Two consecutive packets, released together. False, taking nothing, unless two whole
    // packets are buffered.
    bool readPacketPair(void* first, uint32_t firstSize, uint32_t* firstLength, void* second,
                        uint32_t secondSize, uint32_t* secondLength);

    // Writer side.
    uint32_t write(const void* source, uint32_t n);
    // Returns the bytes the packet took (n + (n & 1) + 2), or 0 when it did not fit.
    uint32_t writePacket(const void* source, uint32_t n);

  private:
    // What one operation reads of the shared header, checked.
    struct Snapshot {
        uint32_t offset;  // the read or the write offset, whichever side this is
        uint32_t used;
    };
    bool readerSnapshot(Snapshot& s);
    bool writerSpace(uint32_t k, Snapshot& s);
    void resetAsOverflow();
    // Takes the packet at `offset`; false (and nothing copied) when its length field is not
    // consistent with `available` and `destinationSize`.
    bool takePacket(uint32_t& offset, uint32_t available, uint8_t* destination, uint32_t destinationSize,
                    uint32_t& length, uint32_t& consumed) const;
    void copyOut(uint32_t offset, uint8_t* destination, uint32_t n) const;
    void copyIn(uint32_t offset, const uint8_t* source, uint32_t n);
    uint32_t advance(uint32_t offset, uint32_t n) const;

    Header* header_ = nullptr;
    uint8_t* data_ = nullptr;
    uint32_t capacity_ = 0;  // read once at attach: the peer may rewrite the field later
};

}  // namespace BT
