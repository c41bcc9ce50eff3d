/*
 * Accumulates received bytes in one heap buffer and cuts length-prefixed frames from it. Commit
 * and DropFrame both end in Evaluate, which derives the state from the held and expected counts. A
 * frame has to be dropped before the next one is examined, since frames start at offset zero.
 */
#include "proxy/FrameAssembler.h"

#include "platform/base/Bytes.h"

#include <algorithm>
#include <cstring>

CFrameAssembler::CFrameAssembler()
{
    Reset();
}

void CFrameAssembler::Reset()
{
    m_data = std::make_unique_for_overwrite<BYTE[]>(kInitialCapacity);
    m_capacity = kInitialCapacity;
    m_held = 0;
    m_expected = 0;
    m_state = State::NeedMore;
}

// Copies just the held bytes, so capacity must be at least m_held; both callers keep to that.
void CFrameAssembler::Resize(std::size_t capacity)
{
    if (capacity == m_capacity) return;
    auto data = std::make_unique_for_overwrite<BYTE[]>(capacity);
    if (m_held > 0) std::memcpy(data.get(), m_data.get(), m_held);
    m_data = std::move(data);
    m_capacity = capacity;
}

CFrameAssembler::State CFrameAssembler::Evaluate()
{
    // A bad length sticks until Reset, since no later frame boundary can be found.
    if (m_state == State::BadLength) return m_state;
    if (m_expected == 0 && m_held >= 4) {
        const std::uint32_t length = dcs::base::LoadLe32(m_data.get());
        if (length < kMinFrameLength || length > kMaxFrameLength) return m_state = State::BadLength;
        m_expected = length;
    }
    // For a 50000-byte frame the capacity goes 14000, 28000, then 50000 rather than 56000.
    if (m_expected == 0 || m_held < m_expected) {
        // A full buffer grows for the bytes still to come (doubling, never past the frame's
        // length): what a length field announces is only reserved as its bytes arrive.
        if (m_held == m_capacity) Resize(std::min(m_expected, std::max(m_capacity * 2, std::size_t{kInitialCapacity})));
        return m_state = State::NeedMore;
    }
    return m_state = State::FrameReady;
}

CFrameAssembler::State CFrameAssembler::Commit(std::size_t n)
{
    if (n > FreeSize()) n = FreeSize();
    m_held += n;
    return Evaluate();
}

CFrameAssembler::State CFrameAssembler::DropFrame()
{
    if (m_state != State::FrameReady) return m_state;
    const std::size_t rest = m_held - m_expected;
    if (rest > 0) std::memmove(m_data.get(), m_data.get() + m_expected, rest);
    m_held = rest;
    m_expected = 0;
    m_state = State::NeedMore;
    if (m_capacity > kInitialCapacity && m_held < kInitialCapacity) Resize(kInitialCapacity);
    return Evaluate();
}
