#pragma once

#include <cstdint>

#include "Server/gatt/ByteBuffer.h"

// 0 little-endian, 1 big-endian; any other value reads and writes as little-endian.
using ByteOrder = int32_t;
inline constexpr ByteOrder kByteOrderLittleEndian = 0;
inline constexpr ByteOrder kByteOrderBigEndian = 1;

// Reads 16-bit values from a buffer it holds a reference to.
class ByteBufferReader {
  public:
    ByteBufferReader(ByteOrder byteOrder, ByteBuffer buffer)
        : byteOrder_(byteOrder), buffer_(std::move(buffer)) {}

    // Fewer than two bytes left: answers 0 and stays where it is.
    uint16_t readUInt16() {
        uint8_t b[2] = {};
        if (buffer_.length() < 2 || position_ > buffer_.length() - 2) return 0;
        position_ += buffer_.copyRange(b, position_, 2);
        return byteOrder_ == kByteOrderBigEndian ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
    }
    uint32_t position() const { return position_; }

  private:
    ByteOrder byteOrder_;
    ByteBuffer buffer_;
    uint32_t position_ = 0;
};
