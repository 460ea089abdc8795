/*
 * Checks OI_MBUF, a message made of cells that hold bytes inline, point to borrowed or owned data,
 * or nest another mbuf. Cases fill one with Append, AppendMbuf or Wrap, then read it with
 * PullBytes through a window that SetWindow, Advance and Rewind move along the cells. Ownership is
 * checked by comparing liveAllocations before and after, so a leaked cell shows up as a count that
 * does not return to its base.
 */
#include <string.h>

#include <numeric>
#include <vector>

#include "stack/runtime/mbuf.h"
#include "testing/stack/runtime_fixture.h"

using runtime_test::RuntimeTest;

class MbufTest : public RuntimeTest {
protected:
    // Values count up and wrap at 256: bytes(100, 200) runs from 200 to 255 and then from 0 to 43.
    std::vector<OI_BYTE> bytes(size_t n, OI_BYTE start = 0) {
        std::vector<OI_BYTE> v(n);
        std::iota(v.begin(), v.end(), start);
        return v;
    }
    // Shrinks the result to the count PullBytes reports, so the size of the vector tells how much
    // was really delivered. Asking for more than is left is allowed.
    std::vector<OI_BYTE> pull(OI_MBUF* m, OI_UINT16 n) {
        std::vector<OI_BYTE> out(n);
        out.resize(OI_MBUF_PullBytes(out.data(), m, n));
        return out;
    }
};

