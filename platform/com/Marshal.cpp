// Marshaling of VARIANT and DISPPARAMS arguments (Proxy.h).
#include "platform/com/Proxy.h"

namespace dcs::com
{
namespace
{

// A null interface pointer counts as no interface, so such a variant crosses as plain data and no
// token is made for it.
bool HoldsInterface(const VARIANT& v)
{
    return (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) && v.punkVal != nullptr;
}

REFIID IidOfVariant(const VARIANT& v)
{
    return v.vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
}

} // namespace

// Runs on the caller's thread. A null VARIANT*, or one without an interface, leaves replaced_
// false, so the object works directly on the caller's variant.
HRESULT VariantArg::PrepareIn()
{
    if (!caller_ || !HoldsInterface(*caller_)) return S_OK;
    replaced_ = true;
    inPointer_ = caller_->punkVal;
    return MarshalInterface(caller_->punkVal, IidOfVariant(*caller_), in_);
}

HRESULT VariantArg::UnmarshalIn()
{
    if (!replaced_) return S_OK;
    local_ = *caller_;
    // Cleared before unmarshaling so that a failure leaves null here, not the caller's pointer,
    // which FinishCallee would otherwise release.
    local_.punkVal = nullptr;
    const HRESULT hr =
        UnmarshalInterface(std::move(in_), IidOfVariant(*caller_), reinterpret_cast<void**>(&local_.punkVal));
    calleePointer_ = local_.punkVal;
    return hr;
}

void VariantArg::FinishCallee()
{
    VARIANT* v = CalleeArg();
    if (!v) return;
    if (replaced_) {
        // Compares with what the object was given, not with the caller's pointer, since the two
        // may differ between apartments. After a failed unmarshal both pointers are null, which
        // also counts as unchanged.
        const bool unchanged = local_.vt == caller_->vt && local_.punkVal == calleePointer_;
        if (unchanged) {
            // An in argument: what the object got is released; the caller's stays as it was.
            VariantClear(&local_);
            return;
        }
        changed_ = true; // the object cleared the value it got and wrote a new one
    }
    // Reached for a value the object wrote, in local_ or straight in the caller's variant. Its
    // reference is given up here on the object's thread, and the token alone carries the interface
    // back.
    if (HoldsInterface(*v)) {
        outVt_ = v->vt;
        MarshalInterface(v->punkVal, IidOfVariant(*v), out_);
        v->punkVal->Release();
        v->punkVal = nullptr;
    }
}

void VariantArg::FinishCaller()
{
    if (!caller_) return;
    if (changed_) {
        // The object replaced the value: the caller's own reference goes, the new value comes.
        if (inPointer_) inPointer_->Release();
        *caller_ = local_;
    }
    // Comes after the copy from local_, whose interface pointer is null by now. If unmarshaling
    // fails or yields null, the caller gets VT_EMPTY.
    if (!out_.IsNull()) {
        caller_->vt = outVt_;
        caller_->punkVal = nullptr;
        VARIANT fresh{};
        fresh.vt = outVt_;
        if (FAILED(UnmarshalInterface(std::move(out_), outVt_ == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                      reinterpret_cast<void**>(&fresh.punkVal))) ||
            !fresh.punkVal)
            caller_->vt = VT_EMPTY;
        else
            caller_->punkVal = fresh.punkVal;
    }
}

HRESULT VariantInArg::PrepareIn()
{
    if (!HoldsInterface(caller_)) return S_OK;
    replaced_ = true;
    return MarshalInterface(caller_.punkVal, IidOfVariant(caller_), in_);
}

HRESULT VariantInArg::UnmarshalIn()
{
    if (!replaced_) return S_OK;
    local_.punkVal = nullptr;
    return UnmarshalInterface(std::move(in_), IidOfVariant(caller_), reinterpret_cast<void**>(&local_.punkVal));
}

void VariantInArg::FinishCallee()
{
    if (replaced_ && local_.punkVal) local_.punkVal->Release();
    local_.punkVal = nullptr;
}

// Records a token with the index of each argument that holds an interface. For a number, an object
// and a string, tokens_ gets one entry with index 1 and replaced_ becomes true.
HRESULT DispParamsArg::PrepareIn()
{
    if (!caller_ || !caller_->rgvarg || caller_->cArgs == 0) return S_OK;
    for (UINT i = 0; i < caller_->cArgs; ++i) {
        if (!HoldsInterface(caller_->rgvarg[i])) continue;
        MarshalToken token;
        const HRESULT hr = MarshalInterface(caller_->rgvarg[i].punkVal, IidOfVariant(caller_->rgvarg[i]), token);
        if (FAILED(hr)) return hr;
        tokens_.emplace_back(i, std::move(token));
    }
    replaced_ = !tokens_.empty();
    return S_OK;
}

HRESULT DispParamsArg::UnmarshalIn()
{
    if (!replaced_) return S_OK;
    vars_.assign(caller_->rgvarg, caller_->rgvarg + caller_->cArgs); // shallow: the caller owns them
    local_ = *caller_;
    local_.rgvarg = vars_.data();
    for (auto& [index, token] : tokens_) {
        VARIANT& v = vars_[index];
        v.punkVal = nullptr;
        const HRESULT hr = UnmarshalInterface(std::move(token), IidOfVariant(caller_->rgvarg[index]),
                                              reinterpret_cast<void**>(&v.punkVal));
        if (FAILED(hr)) return hr;
        // Noted only after success. If a later argument fails, its successors in vars_ still hold
        // the caller's pointers, and FinishCallee must not release those.
        unmarshaled_.push_back(index);
    }
    return S_OK;
}

void DispParamsArg::FinishCallee()
{
    for (UINT index : unmarshaled_)
        if (vars_[index].punkVal) vars_[index].punkVal->Release();
    unmarshaled_.clear();
}

} // namespace dcs::com
