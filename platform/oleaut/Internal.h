// Shared pieces of the automation library (not for use outside platform/oleaut).
#pragma once

#include "platform/oleaut/OleAuto.h"

#include <string>
#include <string_view>

namespace dcs::oleaut
{

// Size of one value of a VARIANT-able element type; 0 for a type that safe arrays cannot hold.
ULONG ElementSize(VARTYPE vt);
// True for a type word a VARIANT may carry (base type plus VT_ARRAY / VT_BYREF).
bool IsValidVariantType(VARTYPE vt);

// Calendar fields of a DATE (rounded to the nearest second).
struct DateFields {
    int year, month, day, hour, minute, second;
    int dayOfWeek; // 0 = Sunday
    int dayOfYear; // 1 = 1 January
};
bool DateToFields(DATE date, DateFields& f);
// false when a field is out of range.
bool FieldsToDate(int year, int month, int day, int hour, int minute, int second, DATE& date);
bool IsDateInRange(DATE d);

// DATE as text in the locale's short date and time form; time 0 gives the date only and
// date 0 the time only. VAR_DATEVALUEONLY / VAR_TIMEVALUEONLY select one part.
std::u16string FormatDate(DATE date, LCID lcid, ULONG flags);
// Reads a date and/or time text; DISP_E_TYPEMISMATCH when it is not one.
HRESULT ParseDate(std::u16string_view text, LCID lcid, ULONG flags, DATE* out);

// Case-insensitive comparison of ASCII/Latin-1 letters.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

} // namespace dcs::oleaut
