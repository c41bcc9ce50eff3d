// The receive side's framing on plain byte buffers: frames back to back, split anywhere,
// the buffer's growth and shrinking, and refused length fields.
#include "proxy/FrameAssembler.h"

#include "platform/base/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// A frame starts with its total length as a little-endian 32-bit number, and those four bytes are
// counted in it. The receiver copies at most FreeSize bytes to FreeSpace and reports them with
// Commit. While the state is FrameReady it reads the frame and calls DropFrame, whose result tells
// whether the next one is already complete. Both calls can change the buffer's capacity, so
// pointers are fetched anew each time. BadLength ends the stream for the feeding helper.
std::vector<BYTE> MakeFrame(std::uint32_t length, BYTE fill)
{
    std::vector<BYTE> frame(length, fill);
    // Writes four bytes, so length must be at least 4.
    dcs::base::StoreLe32(frame.data(), length);
    return frame;
}

// Feeds bytes in chunks of at most chunk bytes (and never more than the free space), collects
// every frame handed out.
struct Feeder {
    CFrameAssembler assembler;
    std::vector<std::vector<BYTE>> frames;
    bool bad = false;
    // The largest capacity seen right after a Commit, before dropping frames can shrink the buffer
    // again.
    std::size_t maxCapacity = 0;

    void Feed(const std::vector<BYTE>& bytes, std::size_t chunk)
    {
        std::size_t pos = 0;
        while (pos < bytes.size() && !bad) {
            const std::size_t n = std::min({chunk, bytes.size() - pos, assembler.FreeSize()});
            // With no free space the loop would never advance. Once the finished frames are
            // dropped, an assembler that is not in BadLength must have room for at least one byte.
            ASSERT_GT(n, 0u);
            std::memcpy(assembler.FreeSpace(), bytes.data() + pos, n);
            pos += n;
            CFrameAssembler::State state = assembler.Commit(n);
            maxCapacity = std::max(maxCapacity, assembler.Capacity());
            // One Commit can complete several frames, so all of them are taken before more bytes
            // are fed.
            while (state == CFrameAssembler::State::FrameReady) {
                // Copied out first, because DropFrame gives up the frame's bytes.
                frames.emplace_back(assembler.Frame(), assembler.Frame() + assembler.FrameLength());
                state = assembler.DropFrame();
            }
            bad = state == CFrameAssembler::State::BadLength;
        }
    }
};

} // namespace

TEST(FrameAssembler, FramesBackToBackSplitAnywhere)
{
    // The 4-byte frame is nothing but its length field. The largest has 14001 bytes, which is also
    // the most the buffer may grow to below.
    std::vector<std::vector<BYTE>> sent = {MakeFrame(10, 1),    MakeFrame(4, 2),     MakeFrame(18, 3),
                                           MakeFrame(13999, 4), MakeFrame(14000, 5), MakeFrame(14001, 6),
                                           MakeFrame(30, 7)};
    std::vector<BYTE> stream;
    for (const auto& f : sent)
        stream.insert(stream.end(), f.begin(), f.end());

    // A chunk of 1 splits every length field at each possible place, and 3 and 7 move the cuts
    // around within the frames. The last offers all 42062 bytes at once, which the feeder cuts
    // down to the free space.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        Feeder feeder;
        feeder.Feed(stream, chunk);
        EXPECT_FALSE(feeder.bad);
        EXPECT_EQ(feeder.frames, sent); // each frame once, in order, exactly its own bytes
        EXPECT_EQ(feeder.assembler.Held(), 0u);
        EXPECT_EQ(feeder.assembler.Capacity(), CFrameAssembler::kInitialCapacity); // shrunk back
        EXPECT_LE(feeder.maxCapacity, 14001u);                                     // grown exactly
    }
}

TEST(FrameAssembler, TwoFramesInOneReceiveAreBothReady)
{
    CFrameAssembler a;
    std::vector<BYTE> bytes = MakeFrame(10, 1);
    const std::vector<BYTE> second = MakeFrame(12, 2);
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.push_back(0x30); // the first byte of a third frame's length field
    std::memcpy(a.FreeSpace(), bytes.data(), bytes.size());
    ASSERT_EQ(a.Commit(bytes.size()), CFrameAssembler::State::FrameReady);
    EXPECT_EQ(a.FrameLength(), 10u);
    ASSERT_EQ(a.DropFrame(), CFrameAssembler::State::FrameReady);
    EXPECT_EQ(a.FrameLength(), 12u);
    // Index 4 is the first byte behind the length field; the fill value shows that this is the
    // second frame and not a remainder of the first.
    EXPECT_EQ(a.Frame()[4], 2);
    EXPECT_EQ(a.DropFrame(), CFrameAssembler::State::NeedMore);
    EXPECT_EQ(a.Held(), 1u);
    // Only one byte of the length field is there, so the length is not known yet and reads as 0.
    EXPECT_EQ(a.Expected(), 0u);
}

