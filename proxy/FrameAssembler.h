// The framing of the proxy's TCP stream: blobs back to back, each starting with its total
// length (4 bytes, little-endian, those four bytes included), nothing else between them.
//
// CFrameAssembler is the receive side's buffer. The receive loop reads into FreeSpace(), tells
// Commit how many bytes came, and once a frame is complete hands Frame() (exactly that frame's
// bytes, never the ones behind it) to the analysis, then DropFrame(). The buffer starts at
// 14000 bytes; for a larger frame it grows as the frame's bytes arrive (doubling whenever it is
// full, never past the frame's length), so a peer that announces 50 MB and sends little pins
// little; it shrinks back to 14000 bytes after the frame. A length field below 4 or above 52,428,800 is refused
// (State::BadLength) before anything is allocated for it; the connection is then closed.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CFrameAssembler
{
  public:
    static constexpr std::uint32_t kInitialCapacity = 14000;
    static constexpr std::uint32_t kMinFrameLength = 4;
    static constexpr std::uint32_t kMaxFrameLength = 52428800;

    enum class State {
        NeedMore,   // the next frame is not complete yet
        FrameReady, // Frame() holds a complete frame
        BadLength,  // the next frame's length field is out of bounds: close the connection
    };

    CFrameAssembler();
    CFrameAssembler(const CFrameAssembler&) = delete;
    CFrameAssembler& operator=(const CFrameAssembler&) = delete;

    // Where the next Receive writes, and how much it may write (never 0 while State() is
    // NeedMore).
    BYTE* FreeSpace() { return m_data.get() + m_held; }
    std::size_t FreeSize() const { return m_capacity - m_held; }
    // Counts n bytes written into FreeSpace() (n <= FreeSize()); grows a full buffer towards the
    // frame's length once its length field is known and larger than the buffer.
    State Commit(std::size_t n);

    State GetState() const { return m_state; }
    // The complete frame (valid while State() is FrameReady).
    const BYTE* Frame() const { return m_data.get(); }
    std::size_t FrameLength() const { return m_expected; }
    // Drops the frame: moves the bytes behind it to the front, reads the next length field when
    // it is there, and shrinks a grown buffer back once it holds fewer than 14000 bytes.
    State DropFrame();

    std::size_t Capacity() const { return m_capacity; }
    std::size_t Held() const { return m_held; }
    // The length of the next frame, 0 while unknown.
    std::size_t Expected() const { return m_expected; }
    // Back to an empty buffer of the initial capacity.
    void Reset();

  private:
    State Evaluate();
    void Resize(std::size_t capacity);

    std::unique_ptr<BYTE[]> m_data;
    std::size_t m_capacity = 0;
    std::size_t m_held = 0;
    std::size_t m_expected = 0; // 0: unknown
    State m_state = State::NeedMore;
};
