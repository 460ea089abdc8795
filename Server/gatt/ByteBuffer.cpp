#include "Server/gatt/ByteBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

// The header and the bytes share one allocation.
struct ByteBuffer::Block final : RefCounted {
    uint32_t length;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    explicit Block(uint32_t n) : length(n) {}
    static void* operator new(size_t size, uint32_t extra) { return ::operator new(size + extra); }
    static void operator delete(void* p) { ::operator delete(p); }
    static void operator delete(void* p, uint32_t) { ::operator delete(p); }
};

ByteBuffer::ByteBuffer(const ByteBuffer& other) : block_(other.block_) {
    if (block_) block_->retain();
}

ByteBuffer::~ByteBuffer() {
    if (block_) block_->release();
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
    if (block_ == other.block_) return *this;
    if (block_) block_->release();
    block_ = other.block_;
    if (block_) block_->retain();
    return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this == &other) return *this;
    if (block_) block_->release();
    block_ = other.block_;
    other.block_ = nullptr;
    return *this;
}

ByteBuffer ByteBuffer::create(const void* bytes, uint32_t length) {
    Block* block = new (length) Block(length);
    if (length) std::memcpy(block->data(), bytes, length);
    return ByteBuffer(block);
}

const uint8_t* ByteBuffer::bytes() const {
    return block_ ? block_->data() : nullptr;
}

uint32_t ByteBuffer::length() const {
    return block_ ? block_->length : 0;
}

uint32_t ByteBuffer::copyTo(void* destination) const {
    uint32_t n = length();
    if (n) std::memcpy(destination, block_->data(), n);
    return n;
}

uint32_t ByteBuffer::copyRange(void* destination, uint32_t offset, uint32_t count) const {
    uint32_t n = length();
    if (offset >= n) return 0;
    count = std::min(count, n - offset);
    std::memcpy(destination, block_->data() + offset, count);
    return count;
}

uint8_t ByteBuffer::byteAt(uint32_t index) const {
    return index < length() ? block_->data()[index] : 0;
}

bool ByteBuffer::operator==(const ByteBuffer& other) const {
    uint32_t n = length();
    if (n != other.length()) return false;
    return n == 0 || std::memcmp(bytes(), other.bytes(), n) == 0;
}

bool ByteBuffer::operator<(const ByteBuffer& other) const {
    uint32_t a = length(), b = other.length();
    uint32_t n = std::min(a, b);
    if (n) {
        int c = std::memcmp(bytes(), other.bytes(), n);
        if (c != 0) return c < 0;
    }
    return a < b;
}

std::string ByteBuffer::toString() const {
    if (!block_) return "NULL";
    std::string out;
    out.reserve(block_->length * 3);
    char pair[4];
    for (uint32_t i = 0; i < block_->length; ++i) {
        std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", block_->data()[i]);
        out += pair;
    }
    return out;
}

int32_t ByteBuffer::retainCount() const {
    return block_ ? block_->retainCount() : 0;
}

std::string uuidToString(const uint8_t u[16]) {
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return text;
}
