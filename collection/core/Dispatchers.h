// The two dispatchers of the collection service: CDispResults hands a written value to every
// registered result handler; CDispFetch asks the registered fetch handlers for a value until
// one answers. The core object creates both before any handler and deletes them after all
// handlers; a handler made while its dispatcher does not exist is not registered and never
// called.
//
// Each dispatcher holds its lock for a whole walk over its handlers; registration and removal
// take the same lock and so wait for a walk on another thread. A handler must not create or
// delete handlers of the same dispatcher from inside WriteResult or FetchValue.
#pragma once

#include "collection/core/ImpRegList.h"
#include "collection/core/ProcessInterfaces.h"
#include "foundation/SingleObject.h"

class CDispResults : public CSingleObject<CDispResults>, public CImpRegList<CProcessResults>
{
  public:
    CDispResults();
    ~CDispResults() override;

    // Calls WriteResult of every registered handler in registration order. A handler's error is
    // reported (function "CDispResults::DispResult", the location's text as extended message
    // for errors that are not application errors) and the next handler follows.
    void DispResult(const tagValueLocation& location, const tagZarvoVARIANT& value);

  protected:
    void OnRemoved(std::size_t nIndex) override;

  private:
    std::ptrdiff_t m_nCursor = -1; // handler being called, -1 outside a walk
};

class CDispFetch : public CSingleObject<CDispFetch>, public CImpRegList<CProcessFetch>
{
  public:
    CDispFetch();
    ~CDispFetch() override;

    // Calls FetchValue of the registered handlers in registration order until one returns true;
    // whether one did. A handler's exception goes to the caller (the lock is released).
    bool DispFetch(const tagValueLocation& location, tagZarvoVARIANT& value);
};

// CDispResults::DispResult of the dispatcher when it exists; nothing otherwise.
void DispatchResult(const tagValueLocation& location, const tagZarvoVARIANT& value);
// CDispFetch::DispFetch of the dispatcher when it exists; false otherwise.
bool DispatchFetch(const tagValueLocation& location, tagZarvoVARIANT& value);
