// One line of a CSV file split into fields (at most 199).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CSplitLineObj
{
  public:
    static constexpr int MAX_FIELDS = 199;
    static constexpr std::size_t LINE_BUFFER_SIZE = 1024;

    CSplitLineObj() = default;
    // Copies the line and splits it at every character of the separator set; more than 198
    // separators throw std::out_of_range("CSplitLineObj::CSplitLineObj").
    CSplitLineObj(const std::string& strLine, const std::string& strSeparators);

    // Count 0 and an empty line buffer of LINE_BUFFER_SIZE characters for the caller to fill
    // (GetBuffer); an existing buffer of that size is kept.
    void Reset();
    char* GetBuffer() { return m_Buffer.empty() ? nullptr : m_Buffer.data(); }
    std::size_t GetBufferSize() const { return m_Buffer.size(); }
    // Splits the text in the buffer (up to its first zero) at ";" in place.
    void SplitInPlace();

    int GetCount() const { return m_nCount; }
    // Field 0 .. count-1 as a zero-terminated text; null for another index.
    const char* GetField(int nIndex) const;
    const char* operator[](int nIndex) const { return GetField(nIndex); }

  private:
    void Split(std::size_t nLength, const std::string& strSeparators);

    std::vector<char> m_Buffer;       // the line; every separator replaced by a zero
    std::vector<std::size_t> m_Start; // start of each field in the buffer
    int m_nCount = 0;
};
