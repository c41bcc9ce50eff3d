/*
 * Keeps one process-wide set of factories for the machine-data objects, filled with do-nothing
 * defaults on first use. Getting, setting and resetting go through one mutex, and callers receive
 * a copy, so they can run a factory without holding the lock.
 */
#include "collection/core/DcsObjects.h"

#include <mutex>

namespace
{

class CNoGlobalSheet : public CDcsGlobalSheet
{
};

class CNoShiftControl : public CDcsShiftControl
{
  public:
    void Init(CDcsGlobalSheet*) override {}
    tagShiftSnapshot GetShiftSnapshot() const override { return {}; }
};

class CNoCopyObject : public CDcsCopyObject
{
  public:
    void ReadIni(const std::string&) override {}
    std::string DumpInstructions() const override { return "Copy Instructions:\n"; }
};

tagDcsFactories DefaultFactories()
{
    // The machine factory is left unset. An empty std::function throws std::bad_function_call when
    // called, so callers must test it first.
    tagDcsFactories f;
    f.globalSheet = [](const std::string&, VARIANT*, LCID) { return std::make_unique<CNoGlobalSheet>(); };
    f.shiftControl = [] { return std::make_unique<CNoShiftControl>(); };
    f.copyObject = [] { return std::make_unique<CNoCopyObject>(); };
    return f;
}

std::mutex& FactoryLock()
{
    static std::mutex lock;
    return lock;
}

tagDcsFactories& Factories()
{
    static tagDcsFactories factories = DefaultFactories();
    return factories;
}

} // namespace

tagDcsFactories GetDcsFactories()
{
    std::lock_guard<std::mutex> guard(FactoryLock());
    return Factories();
}

void SetDcsFactories(const tagDcsFactories& factories)
{
    std::lock_guard<std::mutex> guard(FactoryLock());
    Factories() = factories;
}

void ResetDcsFactories()
{
    SetDcsFactories(DefaultFactories());
}
