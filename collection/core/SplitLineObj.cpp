/*
 * Splits a line by overwriting each separator with a zero and recording where every field starts,
 * so the fields are C strings inside one shared buffer. The text comes from the constructor, or
 * from a caller who calls Reset, fills the buffer and then calls SplitInPlace. Pointers from
 * GetField point into that buffer, so refilling or resetting it changes or invalidates them.
 */
#include "collection/core/SplitLineObj.h"

#include <cstring>
#include <stdexcept>

CSplitLineObj::CSplitLineObj(const std::string& strLine, const std::string& strSeparators)
{
    m_Buffer.assign(strLine.begin(), strLine.end());
    m_Buffer.push_back('\0');
    Split(strLine.size(), strSeparators);
}

void CSplitLineObj::Reset()
{
    m_nCount = 0;
    m_Start.clear();
    if (m_Buffer.size() != LINE_BUFFER_SIZE)
        m_Buffer.assign(LINE_BUFFER_SIZE, '\0');
    else
        std::memset(m_Buffer.data(), 0, m_Buffer.size());
}

void CSplitLineObj::SplitInPlace()
{
    if (m_Buffer.empty()) Reset();
    // The text ends at its first zero; a buffer filled to the end is cut before its last byte.
    std::size_t n = strnlen(m_Buffer.data(), m_Buffer.size());
    if (n == m_Buffer.size()) {
        --n;
        m_Buffer[n] = '\0';
    }
    Split(n, ";");
}

void CSplitLineObj::Split(std::size_t nLength, const std::string& strSeparators)
{
    m_nCount = 0;
    m_Start.clear();
    m_Start.push_back(0);
    int nCount = 1;
    bool bLastWasSeparator = false;
    for (std::size_t i = 0; i < nLength; ++i) {
        const char c = m_Buffer[i];
        bLastWasSeparator = c != '\0' && strSeparators.find(c) != std::string::npos;
        if (!bLastWasSeparator) continue;
        m_Buffer[i] = '\0';
        // The 199th separator throws even as the last character; m_nCount is still 0 then, so
        // GetField answers null.
        if (++nCount > MAX_FIELDS) {
            m_Start.clear();
            throw std::out_of_range("CSplitLineObj::CSplitLineObj");
        }
        // "a;;b;" records the starts 0, 2, 3 and 5; the last is dropped below, leaving "a", "" and
        // "b".
        m_Start.push_back(i + 1);
    }
    // A trailing separator opens no empty field.
    if (bLastWasSeparator) {
        --nCount;
        m_Start.pop_back();
    }
    m_nCount = nCount;
}

const char* CSplitLineObj::GetField(int nIndex) const
{
    if (nIndex < 0 || nIndex >= m_nCount) return nullptr;
    return m_Buffer.data() + m_Start[static_cast<std::size_t>(nIndex)];
}
