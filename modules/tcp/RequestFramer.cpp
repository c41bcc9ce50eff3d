/*
 * Collects received bytes in m_pending and turns them into events appended to the caller's vector.
 * Feed adds the bytes and Cut takes out what is complete; while Holding is true the caller waits
 * and, after a silence, calls Pause to end the held request. m_bSkipNuls and m_bDropping carry the
 * state from one receive to the next.
 */
#include "modules/tcp/RequestFramer.h"

#include <cstring>

void CRequestFramer::Feed(const char* pData, std::size_t nLength, bool bMoreWaiting, std::vector<tagEvent>& out)
{
    // Needs nothing pending and nothing being dropped; the same byte inside a longer receive is
    // request text.
    if (nLength == 1 && m_pending.empty() && !m_bDropping && (pData[0] == 0x11 || pData[0] == 0x03)) {
        out.push_back({tagKind::Close, {}});
        return;
    }
    m_pending.append(pData, nLength);
    Cut(bMoreWaiting, out);
}

void CRequestFramer::Cut(bool bMoreWaiting, std::vector<tagEvent>& out)
{
    std::size_t pos = 0;
    for (;;) {
        // "AB", NUL, NUL, "CD" with nothing more waiting gives AB, skips the second NUL and gives
        // CD at once; a NUL opening the next receive is then skipped too.
        if (m_bSkipNuls) {
            while (pos < m_pending.size() && m_pending[pos] == '\0')
                ++pos;
            if (pos == m_pending.size()) break;
            m_bSkipNuls = false;
        }
        const std::size_t left = m_pending.size() - pos;
        const void* nul = std::memchr(m_pending.data() + pos, '\0', left);
        if (!nul) {
            if (m_bDropping) {
                pos = m_pending.size();
            } else if (left > kMaxRequest) {
                out.push_back({tagKind::TooLong, {}});
                m_bDropping = true;
                pos = m_pending.size();
            } else if (left > 0 && left < kHoldFrom && !bMoreWaiting) {
                out.push_back({tagKind::Request, m_pending.substr(pos)});
                pos = m_pending.size();
                // Its terminator may still come: NULs that follow end no request.
                m_bSkipNuls = true;
            }
            break;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nul) - m_pending.data());
        if (m_bDropping) {
            m_bDropping = false;
        } else if (end - pos > kMaxRequest) {
            out.push_back({tagKind::TooLong, {}});
        } else {
            out.push_back({tagKind::Request, m_pending.substr(pos, end - pos)});
        }
        pos = end + 1;
        m_bSkipNuls = true;
    }
    m_pending.erase(0, pos);
}

void CRequestFramer::Pause(std::vector<tagEvent>& out)
{
    // Held text is at most kMaxRequest bytes here, since Cut has already dropped anything longer.
    if (!m_bDropping && !m_pending.empty()) {
        out.push_back({tagKind::Request, m_pending});
        m_bSkipNuls = true;
    }
    m_pending.clear();
    m_bDropping = false;
}
