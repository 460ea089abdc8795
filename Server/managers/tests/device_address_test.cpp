#include <gtest/gtest.h>

#include <cstring>

#include "Server/managers/ByteBufferWriter.h"
#include "Server/managers/DeviceAddress.h"

namespace {

TEST(DeviceAddressText, Format) {
    BD_ADDR a{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};
    EXPECT_EQ(bdAddrToString(a), "00:1A:7D:DA:71:13");
}

TEST(DeviceAddressText, Parse) {
    const BD_ADDR want{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};
    for (const char* text : {"00:1A:7D:DA:71:13", "001A7DDA7113", "00:1a:7d:Da:71:13",
                             " \t00:1A:7D:DA:71:13 trailing", "00:1A:7D:DA:71:13:", "001A:7DDA71:13"}) {
        BD_ADDR a{};
        EXPECT_TRUE(bdAddrFromString(a, text)) << text;
        EXPECT_EQ(std::memcmp(a.addr, want.addr, 6), 0) << text;
    }
    for (const char* text : {"00:1A:7D:DA:71", "00:1A:7D:DG:71:13", "", "0:1A:7D:DA:71:13",
                             "00::1A:7D:DA:71:13", "00-1A-7D-DA-71-13"}) {
        BD_ADDR a{};
        EXPECT_FALSE(bdAddrFromString(a, text)) << text;
    }
    // Bytes read before the failure stay.
    BD_ADDR a{};
    EXPECT_FALSE(bdAddrFromString(a, "AB:CD:XX"));
    EXPECT_EQ(a.addr[0], 0xAB);
    EXPECT_EQ(a.addr[1], 0xCD);
    EXPECT_FALSE(bdAddrFromString(a, nullptr));
}

TEST(ServiceUuidHash, CrcPlacesTheUuid) {
    struct Case {
        BluetoothUUID uuid;
        uint8_t byte, bit;
    };
    const uint8_t full110B[16] = {0x00, 0x00, 0x11, 0x0B, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    const uint8_t bytes32[4] = {0x00, 0x00, 0x11, 0x0B};
    Case cases[] = {
        {BluetoothUUID::fromUInt16(0x110B), 2, 0},       // CRC 0x10
        {BluetoothUUID::fromBytes(full110B, 16), 2, 0},  // the same UUID at full width
        {BluetoothUUID::fromBytes(bytes32, 4), 5, 2},    // CRC 0xAA: not on the base UUID
        {BluetoothUUID(), 0, 0},                         // sixteen zeros
    };
    for (const Case& c : cases) {
        uint8_t byte = 99, bit = 99;
        hashServiceUuid(c.uuid, byte, bit);
        EXPECT_EQ(byte, c.byte) << c.uuid.toString();
        EXPECT_EQ(bit, c.bit) << c.uuid.toString();
    }
}

TEST(BloomFilter, Crc8SetsOneBitPerItem) {
    // The catalogue check value of this CRC-8.
    EXPECT_EQ(bloomFilterBit(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xF4);
    uint8_t filter[32] = {};
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_FALSE(bloomFilterContains(filter, 256, abc, 3));
    EXPECT_TRUE(bloomFilterAdd(filter, 256, abc, 3));
    EXPECT_EQ(filter[11], 0x80);  // CRC 0x5F: byte 11, bit 7
    for (int i = 0; i < 32; ++i) {
        if (i != 11) {
            EXPECT_EQ(filter[i], 0) << i;
        }
    }
    EXPECT_TRUE(bloomFilterContains(filter, 256, abc, 3));
    EXPECT_FALSE(bloomFilterAdd(filter, 256, abc, 3));
    // The empty item is bit 0.
    EXPECT_TRUE(bloomFilterAdd(filter, 256, abc, 0));
    EXPECT_EQ(filter[0], 0x01);
}

TEST(ByteBufferReaderWriter, ByteOrders) {
    struct Case {
        ByteOrder order;
        uint8_t first, second;
        uint16_t read;
    } cases[] = {{kByteOrderBigEndian, 0x12, 0x34, 0x1234},
                 {kByteOrderLittleEndian, 0x34, 0x12, 0x3412},
                 {7, 0x34, 0x12, 0x3412}};
    for (const Case& c : cases) {
        ByteBufferWriter w(c.order);
        EXPECT_EQ(w.length(), 0u);
        w.appendUInt16(0x1234);
        w.appendUInt8(0xAB);
        ASSERT_EQ(w.length(), 3u);
        EXPECT_EQ(w.bytes()[0], c.first);
        EXPECT_EQ(w.bytes()[1], c.second);
        EXPECT_EQ(w.bytes()[2], 0xAB);

        const uint8_t in[] = {0x12, 0x34};
        ByteBufferReader r(c.order, ByteBuffer::create(in, 2));
        EXPECT_EQ(r.readUInt16(), c.read);
        EXPECT_EQ(r.position(), 2u);
    }
}

TEST(ByteBufferReaderWriter, ReadingPastTheEndAnswersZeroAndStays) {
    const uint8_t in[] = {0x01, 0x02, 0x03};
    ByteBufferReader r(kByteOrderBigEndian, ByteBuffer::create(in, 3));
    EXPECT_EQ(r.readUInt16(), 0x0102);
    EXPECT_EQ(r.readUInt16(), 0);
    EXPECT_EQ(r.position(), 2u);
    ByteBufferReader empty(kByteOrderBigEndian, ByteBuffer());
    EXPECT_EQ(empty.readUInt16(), 0);
    EXPECT_EQ(empty.position(), 0u);
}

}  // namespace
