/*
 * Exercises AudioRingBuffer on ordinary memory arranged like the shared region, so that a test can
 * read the header back or overwrite it. Bytes or packets go in through write() or writePacket()
 * and come out through the matching read, while the offsets, the fill count and the overflow flag
 * live in the region and are shared by all rings attached to it. The tests cover attaching, the
 * byte stream, packets and pairs of packets, damaged headers, and a writer and a reader on two
 * threads. A writer that runs out of room raises the overflow flag, and the next read clears the
 * ring; several tests build on that handshake.
 */
#include "Server/audio/AudioRingBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using BT::AudioRingBuffer;

// A region laid out as the plug-in lays it out.
struct Region {
    // The vector starts out zeroed, which already means both offsets 0, nothing used and no
    // overflow. Only the capacity and the marker have to be written.
    explicit Region(uint32_t capacity, size_t extra = 0) : bytes(AudioRingBuffer::kDataOffset + capacity + extra) {
        setU32(0, capacity);
        std::memcpy(bytes.data() + AudioRingBuffer::kMarkerOffset, AudioRingBuffer::kMarker,
                    AudioRingBuffer::kMarkerLength);
    }
    void setU32(size_t offset, uint32_t v) {
        // Header numbers are stored lowest byte first. Going byte by byte keeps this independent
        // of the alignment and byte order of the machine running the test.
        for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint32_t u32(size_t offset) const {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
        return v;
    }
    // The header holds the capacity at 0, the read offset at 4, the write offset at 8, the fill
    // count at 12 and the overflow flag in the byte at 16. Tests that damage a field use these
    // numbers directly.
    uint32_t readOffset() const { return u32(4); }
    uint32_t writeOffset() const { return u32(8); }
    uint32_t used() const { return u32(12); }
    uint8_t overflow() const { return bytes[16]; }
    uint8_t* data() { return bytes.data() + AudioRingBuffer::kDataOffset; }
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // Steps by 7 modulo 256. As 7 is odd, no value comes back within 256 bytes, so shifted or
    // swapped data does not compare equal.
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

TEST(AudioRingBuffer, UnattachedRingDoesNothingAndSaysSo) {
    zelko::testing::ScratchRoot root;
    tethrad_test::LogCapture log(root);
    AudioRingBuffer ring;
    uint8_t buffer[8] = {};
    uint32_t a = 0, b = 0;
    EXPECT_EQ(ring.availableToRead(), 0u);
    EXPECT_EQ(ring.read(buffer, 8), 0u);
    EXPECT_EQ(ring.readPacket(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(ring.readPacketPair(buffer, 4, &a, buffer + 4, 4, &b));
    EXPECT_EQ(ring.write(buffer, 4), 0u);
    EXPECT_EQ(ring.writePacket(buffer, 4), 0u);
    // One line for each of the four read-side calls above, including availableToRead(). The pair
    // counts once although it asks for two packets.
    EXPECT_EQ(log.count("Shared memory has not been allocated yet, deferring read"), 4u);
    EXPECT_EQ(log.count("Shared memory has not been allocated yet, deferring write"), 2u);
    EXPECT_NE(log.text().find("com.zelko.bluetooth:BTAudio"), std::string::npos);
}

TEST(AudioRingBuffer, AttachChecksTheHeaderAgainstTheMapping) {
    struct Case {
        const char* what;
        std::function<void(Region&)> spoil;
        // Changes only the size given to attach(). The region itself stays whole, so the test
        // never works on memory it does not own.
        size_t mappedLess;  // bytes of the region left out of the mapping
        bool attaches;
    };
    // Each row breaks one condition. Capacity 63 would fit the mapping, so it is refused for being
    // odd. Capacity 0xFFFFFFFE is even, but adding the data offset to it in 32 bits would wrap to
    // a small number that seems to fit.
    const Case cases[] = {
        {"a region as the plug-in makes it", [](Region&) {}, 0, true},
        {"no marker", [](Region& r) { r.bytes[AudioRingBuffer::kMarkerOffset + 18] = 'X'; }, 0, false},
        {"capacity 0", [](Region& r) { r.setU32(0, 0); }, 0, false},
        {"odd capacity", [](Region& r) { r.setU32(0, 63); }, 0, false},
        {"data area beyond the mapping", [](Region&) {}, 1, false},
        {"capacity larger than everything", [](Region& r) { r.setU32(0, 0xFFFFFFFE); }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Region r(64);
        c.spoil(r);
        AudioRingBuffer ring;
        EXPECT_EQ(ring.attach(r.bytes.data(), r.bytes.size() - c.mappedLess), c.attaches);
        EXPECT_EQ(ring.attached(), c.attaches);
        // A rejected region is never touched.
        uint8_t byte = 1;
        // Also shows that an accepted ring is usable at once, since a single byte goes in.
        EXPECT_EQ(ring.write(&byte, 1), c.attaches ? 1u : 0u);
    }
    Region small(64);
    AudioRingBuffer ring;
    // One byte short of the start of the data area, so there is no room for any data at all.
    EXPECT_FALSE(ring.attach(small.bytes.data(), AudioRingBuffer::kDataOffset - 1));
    EXPECT_FALSE(ring.attach(nullptr, 1000));
}

// Byte-stream use: a table of steps on a ring of 16 bytes whose offsets start at `start`.
TEST(AudioRingBuffer, ByteStreamSpaceWrapAndOverflow) {
    struct Case {
        const char* what;
        uint32_t start;  // both offsets
        uint32_t write1, write2;
        uint32_t accepted1, accepted2;
        uint32_t readAsk;
        uint32_t readGot;
    };
    // A ring of 16 holds at most 15 bytes. In the wrap from 12, nine bytes fill 12 to 15 and then
    // 0 to 4. In the last row the second write starts at 15, puts one byte there and the other
    // five at 0 to 4.
    const Case cases[] = {
        {"exact fit: capacity - 1 bytes", 0, 15, 0, 15, 0, 15, 15},
        {"one byte more than fits overflows", 0, 16, 0, 0, 0, 16, 0},
        {"fill, then one more overflows and drops all", 0, 15, 1, 15, 0, 16, 0},
        {"a read asks for more than is there", 0, 5, 0, 5, 0, 12, 5},
        {"bytes wrap around the end", 12, 9, 0, 9, 0, 9, 9},
        {"two writes, the second wrapping", 10, 5, 6, 5, 6, 11, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Region r(16);
        // Equal offsets with a fill count of 0 are an empty ring, so any starting position can be
        // set up this way.
        r.setU32(4, c.start);
        r.setU32(8, c.start);
        AudioRingBuffer ring;
        ASSERT_TRUE(ring.attach(r.bytes.data(), r.bytes.size()));
        std::vector<uint8_t> in = pattern(c.write1 + c.write2, 3);
        EXPECT_EQ(ring.write(in.data(), c.write1), c.accepted1);
        // A zero here means that the case has no second write.
        if (c.write2) {
            EXPECT_EQ(ring.write(in.data() + c.write1, c.write2), c.accepted2);
        }
        std::vector<uint8_t> out(c.readAsk);
        EXPECT_EQ(ring.read(out.data(), c.readAsk), c.readGot);
        out.resize(c.readGot);
        std::vector<uint8_t> expected(in.begin(), in.begin() + c.readGot);
        EXPECT_EQ(out, expected);
        // Holds for each row: either the read took everything, or it found the overflow flag and
        // emptied the ring.
        EXPECT_EQ(r.used(), 0u);
        EXPECT_EQ(r.overflow(), 0);
    }
}

TEST(AudioRingBuffer, OverflowRejectsEveryWriteUntilTheReaderResets) {
    Region r(16);
    // Two objects on one region, like the two sides of the shared memory. What one changes in the
    // header the other must pick up on its next call.
    AudioRingBuffer writer, reader;
    ASSERT_TRUE(writer.attach(r.bytes.data(), r.bytes.size()));
    ASSERT_TRUE(reader.attach(r.bytes.data(), r.bytes.size()));
    auto in = pattern(15, 1);
    ASSERT_EQ(writer.write(in.data(), 10), 10u);
    EXPECT_EQ(writer.write(in.data(), 6), 0u);  // 5 free
    EXPECT_EQ(r.overflow(), 1);
    EXPECT_EQ(writer.write(in.data(), 1), 0u);  // would fit, but the flag is up
    EXPECT_EQ(writer.writePacket(in.data(), 1), 0u);
    // Asking how much is available is enough to trigger the reset; no actual read is needed. The
    // 10 bytes accepted earlier are lost with it.
    EXPECT_EQ(reader.availableToRead(), 0u);  // the reset: everything buffered is gone
    EXPECT_EQ(r.overflow(), 0);
    EXPECT_EQ(r.readOffset(), 0u);
    EXPECT_EQ(r.writeOffset(), 0u);
    // The writer object was not told about the reset. It can go on because the offsets and the
    // flag are in the region and not in the object.
    EXPECT_EQ(writer.write(in.data(), 15), 15u);  // starts again at offset 0
    EXPECT_EQ(std::memcmp(r.data(), in.data(), 15), 0);
}

TEST(AudioRingBuffer, PacketsKeepEvenOffsetsAndSurviveTheWrap) {
    struct Case {
        const char* what;
        uint32_t start;
        std::vector<uint32_t> lengths;
        // Ring bytes per packet: a 2-byte length plus the payload rounded up to an even number. A
        // payload of 3 takes 2 + 4 = 6, and an empty one takes 2.
        std::vector<uint32_t> consumed;
    };
    // In the row starting at 30 the length field fills 30 and 31 and the payload goes on at 0. In
    // the row starting at 26 the length is at 26 and 27, four of the nine payload bytes are at 28
    // to 31 and five at 0 to 4, and one byte of padding brings the total to 12.
    const Case cases[] = {
        {"odd payload is padded", 0, {3, 4}, {6, 6}},
        {"length field at the last two bytes", 30, {5}, {8}},
        {"payload crosses the end", 26, {9, 1}, {12, 4}},
        {"exact fit: capacity - 2 after a 2-byte packet", 0, {26}, {28}},
        {"empty payload", 0, {0, 0}, {2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Region r(32);
        r.setU32(4, c.start);
        r.setU32(8, c.start);
        AudioRingBuffer ring;
        ASSERT_TRUE(ring.attach(r.bytes.data(), r.bytes.size()));
        std::vector<std::vector<uint8_t>> sent;
        uint32_t total = 0;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            sent.push_back(pattern(c.lengths[i], static_cast<uint8_t>(i * 40)));
            EXPECT_EQ(ring.writePacket(sent.back().data(), c.lengths[i]), c.consumed[i]);
            total += c.consumed[i];
            // With an even capacity, even offsets guarantee that the 2-byte length field is never
            // split by the end of the ring. The padding exists to keep this true.
            EXPECT_EQ(r.writeOffset() % 2, 0u);
        }
        EXPECT_EQ(ring.availableToRead(), total);
        for (const auto& p : sent) {
            std::vector<uint8_t> out(64, 0xEE);
            // The result is the payload length as sent. The padding is skipped in the ring and
            // never handed out.
            ASSERT_EQ(ring.readPacket(out.data(), static_cast<uint32_t>(out.size())), p.size());
            out.resize(p.size());
            EXPECT_EQ(out, p);
        }
        // Equal offsets show that the padding of the last packet was consumed too, so the next
        // read would start on a length field.
        EXPECT_EQ(r.readOffset(), r.writeOffset());
        EXPECT_EQ(ring.availableToRead(), 0u);
        uint8_t out[4];
        EXPECT_EQ(ring.readPacket(out, sizeof out), 0u);  // empty: nothing changes
        EXPECT_EQ(r.readOffset(), r.writeOffset());
    }
    Region r(32);
    AudioRingBuffer ring;
    ASSERT_TRUE(ring.attach(r.bytes.data(), r.bytes.size()));
    auto p = pattern(30, 0);
    EXPECT_EQ(ring.writePacket(p.data(), 30), 0u);  // 32 bytes never fit in 31 free
    EXPECT_EQ(r.overflow(), 1);
    std::vector<uint8_t> big(0x10000);
    EXPECT_EQ(ring.writePacket(big.data(), 0x10000), 0u);  // no 16-bit length for it
}

TEST(AudioRingBuffer, PacketPairsAreTakenTogetherOrNotAtAll) {
    Region r(64);
    AudioRingBuffer ring;
    ASSERT_TRUE(ring.attach(r.bytes.data(), r.bytes.size()));
    auto a = pattern(5, 1), b = pattern(8, 2);
    uint8_t out1[16], out2[16];
    // A start value that no packet here has, so the lengths checked below must have been written
    // by the call.
    uint32_t len1 = 99, len2 = 99;
    ASSERT_EQ(ring.writePacket(a.data(), 5), 8u);
    // With one packet buffered the pair is refused, and the first packet must not be taken out
    // while looking for the second.
    EXPECT_FALSE(ring.readPacketPair(out1, 16, &len1, out2, 16, &len2));
    EXPECT_EQ(r.used(), 8u);  // the lone packet stays
    ASSERT_EQ(ring.writePacket(b.data(), 8), 10u);
    ASSERT_TRUE(ring.readPacketPair(out1, 16, &len1, out2, 16, &len2));
    EXPECT_EQ(len1, 5u);
    EXPECT_EQ(len2, 8u);
    EXPECT_EQ(std::memcmp(out1, a.data(), 5), 0);
    EXPECT_EQ(std::memcmp(out2, b.data(), 8), 0);
    // The two packets took 8 and 10 bytes, and the successful call removes all 18 at once.
    EXPECT_EQ(r.used(), 0u);
}

// The other process may write anything into the header; each case corrupts a packet ring
// holding one 4-byte packet, and the read must neither copy out of bounds nor return data.
TEST(AudioRingBuffer, HostileHeadersResetTheRing) {
    struct Case {
        const char* what;
        std::function<void(Region&)> spoil;
        // Size of the buffer given to readPacket(). It matters in two rows: 3 is too small for the
        // 4-byte packet, and 0x10000 is large enough for a claimed 65535 bytes, so only the
        // comparison with the ring can refuse that one.
        uint32_t destination;
    };
    // The ring of 64 holds at most 63 bytes, so a fill count of 64 is already invalid. In the last
    // row offset 100 would be legal under the forged capacity but lies outside the real data area,
    // so the capacity must be the one accepted by attach() and not the one now in the header.
    const Case cases[] = {
        {"used beyond capacity - 1", [](Region& r) { r.setU32(12, 64); }, 64},
        {"used far beyond the region", [](Region& r) { r.setU32(12, 0xFFFFFFF0); }, 64},
        {"read offset outside", [](Region& r) { r.setU32(4, 64); }, 64},
        {"read offset huge", [](Region& r) { r.setU32(4, 0x80000000); }, 64},
        {"packet longer than what is buffered", [](Region& r) { r.data()[0] = 60; }, 64},
        {"packet longer than the whole ring", [](Region& r) { r.data()[0] = 0xFF, r.data()[1] = 0xFF; }, 0x10000},
        {"packet longer than the destination", [](Region&) {}, 3},
        {"capacity rewritten after attach", [](Region& r) { r.setU32(0, 0x7FFFFFFE), r.setU32(4, 100); }, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Region r(64);
        AudioRingBuffer ring;
        ASSERT_TRUE(ring.attach(r.bytes.data(), r.bytes.size()));
        auto p = pattern(4, 9);
        ASSERT_EQ(ring.writePacket(p.data(), 4), 6u);
        c.spoil(r);
        std::vector<uint8_t> out(c.destination);
        EXPECT_EQ(ring.readPacket(out.data(), c.destination), 0u);
        EXPECT_EQ(r.used(), 0u);
        EXPECT_EQ(r.readOffset(), 0u);
        EXPECT_EQ(r.writeOffset(), 0u);
        EXPECT_EQ(r.overflow(), 0);
        // The ring works again from the start.
        EXPECT_EQ(ring.writePacket(p.data(), 4), 6u);
        // The row with a 3-byte destination needs a larger one here, or the good 4-byte packet
        // would be refused again.
        out.resize(std::max<size_t>(out.size(), 4));
        EXPECT_EQ(ring.readPacket(out.data(), static_cast<uint32_t>(out.size())), 4u);
    }
    // The writer side: an out-of-range write offset or `used` is refused and flagged.
    for (auto spoil : {std::function<void(Region&)>([](Region& r) { r.setU32(8, 64); }),
                       std::function<void(Region&)>([](Region& r) { r.setU32(12, 100); })}) {
        Region r(64);
        AudioRingBuffer ring;
        ASSERT_TRUE(ring.attach(r.bytes.data(), r.bytes.size()));
        spoil(r);
        uint8_t byte = 0;
        // Unlike the reader, the writer does not repair the header: it stores nothing and raises
        // the flag. Clearing the ring is left to the next read.
        EXPECT_EQ(ring.write(&byte, 1), 0u);
        EXPECT_EQ(r.overflow(), 1);
    }
}

// A writer thread and a reader thread on one ring: every packet arrives once, whole and in
// order, which fails when data is published before it is copied.
TEST(AudioRingBuffer, OneWriterAndOneReaderAcrossThreads) {
    Region r(256);
    AudioRingBuffer writer, reader;
    ASSERT_TRUE(writer.attach(r.bytes.data(), r.bytes.size()));
    ASSERT_TRUE(reader.attach(r.bytes.data(), r.bytes.size()));
    // Together the packets are far larger than the 256-byte ring, so the offsets wrap many times
    // at changing positions.
    constexpr uint32_t kPackets = 20000;
    // Lets the producer look at the fill count without calling the reading functions, which would
    // reset the ring if the overflow flag were up.
    auto* header = reinterpret_cast<AudioRingBuffer::Header*>(r.bytes.data());
    std::thread producer([&] {
        uint8_t packet[40];
        for (uint32_t i = 0; i < kPackets;) {
            // Lengths run from 4 to 36, odd and even, so padding is covered too. The longest fits
            // both packet buffers and takes 38 bytes in the ring.
            uint32_t length = 4 + i % 33;
            std::memcpy(packet, &i, 4);
            for (uint32_t k = 4; k < length; ++k) packet[k] = static_cast<uint8_t>(i + k);
            // Wait for room rather than overflow, which would drop what is buffered.
            while (writer.capacity() - 1 - header->used.load() < length + (length & 1) + 2) std::this_thread::yield();
            // The room found by the loop above cannot shrink before this write, because this
            // thread alone adds data and the reader only takes it away.
            ASSERT_EQ(writer.writePacket(packet, length), length + (length & 1) + 2);
            ++i;
        }
    });
    uint32_t expected = 0;
    uint8_t packet[64];
    while (expected < kPackets) {
        uint32_t length = reader.readPacket(packet, sizeof packet);
        // A length of 0 can only mean that nothing is ready, since the shortest packet has 4
        // bytes.
        if (length == 0) {
            std::this_thread::yield();
            continue;
        }
        uint32_t seq;
        std::memcpy(&seq, packet, 4);
        // The number at the start of each packet exposes a lost, repeated or reordered one. The
        // length and the remaining bytes are then derived from it, which exposes a torn copy.
        ASSERT_EQ(seq, expected);
        ASSERT_EQ(length, 4 + seq % 33);
        for (uint32_t k = 4; k < length; ++k) ASSERT_EQ(packet[k], static_cast<uint8_t>(seq + k));
        ++expected;
    }
    producer.join();
}

}  // namespace
