// The process-wide singleton base: one instance per class, reachable from everywhere.
#pragma once

#include "foundation/BasicError.h"
#include "platform/oleaut/WinTypes.h"
#include "platform/win/Handle.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace dcs::foundation_detail
{
// The name of T as the compiler spells it in a template signature, without namespace-free
// decoration ("CEventList"); works for incomplete types.
template <class T> std::string TypeNameOf()
{
    const std::string_view sig = __PRETTY_FUNCTION__;
    // g++: "... [with T = CEventList; std::string = ...]"; clang: "... [T = CEventList]".
    std::size_t pos = sig.find("[with T = ");
    std::size_t skip = 10;
    if (pos == std::string_view::npos) {
        pos = sig.find("[T = ");
        skip = 5;
    }
    if (pos == std::string_view::npos) return "T";
    const std::size_t begin = pos + skip;
    const std::size_t end = sig.find_first_of(";]", begin);
    return std::string(sig.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

// Owns one auto-reset event for the life of the process.
class SingleObjectEvent
{
  public:
    SingleObjectEvent() : m_hEvent(::CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}
    ~SingleObjectEvent()
    {
        // An instance destroyed later in the program's exit then signals nothing.
        if (m_hEvent != nullptr) ::CloseHandle(m_hEvent);
        m_hEvent = nullptr;
    }
    SingleObjectEvent(const SingleObjectEvent&) = delete;
    SingleObjectEvent& operator=(const SingleObjectEvent&) = delete;
    HANDLE Get() const { return m_hEvent; }

  private:
    HANDLE m_hEvent;
};
} // namespace dcs::foundation_detail

// Base of a class of which one instance exists per process:
//     class CEventList : public CSingleObject<CEventList> { CEventList() : CSingleObject("CEventList") ... };
// The constructor registers the new object as the instance and resets the class's instance-gone
// event; the destructor clears the instance and signals the event, so that a thread can wait
// for an instance to be gone (an object that deletes itself on its own thread, for example).
template <class T> class CSingleObject
{
  public:
    explicit CSingleObject(const char* szClassName = nullptr)
    {
        ::ResetEvent(GoneEvent().Get());
        if (szClassName != nullptr) SetClassName(szClassName);
        // The base pointer is kept: T is not constructed yet, so no cast to T here.
        Instance().store(this, std::memory_order_release);
    }
    virtual ~CSingleObject()
    {
        CSingleObject* pThis = this;
        Instance().compare_exchange_strong(pThis, nullptr, std::memory_order_acq_rel);
        ::SetEvent(GoneEvent().Get());
    }
    CSingleObject(const CSingleObject&) = delete;
    CSingleObject& operator=(const CSingleObject&) = delete;

    // The instance. Without one: null when bThrowIfMissing is false, otherwise a thrown
    // CBasicError for application error 1 with the function text
    // "CSingleObject<class T>::GetThisPtr" and the class name as extended message.
    static T* GetThisPtr(bool bThrowIfMissing = true)
    {
        CSingleObject* pBase = Instance().load(std::memory_order_acquire);
        if (pBase != nullptr) return static_cast<T*>(pBase);
        if (bThrowIfMissing) {
            const std::string strType = dcs::foundation_detail::TypeNameOf<T>();
            const std::string strFunction = "CSingleObject<class " + strType + ">::GetThisPtr";
            const std::string strClass = GetClassNameText();
            const std::string strName = strClass.empty() ? strType : strClass;
            throw CBasicError(1, strName.c_str(), strFunction.c_str());
        }
        return nullptr;
    }

    // The auto-reset event that is signalled when the instance is destroyed.
    static HANDLE GetGoneEvent() { return GoneEvent().Get(); }
    // The class name given by the instance ("" before the first instance).
    static std::string GetClassNameText()
    {
        std::lock_guard<std::mutex> lock(ClassNameLock());
        return ClassName();
    }

  private:
    static std::atomic<CSingleObject*>& Instance()
    {
        static std::atomic<CSingleObject*> s_pThis{nullptr};
        return s_pThis;
    }
    static std::string& ClassName()
    {
        static std::string s_strClassName;
        return s_strClassName;
    }
    static std::mutex& ClassNameLock()
    {
        static std::mutex s_Lock;
        return s_Lock;
    }
    static void SetClassName(const char* szClassName)
    {
        std::lock_guard<std::mutex> lock(ClassNameLock());
        ClassName() = szClassName;
    }
    static dcs::foundation_detail::SingleObjectEvent& GoneEvent()
    {
        static dcs::foundation_detail::SingleObjectEvent s_Event;
        return s_Event;
    }
};
