// The lock idiom of the system: a critical section entered for the life of a guard object.
#pragma once

#include "platform/win/Sync.h"

#include <cstring>

// Enters the critical section in its constructor and leaves it in its destructor, so that a
// thrown error releases the lock. A null critical section is not entered.
//
// With the trace switch on, the guard keeps the calling function's name (up to 200 characters)
// for the lock trace, which only a debugger sees; it never produces visible output.
class UseCricticalSection
{
  public:
    explicit UseCricticalSection(CRITICAL_SECTION* pcs, const char* szFunction = nullptr, bool bTrace = false)
        : m_pcs(pcs), m_bTrace(bTrace)
    {
        m_szFunction[0] = '\0';
        if (m_bTrace && szFunction != nullptr) {
            std::strncpy(m_szFunction, szFunction, sizeof m_szFunction - 1);
            m_szFunction[sizeof m_szFunction - 1] = '\0';
        }
        if (m_pcs != nullptr) ::EnterCriticalSection(m_pcs);
    }
    ~UseCricticalSection()
    {
        if (m_pcs != nullptr) ::LeaveCriticalSection(m_pcs);
    }
    UseCricticalSection(const UseCricticalSection&) = delete;
    UseCricticalSection& operator=(const UseCricticalSection&) = delete;

    // The function name kept for the lock trace ("" without trace).
    const char* GetFunction() const { return m_szFunction; }

  private:
    CRITICAL_SECTION* m_pcs;
    char m_szFunction[201];
    bool m_bTrace;
};
