#pragma once

#include <cstdint>
#include <string>

#include "Server/core/RefCounted.h"

// An immutable, shared byte string behind a one-pointer handle. A null handle reads as zero
// bytes and compares equal to an empty buffer; copying a handle shares the block.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer& other);
    ByteBuffer(ByteBuffer&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    ~ByteBuffer();
    ByteBuffer& operator=(const ByteBuffer& other);
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;

    // A copy of the bytes in one allocation; a length of 0 still gives a non-null handle.
    static ByteBuffer create(const void* bytes, uint32_t length);

    bool isNull() const { return block_ == nullptr; }
    const uint8_t* bytes() const;
    uint32_t length() const;
    // Copies every byte; the destination has room for length() bytes.
    uint32_t copyTo(void* destination) const;
    // The part of [offset, offset + count) that lies inside the buffer: the number of bytes
    // copied, 0 when the range starts past the end.
    uint32_t copyRange(void* destination, uint32_t offset, uint32_t count) const;
    // 0 for an index past the end.
    uint8_t byteAt(uint32_t index) const;

    bool operator==(const ByteBuffer& other) const;
    bool operator!=(const ByteBuffer& other) const { return !(*this == other); }
    bool operator<(const ByteBuffer& other) const;
    // Upper-case hexadecimal pairs separated by blanks; "NULL" for a null handle.
    std::string toString() const;

    // The block's reference count (0 for a null handle), for tests of sharing.
    int32_t retainCount() const;

  private:
    struct Block;
    explicit ByteBuffer(Block* block) : block_(block) {}
    Block* block_ = nullptr;
};

// The 16 bytes in stored order in the 8-4-4-4-12 form, upper case.
std::string uuidToString(const uint8_t uuid[16]);
