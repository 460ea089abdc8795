#include "testing/fuzz/records.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// A record as offsets into the input, so that a case says where its bytes are.
struct Seen {
    uint8_t kind;
    size_t offset;
    size_t length;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> walk(const std::vector<uint8_t>& input) {
    std::vector<Seen> seen;
    for (const fuzzrecords::Record& r : fuzzrecords::Records(input.data(), input.size()))
        seen.push_back({r.kind, static_cast<size_t>(r.bytes - input.data()), r.length});
    return seen;
}

struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::vector<Seen> records;
};

// The committed corpora were written for this framing: any change to it shows here first.
TEST(FuzzRecords, SplitsInputsAsTheCorporaWereWritten) {
    const Case cases[] = {
        {"empty", {}, {}},
        {"a lone kind byte", {7}, {}},
        {"one record", {1, 2, 0xAA, 0xBB}, {{1, 2, 2}}},
        {"an empty record", {4, 0}, {{4, 2, 0}}},
        {"the whole kind byte", {0x85, 1, 9}, {{0x85, 2, 1}}},
        {"two records", {1, 1, 0xAA, 2, 2, 0xBB, 0xCC}, {{1, 2, 1}, {2, 5, 2}}},
        {"a length past the end is cut", {3, 200, 1, 2}, {{3, 2, 2}}},
        {"a cut header ends the run", {1, 0, 2}, {{1, 2, 0}}},
        {"a header at the very end", {1, 1, 9, 5, 0}, {{1, 2, 1}, {5, 5, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.input), c.records) << c.name;
}

TEST(FuzzRecords, NullEmptyInputHasNoRecords) {
    const fuzzrecords::Records records(nullptr, 0);
    EXPECT_TRUE(records.begin() == records.end());
}

}  // namespace