TEST_F(MbufTest, InitLimitsCallerStorageToFourCells) {
    OI_MBUF_STORAGE s;
    EXPECT_EQ(OI_MBUF_Init(&s.mbuf, 4), OI_OK);
    EXPECT_EQ(OI_MBUF_Init(&s.mbuf, 5), OI_STATUS_MBUF_OVERFLOW);
    // Starts over with a single cell, so that the second append below finds no room.
    ASSERT_EQ(OI_MBUF_Init(&s.mbuf, 1), OI_OK);
    auto d = bytes(4);
    EXPECT_EQ(OI_MBUF_Append(&s.mbuf, d.data(), 4, MBUF_KEEP), OI_OK);
    EXPECT_EQ(OI_MBUF_Append(&s.mbuf, d.data(), 4, MBUF_KEEP), OI_STATUS_MBUF_OVERFLOW);
    EXPECT_EQ(OI_MBUF_Append(&s.mbuf, d.data(), 0, MBUF_KEEP), OI_OK);  // nothing to add
    // The mbuf is full here too, yet the answer is the parameter error: the way is checked before
    // the room.
    EXPECT_EQ(OI_MBUF_Append(&s.mbuf, d.data(), 4, (OI_MBUF_DATA_WAY)3), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_MBUF_NumBytes(&s.mbuf), 4);
    OI_MBUF_Clear(&s.mbuf);
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(MbufTest, SmallCopiesStayInTheCellAndOwnedDataIsFreed) {
    OI_MBUF* m = OI_MBUF_Alloc(4);
    ASSERT_NE(m, nullptr);
    auto eight = bytes(8), nine = bytes(9, 100), ref = bytes(20, 50);
    // Taken after the mbuf itself was allocated, so later differences count cell data alone.
    size_t base = liveAllocations();
    ASSERT_EQ(OI_MBUF_Append(m, eight.data(), 8, MBUF_COPY), OI_OK);
    // Eight bytes fit inside the cell without an allocation; the nine appended next need a block
    // of their own.
    EXPECT_EQ(OI_MBUF_Cells(m)[0].kind, OI_MBUF_CELL_INLINE);
    EXPECT_EQ(liveAllocations(), base);
    ASSERT_EQ(OI_MBUF_Append(m, nine.data(), 9, MBUF_COPY), OI_OK);
    EXPECT_EQ(OI_MBUF_Cells(m)[1].kind, OI_MBUF_CELL_ALLOC);
    EXPECT_EQ(liveAllocations(), base + 1);
    ASSERT_EQ(OI_MBUF_Append(m, ref.data(), 20, MBUF_KEEP), OI_OK);
    // MBUF_FREE hands the buffer over to the mbuf, so it must come from OI_Malloc and the test
    // must not free it again.
    OI_BYTE* owned = static_cast<OI_BYTE*>(OI_Malloc(3));
    memcpy(owned, "abc", 3);
    ASSERT_EQ(OI_MBUF_Append(m, owned, 3, MBUF_FREE), OI_OK);
    EXPECT_EQ(OI_MBUF_NumBytes(m), 40);

    std::vector<OI_BYTE> expect = eight;
    expect.insert(expect.end(), nine.begin(), nine.end());
    expect.insert(expect.end(), ref.begin(), ref.end());
    expect.insert(expect.end(), {'a', 'b', 'c'});
    // Copied cells no longer depend on the caller's buffers.
    memset(eight.data(), 0xEE, 8);
    memset(nine.data(), 0xEE, 9);
    std::vector<OI_BYTE> got = pull(m, 100);
    EXPECT_EQ(got.size(), 40u);
    // Compared with fresh sequences, since the source buffers were overwritten above.
    EXPECT_EQ(std::vector<OI_BYTE>(got.begin(), got.begin() + 8), bytes(8));
    EXPECT_EQ(std::vector<OI_BYTE>(got.begin() + 8, got.begin() + 17), bytes(9, 100));
    EXPECT_EQ(std::vector<OI_BYTE>(got.begin() + 17, got.end()),
              std::vector<OI_BYTE>(expect.begin() + 17, expect.end()));

    OI_MBUF_Clear(m);  // frees the 9-byte copy and the owned buffer, not the referenced one
    EXPECT_EQ(liveAllocations(), base);
    EXPECT_EQ(ref[0], 50);
    OI_MBUF_Free(m);
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(MbufTest, WindowsCutAMbufIntoFragments) {
    // The three cells of 120, 80 and 100 bytes form one run of offsets 0 to 299. With windows of
    // 100, the second fragment spans the first two cells (20 + 80 bytes) and the third is exactly
    // the last cell.
    auto a = bytes(120), b = bytes(80, 120), c = bytes(100, 200);
    OI_MBUF* m = OI_MBUF_Alloc(3);
    OI_MBUF_Append(m, a.data(), 120, MBUF_KEEP);
    OI_MBUF_Append(m, b.data(), 80, MBUF_KEEP);
    OI_MBUF_Append(m, c.data(), 100, MBUF_KEEP);
    ASSERT_EQ(OI_MBUF_NumBytes(m), 300);

    std::vector<OI_BYTE> all;
    EXPECT_EQ(OI_MBUF_SetWindow(m, 100), 100);
    for (int fragment = 0; fragment < 3; ++fragment) {
        auto got = pull(m, 150);  // more than the window: the window's length
        EXPECT_EQ(got.size(), 100u);
        all.insert(all.end(), got.begin(), got.end());
        // Advance returns the length of the window it moved to, which is 0 once the end is
        // reached.
        EXPECT_EQ(OI_MBUF_Advance(m, 100), fragment < 2 ? 100 : 0);
    }
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<OI_BYTE>(i)) << i;

    // A fragment not pulled to its end is skipped by Advance; the last one is short.
    OI_MBUF_SetWindow(m, 50);
    // The loop left the mbuf at its end, so getting ten bytes here shows that SetWindow also goes
    // back to the start.
    EXPECT_EQ(pull(m, 10).size(), 10u);
    // Moves past the whole 50-byte window, not just the ten bytes pulled. 300 - 50 leaves 250, so
    // the 260 asked for is cut to that, and the next byte read has the value 50.
    EXPECT_EQ(OI_MBUF_Advance(m, 260), 250);
    EXPECT_EQ(pull(m, 1).at(0), 50);
    OI_MBUF_Rewind(m);
    EXPECT_EQ(OI_MBUF_NumBytes(m), 300);
    EXPECT_EQ(OI_MBUF_SetWindow(m, 400), 300);
    OI_MBUF_Free(m);
}

TEST_F(MbufTest, NestedMbufIsReadThroughAndReturnedUntouched) {
    auto head = bytes(4, 0xA0), payload = bytes(30), tail = bytes(2, 0xF0);
    OI_MBUF* inner = OI_MBUF_Alloc(2);
    OI_MBUF_Append(inner, payload.data(), 10, MBUF_KEEP);
    OI_MBUF_Append(inner, payload.data() + 10, 20, MBUF_COPY);
    OI_MBUF_STORAGE outer;
    OI_MBUF_Init(&outer.mbuf, 3);
    OI_MBUF_Append(&outer.mbuf, head.data(), 4, MBUF_COPY);
    ASSERT_EQ(OI_MBUF_AppendMbuf(&outer.mbuf, inner), OI_OK);
    OI_MBUF_Append(&outer.mbuf, tail.data(), 2, MBUF_COPY);
    EXPECT_EQ(OI_MBUF_NumBytes(&outer.mbuf), 36);
    // Head, inner and tail have used the three cells; a nested mbuf takes one cell whatever its
    // length.
    EXPECT_EQ(OI_MBUF_AppendMbuf(&outer.mbuf, inner), OI_STATUS_MBUF_OVERFLOW);

    // Seven bytes are the 4 of the head plus 3 of the payload, so the window ends inside the
    // nested mbuf and the next one must resume there.
    OI_MBUF_SetWindow(&outer.mbuf, 7);
    auto first = pull(&outer.mbuf, 7);
    OI_MBUF_Advance(&outer.mbuf, 100);
    auto rest = pull(&outer.mbuf, 100);
    first.insert(first.end(), rest.begin(), rest.end());
    std::vector<OI_BYTE> expect = head;
    expect.insert(expect.end(), payload.begin(), payload.end());
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(first, expect);

    OI_MBUF_Clear(&outer.mbuf);
    // Clearing the outer mbuf does not free the nested one, and its length and read position are
    // as they were before nesting. The test still owns it and frees it below.
    EXPECT_EQ(inner->numBytes, 30);
    EXPECT_EQ(inner->currCell, 0);
    EXPECT_EQ(inner->readPos, 0);
    EXPECT_EQ(pull(inner, 30), payload);
    OI_MBUF_Free(inner);
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(MbufTest, CopyIsDeepAndReportsAllocationFailure) {
    auto big = bytes(40), small = bytes(3, 9), nested = bytes(12, 77);
    OI_MBUF* inner = OI_MBUF_Wrap(nested.data(), 12, MBUF_KEEP);
    OI_MBUF* m = OI_MBUF_Alloc(3);
    OI_MBUF_Append(m, big.data(), 40, MBUF_KEEP);
    OI_MBUF_Append(m, small.data(), 3, MBUF_COPY);
    OI_MBUF_AppendMbuf(m, inner);

    OI_MBUF* copy = nullptr;
    ASSERT_EQ(OI_MBUF_Copy(m, 2, &copy), OI_OK);
    // Three cells in the source plus the two extra ones asked for.
    EXPECT_EQ(copy->allocCells, 5);
    EXPECT_EQ(OI_MBUF_Append(copy, small.data(), 3, MBUF_COPY), OI_OK);  // the extra cells are usable
    // Wiping the sources shows that the copy has bytes of its own, even for cells that were only
    // referenced in the original and inside the nested mbuf.
    memset(big.data(), 0, big.size());
    memset(nested.data(), 0, nested.size());
    auto got = pull(copy, 100);
    // 40 + 3 + 12 copied bytes and the 3 appended afterwards. The second cell therefore starts at
    // offset 40 and the nested data at 43.
    ASSERT_EQ(got.size(), 58u);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(got[40], 9);
    EXPECT_EQ(got[43], 77);
    OI_MBUF_Free(copy);

    // Any allocation failing fails the whole copy: nothing truncated, nothing leaked.
    size_t before = liveAllocations();
    // Lets 0, 1 and then 2 allocations through, so the copy breaks down at its first, second and
    // third one in turn.
    for (int allowed = 0; allowed < 3; ++allowed) {
        OI_MEMMGR_FailAfter(allowed);
        // A junk value, so that the null check below proves Copy wrote to the pointer on failure.
        copy = reinterpret_cast<OI_MBUF*>(1);
        EXPECT_EQ(OI_MBUF_Copy(m, 0, &copy), OI_STATUS_OUT_OF_MEMORY) << allowed;
        EXPECT_EQ(copy, nullptr);
        OI_MEMMGR_FailAfter(-1);
        EXPECT_EQ(liveAllocations(), before);
    }
    OI_MBUF_Free(m);
    // Freeing the outer mbuf left the nested one alone, so it needs its own call; compare
    // OI_MBUF_FreeRecursive.
    OI_MBUF_Free(inner);
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(MbufTest, WrapAndUnwrap) {
    auto d = bytes(16);
    OI_MBUF* m = OI_MBUF_Wrap(d.data(), 16, MBUF_KEEP);
    ASSERT_NE(m, nullptr);
    const OI_BYTE* out = nullptr;
    OI_UINT16 len = 0;
    // Unwrap also releases the mbuf: m is reused without a Free, and the count at the end is still
    // zero.
    OI_MBUF_Unwrap(m, &out, &len);
    EXPECT_EQ(out, d.data());
    EXPECT_EQ(len, 16);
    m = OI_MBUF_Wrap(nullptr, 0, MBUF_KEEP);
    ASSERT_NE(m, nullptr);
    // Wrapping no data gives a valid mbuf without cells, not a null pointer.
    EXPECT_EQ(m->allocCells, 0);
    OI_MBUF_Unwrap(m, &out, &len);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0);

    OI_MEMMGR_FailAfter(1);  // the header fits, the copy does not
    // Wrap must give back the header it already has when the copy fails, or the count below would
    // be 1.
    EXPECT_EQ(OI_MBUF_Wrap(d.data(), 16, MBUF_COPY), nullptr);
    OI_MEMMGR_FailAfter(-1);
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(MbufTest, FreeRecursiveReleasesNestedMbufs) {
    auto d = bytes(20);
    OI_MBUF* inner = OI_MBUF_Wrap(d.data(), 20, MBUF_COPY);
    OI_MBUF* outer = OI_MBUF_Alloc(1);
    OI_MBUF_AppendMbuf(outer, inner);
    OI_MBUF_FreeRecursive(outer);
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(MbufTest, MemCopyReverse) {
    const OI_BYTE src[6] = {1, 2, 3, 4, 5, 6};
    OI_BYTE dst[6];
    // The result points one past the last byte written, so a caller can go on writing from there.
    EXPECT_EQ(OI_MemCopyReverse(dst, src, 6), dst + 6);
    const OI_BYTE expect[6] = {6, 5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(dst, expect, 6), 0);
}
