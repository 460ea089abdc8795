/*
 * Builds a byte sequence in memory, with the byte order of 16-bit values fixed at construction.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "Server/managers/ByteBufferReader.h"

// Appends 8- and 16-bit values; the owner reads bytes() directly.
class ByteBufferWriter {
  public:
    explicit ByteBufferWriter(ByteOrder byteOrder) : byteOrder_(byteOrder) {}

    void appendUInt8(uint8_t v) { bytes_.push_back(v); }
    // 0x1234 is appended as 12 34 in big-endian order and as 34 12 for any other order value.
    void appendUInt16(uint16_t v) {
        if (byteOrder_ == kByteOrderBigEndian) {
            bytes_.push_back(uint8_t(v >> 8));
            bytes_.push_back(uint8_t(v));
        } else {
            bytes_.push_back(uint8_t(v));
            bytes_.push_back(uint8_t(v >> 8));
        }
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // The pointer is good only until the next append, which may move the storage.
    const uint8_t* data() const { return bytes_.data(); }
    size_t length() const { return bytes_.size(); }

  private:
    ByteOrder byteOrder_;
    std::vector<uint8_t> bytes_;
};
