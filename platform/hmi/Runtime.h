// The HMI runtime stand-in: the variables of a project, the kernel object that serves them
// (VWControl with its IVWEvents connection point), the text server and the controller.
//
//   auto runtime = std::make_shared<dcs::hmi::Runtime>();
//   runtime->Load(variables);                      // from a variable list (VariableList.h)
//   VWControl* kernel;  dcs::hmi::CreateKernel(runtime, &kernel);
//
// The runtime is also the PLC's side: Set/Get change and read variables as the PLC would, and
// every change, whoever made it, is reported to the clients that checked the variable in with
// VW_CHECKIN_REPORT_CHANGES.
#pragma once

#include "platform/hmi/VisiWin.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dcs::hmi
{

// A check-in that asks for no change reports of the variable, and one that asks for them.
// Reads and writes are allowed in both.
inline constexpr int VW_CHECKIN_NO_REPORTS = VW_CHECKIN_READ;
inline constexpr int VW_CHECKIN_REPORT_CHANGES = VW_CHECKIN_WRITE;
// Added to VW_CHECKIN_REPORT_CHANGES: the client wants its change reports as soon as a change is
// pending rather than once per report period (the mirror of a kernel proxy, KernelMirror.h).
inline constexpr int VW_CHECKIN_REPORT_AT_ONCE = 0x100;

// Bytes of one element of a type code (0 for text and for codes the kernel does not know).
int TypeWidth(std::int32_t type);
bool IsKnownType(std::int32_t type);

// One variable of a project, as a list declares it.
struct VariableDef {
    std::string name;
    std::int32_t type = VW_TYPE_INT32;
    std::int32_t count = 1;
    std::vector<double> values; // initial values from element 0 (the rest 0)
    std::u16string text;        // initial text of a type-265 variable
};

class KernelCore;

// The variables and clients of one running project.
class Runtime
{
  public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Replaces the variables; ids are 1, 2, ... in list order. E_INVALIDARG (nothing changed)
    // for a list with a bad entry (unknown type, count below 1, a duplicate name).
    HRESULT Load(const std::vector<VariableDef>& variables);

    // The id of a name (case ignored), or -1.
    LONG Id(const std::string& name) const;
    // Writes element `element` from a number, range-checked for the variable's type code
    // (DISP_E_OVERFLOW; DISP_E_TYPEMISMATCH for a fraction into an integer or a text variable).
    HRESULT Set(LONG id, double value, LONG element = 0, const char* source = "plc");
    HRESULT SetText(LONG id, const std::u16string& text, const char* source = "plc");
    // Reads element `element` as a number (integers by the variable's own reading).
    HRESULT Get(LONG id, double* value, LONG element = 0) const;
    HRESULT GetText(LONG id, std::u16string* text) const;
    std::int32_t Type(LONG id) const;
    std::int32_t Count(LONG id) const;
    std::string Name(LONG id) const;
    std::size_t VariableCount() const;

    // Milliseconds between a client's StartEvents and its OnInitReady (default 0).
    void SetInitDelayMs(unsigned ms);
    // Milliseconds between two change reports to a client (default 100), in plant time while a
    // plant clock runs: a line played fast gets as many reports per plant second.
    void SetReportPeriodMs(unsigned ms);

    // Called after every change of a variable (under no lock): id, element, old and new value
    // (numbers; a text variable gives 0), the source ("plc", "client <cookie>", ...).
    using ChangeObserver =
        std::function<void(LONG id, LONG element, double oldValue, double newValue, const std::string& source)>;
    void SetChangeObserver(ChangeObserver observer);

    // Builds the change report of a client now (what its next OnValueChange would carry) and
    // takes its pending changes; for measuring. E_INVALIDARG for an unknown cookie.
    HRESULT TakeReportForTest(DWORD cookie, std::vector<VWChangeRecord>& records);

    // The VARIANT an OnValueChange carries for records: VT_ARRAY|VT_UI1 of the packed records.
    static HRESULT PackReport(const std::vector<VWChangeRecord>& records, VARIANT* report);

    KernelCore& Core() { return *core_; }

  private:
    std::shared_ptr<KernelCore> core_;
};

// A new kernel object over a runtime (VWControl; also IConnectionPointContainer). keepAlive, if
// given, is held as long as the object lives.
HRESULT CreateKernel(const std::shared_ptr<Runtime>& runtime, REFIID riid, void** ppv,
                     std::shared_ptr<void> keepAlive = nullptr);

// The texts of a text server: per language (LCID) key -> text and number. The first language
// added is the one a missing language falls back to.
struct TextTable {
    struct Entry {
        std::string key; // compared without regard to case
        std::u16string text;
        LONG number = 0;
    };
    struct Language {
        LCID lcid = 0;
        std::vector<Entry> entries;
    };
    std::vector<Language> languages;
    void Add(LCID lcid, const std::string& key, const std::u16string& text, LONG number = 0);
};
HRESULT CreateTextServer(std::shared_ptr<const TextTable> texts, REFIID riid, void** ppv);

// The running objects the controller hands out: the process's kernel and text server.
void SetRunningObject(REFCLSID clsid, IUnknown* object); // nullptr removes it
// The controller (IVWController).
HRESULT CreateController(REFIID riid, void** ppv);
// The controller's class identifier (the stand-in's own) under kControllerProgId.
inline constexpr CLSID CLSID_VWController = dcs::GuidFromLiteral("{8C0F2E61-3B7A-4D5E-9A41-6F2D0C7B5E19}");
// Registers the controller class (in this process) under its CLSID and ProgID.
void RegisterControllerClass();

} // namespace dcs::hmi
