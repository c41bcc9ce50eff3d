// VariantStreaming: the proxy's messages as VARIANT blobs, a thin layer over the variant stream
// codec (platform/oleaut/VariantStream.h) with the proxy's error reporting.
//
//   CBlob blob;
//   VariantStreaming::WriteVariantToBlob(&value, &blob);       // throws after reporting
//   VARIANT back; VariantInit(&back);
//   if (FAILED(VariantStreaming::ReadVariantFromBlob(&blob, &back))) ...   // back is cleared
//
// The proxy's set of types only (VT_I8 among others is refused: callers build VT_I4). No object
// is ever made from received bytes: the reader has no object reader, so an object payload
// other than a null reference fails the read, and the writer refuses every non-null object.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/VariantStream.h"
#include "proxy/Blob.h"

#include <stdexcept>
#include <vector>

namespace VariantStreaming
{

// What WriteVariantToBlob throws after reporting a failure of the value (an unsupported type,
// an array whose flags disagree with its elements, an object): the codec's HRESULT. It is no COM
// error: the catchers' last branch takes it (E_FAIL).
class CWriteError : public std::runtime_error
{
  public:
    explicit CWriteError(HRESULT hr);
    HRESULT GetHResult() const noexcept { return m_hr; }

  private:
    HRESULT m_hr;
};

// Replaces the blob's contents by the complete blob of the value (length field included); the
// blob's size is the total length. On failure reports under
// "VariantStreaming::WriteVariantToBlob" and throws (CWriteError; std::bad_alloc as it is); the
// blob is then unchanged.
void WriteVariantToBlob(const VARIANT* value, CBlob* blob);
// Rebuilds the value from the blob's bytes (the first blob; bytes after it are ignored). S_OK, or
// E_FAIL after reporting under "VariantStreaming::ReadVariantFromBlob", with *value cleared.
// Never throws.
HRESULT ReadVariantFromBlob(const CBlob* blob, VARIANT* value);

// The parts of the two without the length field: version, type word and payload.
void WriteVariantToStream(const VARIANT* value, std::vector<BYTE>& stream);
HRESULT ReadVariantFromStream(dcs::VariantStreamReader& stream, VARIANT* value);

// Stores one element into an array: the VARIANT itself for a FADF_VARIANT array, the string or
// interface pointer for VT_BSTR, VT_DISPATCH and VT_UNKNOWN elements, the address of the value
// for the other types (the element's type must then be the array's). A failure is reported under
// "VariantStreaming::SafeArrayPutElementFromVariant" and returned.
HRESULT SafeArrayPutElementFromVariant(SAFEARRAY* psa, const LONG* rgIndices, VARIANT* element);

// The codec options of the proxy's wire format.
const dcs::VariantStreamOptions& WireOptions();

} // namespace VariantStreaming
