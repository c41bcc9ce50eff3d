// Shared between the parts of the COM library; not for its users.
#pragma once

#include "platform/com/Apartment.h"

#include <atomic>
#include <functional>
#include <memory>

namespace dcs::com
{

// A single-threaded apartment (its thread and queue) or the multithreaded apartment.
class Apartment
{
  public:
    Apartment(bool sta, DWORD threadId) : sta_(sta), threadId_(threadId) {}

    bool IsSta() const { return sta_; }
    DWORD ThreadId() const { return threadId_; }
    bool Alive() const { return alive_.load(); }
    void MarkEnded() { alive_.store(false); }
    // True when the calling thread belongs to this apartment (for the MTA: any thread that is
    // not in an STA).
    bool IsCurrent() const;
    // Runs fn in the apartment: at once on the STA's thread (or for the MTA), otherwise through
    // the STA's queue, waiting for it. RPC_E_DISCONNECTED when the apartment has ended.
    HRESULT Run(const std::function<void()>& fn);

  private:
    const bool sta_;
    const DWORD threadId_;
    std::atomic<bool> alive_{true};
};
using ApartmentPtr = std::shared_ptr<Apartment>;

// The calling thread's apartment, or nullptr when it has not initialised COM.
ApartmentPtr CurrentApartment();
// The same, with the MTA for threads that have not initialised COM.
ApartmentPtr CurrentApartmentOrMta();

// Called on an STA's thread when the apartment ends (its class objects are revoked).
void OnApartmentEnded(const Apartment& apartment);
// Registers the proxies of the interfaces COM itself defines.
void RegisterBuiltinProxies();
// The apartment that hosts single-threaded and apartment-model classes created from
// threads outside any STA; started on first use.
ApartmentPtr HostApartment();

// UTF-16 <-> UTF-8 for names kept in the registry.
std::string Narrow(LPCOLESTR text);
LPOLESTR TaskMemString(const std::string& text);

} // namespace dcs::com
