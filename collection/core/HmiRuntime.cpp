/*
 * Tries the controller first and falls back to the running object table only if no controller
 * object was obtained; a controller that refuses the class ends the search.
 */
#include "collection/core/HmiRuntime.h"

#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"

bool GetActiveVWObject(REFCLSID clsid, IUnknown** ppObject)
{
    // A GUID_NULL class returns before *ppObject is cleared, so the caller's old pointer value
    // stays.
    if (ppObject == nullptr || clsid == GUID_NULL) return false;
    *ppObject = nullptr;

    const std::u16string progId = dcs::AnsiToWide(dcs::hmi::kControllerProgId);
    CLSID clsidController = GUID_NULL;
    HRESULT hr = progId.starts_with(u"{") ? CLSIDFromString(progId.c_str(), &clsidController)
                                          : CLSIDFromProgID(progId.c_str(), &clsidController);
    IUnknown* pUnknown = nullptr;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(clsidController, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&pUnknown));
    if (hr == E_NOINTERFACE) return false;
    // A failed class ID lookup also lands here, because hr keeps its error and creation is
    // skipped.
    if (FAILED(hr) || pUnknown == nullptr) {
        hr = GetActiveObject(clsid, nullptr, ppObject);
        if (FAILED(hr) && *ppObject != nullptr) {
            (*ppObject)->Release();
            *ppObject = nullptr;
        }
        return SUCCEEDED(hr) && *ppObject != nullptr;
    }
    OleRun(pUnknown);
    IVWController* pController = nullptr;
    hr = pUnknown->QueryInterface(dcs::uuidof<IVWController>(), reinterpret_cast<void**>(&pController));
    // pController holds its own reference, so this one can go before the result is checked.
    pUnknown->Release();
    if (FAILED(hr) || pController == nullptr) return false;
    hr = pController->GetRunningObject(clsid, ppObject);
    pController->Release();
    // Ensures that false never leaves the caller a reference to release.
    if (FAILED(hr) && *ppObject != nullptr) {
        (*ppObject)->Release();
        *ppObject = nullptr;
    }
    return SUCCEEDED(hr) && *ppObject != nullptr;
}
