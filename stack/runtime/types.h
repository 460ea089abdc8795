#pragma once

// Basic types of the host stack. The stack is plain functions over global state records;
// these are the shapes every module shares.

#include <cstddef>
#include <cstdint>

typedef uint8_t OI_UINT8;
typedef uint16_t OI_UINT16;
typedef uint32_t OI_UINT32;
typedef uint64_t OI_UINT64;
typedef int8_t OI_INT8;
typedef int16_t OI_INT16;
typedef int32_t OI_INT32;
typedef int64_t OI_INT64;
typedef char OI_CHAR;
typedef uint8_t OI_BYTE;
typedef uint16_t OI_CHAR16;
typedef int OI_INT;
typedef unsigned OI_UINT;

typedef OI_UINT8 OI_BOOL;
typedef OI_BOOL BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define OI_BD_ADDR_BYTE_SIZE 6

// A device address, most significant byte first (the order of its text form).
typedef struct {
    OI_UINT8 addr[OI_BD_ADDR_BYTE_SIZE];
} BD_ADDR;

// Monotonic time since boot.
typedef struct {
    OI_UINT32 seconds;
    OI_UINT16 mseconds;  // 0..999
} OI_TIME;

// A 128-bit UUID: the most significant 32 bits in host order, then the remaining 12 bytes in
// transmission order.
#define OI_BT_UUID128_SIZE 16
typedef struct {
    OI_UINT32 ms32bits;
    OI_UINT8 base[OI_BT_UUID128_SIZE - sizeof(OI_UINT32)];
} OI_UUID128;

#define OI_ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define OI_MIN(a, b) (((a) < (b)) ? (a) : (b))
#define OI_MAX(a, b) (((a) > (b)) ? (a) : (b))
