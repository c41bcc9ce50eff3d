/*
 * Converts VARIANTs to bytes and back by handing the work to the dcs codec, always with the same
 * shared options, and turns the codec's HRESULTs into the proxy's way of failing. Writing throws
 * CWriteError, reading returns an HRESULT. The blob functions report a failed value before they
 * pass the failure on; the stream functions pass it on without a report.
 */
#include "proxy/VariantStreaming.h"

#include "foundation/CriticalSection.h"
#include "proxy/BlockingSocket.h"
#include "proxy/ErrorText.h"
#include "proxy/ProxyTrace.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace VariantStreaming
{

namespace
{

constexpr const char* kWriteFunction = "VariantStreaming::WriteVariantToBlob";
constexpr const char* kReadFunction = "VariantStreaming::ReadVariantFromBlob";
constexpr const char* kPutFunction = "VariantStreaming::SafeArrayPutElementFromVariant";

std::string HrText(HRESULT hr)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Reports a failed value with the catch-all handler; the codec's HRESULT goes into the trace.
void ReportValueFailure(const char* szFunction, HRESULT hr)
{
    WriteTrace("%s; the value cannot be streamed, 0x%08lx", szFunction, static_cast<unsigned long>(hr));
    HandleDots(szFunction, nullptr, nullptr);
}

} // namespace

CWriteError::CWriteError(HRESULT hr) : std::runtime_error("VARIANT not streamable, " + HrText(hr)), m_hr(hr) {}

const dcs::VariantStreamOptions& WireOptions()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this initialisation thread-safe.
    static const dcs::VariantStreamOptions options{};
    return options;
}

void WriteVariantToStream(const VARIANT* value, std::vector<BYTE>& stream)
{
    const HRESULT hr = dcs::WriteVariantToStream(value, stream, WireOptions());
    if (FAILED(hr)) throw CWriteError(hr);
}

HRESULT ReadVariantFromStream(dcs::VariantStreamReader& stream, VARIANT* value)
{
    return dcs::ReadVariantFromStream(stream, value, WireOptions());
}

void WriteVariantToBlob(const VARIANT* value, CBlob* blob)
{
    // Stays E_POINTER for a null blob, which then takes the same report and throw as a codec
    // failure.
    HRESULT hr = E_POINTER;
    if (blob != nullptr) {
        std::vector<BYTE> bytes;
        // Running out of memory is reported here but rethrown unchanged, so callers can tell it
        // from a value that cannot be streamed.
        try {
            hr = dcs::WriteVariantToBlob(value, bytes, WireOptions());
        } catch (const std::bad_alloc&) {
            HandleDots(kWriteFunction, nullptr, nullptr);
            throw;
        }
        if (SUCCEEDED(hr)) {
            // The blob is touched only once the encoding and this copy are done, which keeps its
            // old contents after a failure.
            BYTE* pData = new BYTE[bytes.size()];
            std::memcpy(pData, bytes.data(), bytes.size());
            blob->Adopt(pData, static_cast<unsigned long>(bytes.size()));
            return;
        }
    }
    ReportValueFailure(kWriteFunction, hr);
    throw CWriteError(hr);
}

HRESULT ReadVariantFromBlob(const CBlob* blob, VARIANT* value)
{
    if (value == nullptr) {
        ReportValueFailure(kReadFunction, E_POINTER);
        return E_FAIL;
    }
    HRESULT hr = E_FAIL;
    try {
        if (blob != nullptr) {
            // Held across GetData, GetSize and the decoding, so pointer and length still belong
            // together while the codec reads them.
            UseCricticalSection lock(blob->GetLock());
            hr = dcs::ReadVariantFromBlob(blob->GetData(), blob->GetSize(), value, WireOptions());
        }
    } catch (...) {
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) return S_OK;
    // With a null blob the codec has not run, so this frees what the caller had in *value: it must
    // come in as an initialised VARIANT.
    VariantClear(value);
    value->vt = VT_EMPTY;
    ReportValueFailure(kReadFunction, hr);
    return E_FAIL;
}

HRESULT SafeArrayPutElementFromVariant(SAFEARRAY* psa, const LONG* rgIndices, VARIANT* element)
{
    HRESULT hr = E_INVALIDARG;
    if (psa != nullptr && rgIndices != nullptr && element != nullptr) {
        VARTYPE vtArray = VT_EMPTY;
        hr = SafeArrayGetVartype(psa, &vtArray);
        if (SUCCEEDED(hr)) {
            const LONG* indices = rgIndices;
            // Tested before the type comparison because such an array takes elements of differing
            // types: a VT_I4 element would otherwise fail against VT_VARIANT.
            if (psa->fFeatures & FADF_VARIANT) {
                hr = SafeArrayPutElement(psa, indices, element);
            } else if (element->vt != vtArray) {
                hr = DISP_E_TYPEMISMATCH;
            } else if (vtArray == VT_BSTR) {
                hr = SafeArrayPutElement(psa, indices, element->bstrVal);
            } else if (vtArray == VT_DISPATCH || vtArray == VT_UNKNOWN) {
                hr = SafeArrayPutElement(psa, indices, element->punkVal);
            } else {
                // The union's simple values share one address, so &bVal serves them all; the
                // array's element size decides how much is copied, 4 bytes for VT_I4.
                hr = SafeArrayPutElement(psa, indices, &element->bVal);
            }
        }
    }
    if (FAILED(hr)) HandleComErr(kPutFunction, _com_error(hr), nullptr);
    return hr;
}

} // namespace VariantStreaming
