// The collection service's value: a kind, one shared 8-byte number, a text, two lists and a
// VARIANT, with comparison, simple arithmetic for counters and totals, conversions between
// kinds and conversion to and from VARIANT.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/oleaut/WinTypes.h"

#include <string>
#include <vector>

class CBasicError;

// Kinds of a tagZarvoVARIANT (nKind).
enum tagZarvoKind : int {
    ZV_EMPTY = 0,
    ZV_DATE = 1,       // the number as double (OLE date; also a span in days)
    ZV_LONG = 2,       // the number as signed 32-bit
    ZV_TEXT = 3,       // sText
    ZV_DOUBLE = 4,     // the number as double
    ZV_DOUBLE_XLS = 5, // the number as double (made from spreadsheet cells)
    ZV_WORD_ARRAY = 6, // vecInt, 16-bit elements
    ZV_LONG_ARRAY = 7, // vecInt
    ZV_VAR_ARRAY = 8,  // vecVar
    ZV_ERROR = 9,      // sText: the "#"-separated description of an error record
    ZV_INT64 = 10,     // the number as signed 64-bit
    ZV_VARIANT = 11,   // vVariant, kept as it came
};

struct tagZarvoVARIANT {
    int nKind = ZV_EMPTY;
    // The shared number; which member counts depends on the kind.
    union {
        LONG lVal;
        DOUBLE dblVal;
        LONGLONG llVal;
    };
    VARIANT vVariant;
    std::string sText;
    std::vector<LONG> vecInt;
    std::vector<tagZarvoVARIANT> vecVar;

    // Kind 0, text "empty".
    tagZarvoVARIANT();
    // Kind 2, text "long".
    tagZarvoVARIANT(LONG l);
    // Kind 10, text "__int64".
    tagZarvoVARIANT(LONGLONG ll);
    // Text "double"; with kind 10 the double is truncated toward zero to a 64-bit number (out of
    // range: the nearest 64-bit number, NaN: 0), any other kind stores the double.
    tagZarvoVARIANT(double d, int nKindOfValue);
    // Text "CComVariant"; kind and value by the VARIANT's type (FromVariant).
    explicit tagZarvoVARIANT(const VARIANT& v);
    // Kind 1, text "COleDateTime".
    tagZarvoVARIANT(const COleDateTime& t);
    // Kind 1 holding the span in days, text "COleDateTimeSpan".
    tagZarvoVARIANT(const COleDateTimeSpan& ts);
    // Kind 3.
    explicit tagZarvoVARIANT(const std::string& s);
    // Kind 9 holding the error's description.
    explicit tagZarvoVARIANT(const CBasicError& e);
    // An empty record (empty text), then assignment.
    tagZarvoVARIANT(const tagZarvoVARIANT& src);
    ~tagZarvoVARIANT();

    // Copies the kind and then only what that kind uses; other members keep their content.
    tagZarvoVARIANT& operator=(const tagZarvoVARIANT& src);

    // Number 0, text empty, both lists empty, kind 0.
    void Clear();
    bool IsIntArray() const { return nKind == ZV_WORD_ARRAY || nKind == ZV_LONG_ARRAY; }

    // Same kind and same value; kinds 6, 7, 8 and 11 are never equal.
    bool operator==(const tagZarvoVARIANT& other) const;
    bool operator!=(const tagZarvoVARIANT& other) const { return !(*this == other); }

    // Adds right to this value (error 29 reported, value unchanged, for kinds that do not add).
    tagZarvoVARIANT& operator+=(const tagZarvoVARIANT& right);
    // Subtracts right from this value, chosen by right's kind; never reports.
    tagZarvoVARIANT& operator-=(const tagZarvoVARIANT& right);

    // Converts in place; 0, or E_FAIL leaving an error value (kind 9, error 29).
    HRESULT ChangeType(int nNewKind);

    // Clears v and fills it by the kind.
    void GetAsVariant(VARIANT* pv) const;
    // Sets kind and value from a VARIANT (text "CComVariant").
    void FromVariant(const VARIANT& v);
    // The value as text.
    std::string GetAsString() const;
};

// A double as text: "%.12lf", then trailing zeros after the point removed, then a trailing
// point ("2.5", "3", "-0.000000000001").
std::string DoubleToText(double d);