TEST(FrameAssembler, LargeFrameGrowsWithItsBytesAndShrinksAfter)
{
    CFrameAssembler a;
    std::vector<BYTE> big = MakeFrame(1000000, 9);
    // Only the length field goes in, announcing a million bytes of which none has come.
    std::memcpy(a.FreeSpace(), big.data(), 4);
    ASSERT_EQ(a.Commit(4), CFrameAssembler::State::NeedMore);
    // The announced length reserves nothing by itself.
    EXPECT_EQ(a.Capacity(), CFrameAssembler::kInitialCapacity);
    std::size_t fed = 4;
    CFrameAssembler::State state = CFrameAssembler::State::NeedMore;
    while (state == CFrameAssembler::State::NeedMore) {
        ASSERT_GT(a.FreeSize(), 0u);
        const std::size_t n = std::min<std::size_t>(a.FreeSize(), big.size() - fed);
        std::memcpy(a.FreeSpace(), big.data() + fed, n);
        fed += n;
        state = a.Commit(n);
        // Memory follows what was really received: after 100000 bytes the capacity may be 200000
        // at most, whatever length was announced. The next check stops the doubling at the frame's
        // own size.
        EXPECT_LE(a.Capacity(), std::max<std::size_t>(2 * fed, CFrameAssembler::kInitialCapacity));
        EXPECT_LE(a.Capacity(), big.size());
    }
    ASSERT_EQ(state, CFrameAssembler::State::FrameReady);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), a.Frame()));
    EXPECT_EQ(a.DropFrame(), CFrameAssembler::State::NeedMore);
    EXPECT_EQ(a.Capacity(), CFrameAssembler::kInitialCapacity);
}

// Lengths from 4 to 52428800, which is 50 * 1024 * 1024, are accepted. Anything below 4 could not
// even hold its own length field.
TEST(FrameAssembler, LengthFieldsOutOfBoundsAreRefusedWithoutAllocating)
{
    struct Case {
        std::uint32_t length;
        bool bad;
    } cases[] = {
        {0, true}, {1, true}, {3, true}, {4, false}, {52428800, false}, {52428801, true}, {0xFFFFFFFFu, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        CFrameAssembler a;
        BYTE field[4];
        dcs::base::StoreLe32(field, c.length);
        // Even byte by byte through the length field.
        CFrameAssembler::State state = CFrameAssembler::State::NeedMore;
        for (int i = 0; i < 4; ++i) {
            *a.FreeSpace() = field[i];
            state = a.Commit(1);
            // No verdict before the fourth byte, since a partly received number says nothing
            // certain about the length.
            if (i < 3) {
                EXPECT_EQ(state, CFrameAssembler::State::NeedMore);
            }
        }
        EXPECT_EQ(state == CFrameAssembler::State::BadLength, c.bad);
        if (c.bad) {
            EXPECT_EQ(a.Capacity(), CFrameAssembler::kInitialCapacity);
        }
        // This frame is complete with its length field, so it is ready at once, while the accepted
        // large one still waits for its bytes.
        if (c.length == 4) {
            EXPECT_EQ(state, CFrameAssembler::State::FrameReady);
        }
    }

    // A bad length behind a good frame: the good one is handed out first.
    CFrameAssembler a;
    std::vector<BYTE> bytes = MakeFrame(10, 1);
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    std::memcpy(a.FreeSpace(), bytes.data(), bytes.size());
    ASSERT_EQ(a.Commit(bytes.size()), CFrameAssembler::State::FrameReady);
    // Commit reported only the good frame; the bad length comes to light when that frame is
    // dropped, so the result of DropFrame must be checked too.
    EXPECT_EQ(a.DropFrame(), CFrameAssembler::State::BadLength);
    EXPECT_EQ(a.GetState(), CFrameAssembler::State::BadLength);
}
