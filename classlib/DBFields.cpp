/*
 * Implements the typed field objects that convert between a dataset's record buffer and values
 * that callers read or write as strings, numbers, dates, booleans, bytes or Variants. Each field
 * class packs its As-accessors into a buffer with its own layout and passes it through
 * TField::GetData and SetData, which forward to the owning TDataSet's ReadFieldData and
 * WriteFieldData. BLOB fields use streams from CreateBlobStream instead. A field joins its
 * dataset's FFields list through SetDataSet and leaves it when destroyed, and the structural
 * setters first require the dataset to be inactive through CheckInactive. CreateFieldOfType maps a
 * TFieldType to a field class, and TFields offers lookups by index, name and number over the list.
 */
#include "classlib/DBFields.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "classlib/DB.h"
#include "classlib/NumConv.h"
#include "classlib/SysUtils.h"
#include "classlib/VarUtils.h"
#include "classlib/WideStrings.h"

namespace classlib {

namespace {

// FieldTypeName indexes this table by the numeric value of TFieldType, so the order of entries
// must follow the enumeration.
constexpr const char* kTypeNames[] = {
    "Unknown", "String", "SmallInt", "Integer", "Word", "Boolean", "Float", "Currency", "BCD", "Date",
    "Time", "DateTime", "Bytes", "VarBytes", "AutoInc", "Blob", "Memo", "Graphic", "FmtMemo", "ParadoxOle",
    "DBaseOle", "TypedBinary", "Cursor", "FixedChar", "WideString", "LargeInt", "ADT", "Array", "Reference",
    "DataSet", "OraBlob", "OraClob", "Variant", "Interface", "IDispatch", "Guid", "TimeStamp", "FMTBcd"};

// True for an empty string or one made only of spaces and tabs. The numeric, boolean and date
// setters use it to turn blank input into Clear() instead of a parse error.
bool IsBlank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t') return false;
    return true;
}

// Rounds by converting through the Variant currency form and back, so GetAsCurrency keeps only the
// precision that FromCurrency keeps.
double RoundCurrency(double v) { return Variant::FromCurrency(v).AsDouble(); }

// A double rounded to an integer (halves to even) within [Min, Max].
int64_t RoundToInt64(double v) {
    const double r = std::nearbyint(v);
    // The bounds are -2^63 and 2^63 as doubles, and the upper one is exclusive because 2^63 does
    // not fit in int64_t. The negated test also rejects NaN, since every comparison with NaN is
    // false. For example, 9.3e18 raises EIntOverflow and -9.2e18 converts.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) throw EIntOverflow("Integer overflow");
    return static_cast<int64_t>(r);
}

}  // namespace

std::string FieldTypeName(TFieldType Type) {
    const auto i = static_cast<size_t>(Type);
    // The table holds 38 names, so index 38 or higher returns "Unknown" instead of reading past
    // the array.
    return i < std::size(kTypeNames) ? kTypeNames[i] : "Unknown";
}

// ---- TField ----

TField::TField(TComponent* AOwner) : TComponent(AOwner) {}

TField::~TField() {
    // Unlinks the field from its dataset's list so that the list does not keep a pointer to a
    // destroyed field. Unlike SetDataSet, this does not check that the dataset is inactive.
    if (FDataSet != nullptr) FDataSet->FFields.Remove(this);
}

void TField::SetDataSet(TDataSet* Value) {
    if (Value == FDataSet) return;
    // Both the old and the new dataset must be inactive. These checks and the duplicate check run
    // before either list is touched.
    if (FDataSet != nullptr) FDataSet->CheckInactive();
    if (Value != nullptr) {
        Value->CheckInactive();
        // A field with no name is never reported as a duplicate.
        if (!FFieldName.empty() && Value->FindField(FFieldName) != nullptr)
            DatabaseErrorFmt("Duplicate field name '%s'", {FFieldName}, Value);
    }
    // The field is removed from the old list before it is added to the new one, so it sits in at
    // most one dataset's list.
    if (FDataSet != nullptr) FDataSet->FFields.Remove(this);
    FDataSet = Value;
    if (Value != nullptr) Value->FFields.Add(this);
}

void TField::SetFieldName(const std::string& Value) {
    if (Value == FFieldName) return;
    if (FDataSet != nullptr) {
        FDataSet->CheckInactive();
        // A match on this same field is allowed, so a rename that the lookup already resolves to
        // this field is not reported as a duplicate.
        TField* same = FDataSet->FindField(Value);
        if (same != nullptr && same != this) DatabaseErrorFmt("Duplicate field name '%s'", {Value}, FDataSet);
    }
    FFieldName = Value;
}

void TField::SetFieldKind(TFieldKind Value) {
    if (Value == FFieldKind) return;
    if (FDataSet != nullptr) FDataSet->CheckInactive();
    FFieldKind = Value;
}

void TField::SetSize(int32_t Value) {
    if (FDataSet != nullptr) FDataSet->CheckInactive();
    // Negative sizes are reported and zero is allowed. This runs after CheckInactive, so an active
    // dataset is reported first.
    if (Value < 0) DatabaseErrorFmt("Invalid field size %d for field '%s'", {Value, DisplayName()}, FDataSet);
    FSize = Value;
}

// A field without a dataset is never an index field. The const_cast is there because
// GetIsIndexField takes a non-const TField*.
bool TField::IsIndexField() const { return FDataSet != nullptr && FDataSet->GetIsIndexField(const_cast<TField*>(this)); }

bool TField::CanModify() const {
    // All three conditions must hold: the field is not ReadOnly, it belongs to a dataset, and that
    // dataset reports that it can modify.
    return !FReadOnly && FDataSet != nullptr && FDataSet->GetCanModify();
}

void TField::CheckDataSet() const {
    if (FDataSet == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
}

void TField::AccessError(const char* TypeName) const {
    DatabaseErrorFmt("Cannot access field '%s' as type %s", {DisplayName(), TypeName}, FDataSet);
}

void TField::RangeError(long double Value, long double Min, long double Max) const {
    DatabaseErrorFmt("%s is not a valid value for field '%s'. The allowed range is %s to %s",
                     {FloatToStr(Value), DisplayName(), FloatToStr(Min), FloatToStr(Max)}, FDataSet);
}

// Returns false when the value is null. A null Buffer only asks whether a value exists, and IsNull
// relies on that. NativeFormat false asks the dataset to convert into the caller's format.
bool TField::GetData(void* Buffer, bool NativeFormat) const {
    CheckDataSet();
    if (FValidating) {
        // Inside OnValidate the field shows the value being validated.
        if (FValueBuffer == nullptr) return false;
        if (Buffer != nullptr) {
            // The pending buffer is copied as DataSize raw bytes for native reads, or passed to
            // DataConvert otherwise; the record itself is not read.
            if (NativeFormat)
                std::memcpy(Buffer, FValueBuffer, static_cast<size_t>(DataSize()));
            else
                FDataSet->DataConvert(const_cast<TField*>(this), FValueBuffer, Buffer, false);
        }
        return true;
    }
    return FDataSet->ReadFieldData(const_cast<TField*>(this), Buffer, NativeFormat);
}

void TField::SetData(const void* Buffer, bool NativeFormat) {
    CheckDataSet();
    // A read-only data field can still be written while the dataset is in dsSetKey. Fields of any
    // kind other than fkData are never refused here.
    if (FReadOnly && FFieldKind == fkData && FDataSet->State() != dsSetKey)
        DatabaseErrorFmt("Field '%s' cannot be modified", {DisplayName()}, FDataSet);
    FDataSet->WriteFieldData(this, Buffer, NativeFormat);
}

void TField::Validate(const void* Buffer) {
    // Without a handler, no validation state is set up.
    if (!OnValidate) return;
    // The guard clears FValidating and FValueBuffer even if OnValidate throws, so GetData cannot
    // go on serving a buffer whose lifetime has ended.
    struct Guard {
        const TField& F;
        ~Guard() {
            F.FValidating = false;
            const_cast<TField&>(F).FValueBuffer = nullptr;
        }
    } guard{*this};
    // From here until the handler returns, GetData on this field reads Buffer instead of the
    // record.
    FValidating = true;
    FValueBuffer = Buffer;
    OnValidate(this);
}

void TField::Change() {
    if (OnChange) OnChange(this);
}

// Passing a null buffer makes GetData only test for a value, so no data is copied.
bool TField::IsNull() const { return !GetData(nullptr); }

// Writing a null buffer is how a field is set to null.
void TField::Clear() { SetData(nullptr); }

// The base class offers no Variant read and reports it through AccessError; the typed subclasses
// override this.
Variant TField::GetAsVariant() const { AccessError("Variant"); }

void TField::SetAsVariant(const Variant& V) {
    // Sends the value to the typed setter that matches the Variant's type, so each subclass only
    // overrides its own Set...Value methods. For example, varDouble 3.7 goes to SetAsFloatValue,
    // which a TIntegerField rounds to 4.
    switch (V.VarType()) {
        case varEmpty: case varNull: Clear(); break;
        case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
            // All of these types fit in 32 bits, so narrowing the 64-bit value keeps it exact.
            SetAsIntegerValue(static_cast<int32_t>(V.AsInt64()));
            break;
        // A LongWord can exceed INT32_MAX, so it takes the 64-bit path along with Int64.
        case varLongWord: case varInt64: SetAsLargeIntValue(VarToInt64(V)); break;
        case varSingle: case varDouble: SetAsFloatValue(V.AsDouble()); break;
        // Currency and date Variants carry doubles but go to their own setters, which subclasses
        // can override separately from the float setter.
        case varCurrency: SetAsCurrencyValue(V.AsDouble()); break;
        case varDate: SetAsDateTimeValue(V.AsDouble()); break;
        case varBoolean: SetAsBooleanValue(V.AsBoolean()); break;
        case varString: SetAsStringValue(V.AsString()); break;
        case varOleStr: SetAsWideStringValue(V.AsOleStr()); break;
        default: AccessError("Variant");
    }
}

// The wide-string and currency getters are built on the string and float ones, so a subclass gets
// them by overriding those.
std::u16string TField::GetAsWideString() const { return AnsiToWide(GetAsString()); }
void TField::SetAsWideStringValue(const std::u16string& V) { SetAsStringValue(WideToAnsi(V)); }
double TField::GetAsCurrency() const { return RoundCurrency(GetAsFloat()); }

// ---- TStringField ----

TStringField::TStringField(TComponent* AOwner) : TField(AOwner) {
    SetDataType(ftString);
    // The default size is 20. No dataset is attached yet, so SetSize skips CheckInactive.
    SetSize(20);
}

std::string TStringField::IntToStrValue(int64_t V) { return IntToStr(V); }

std::string TStringField::GetAsString() const {
    // The extra zero byte beyond DataSize ensures there is a terminator even when the stored text
    // fills the whole buffer.
    std::vector<char> buf(static_cast<size_t>(DataSize()) + 1, 0);
    if (!GetData(buf.data())) return {};
    // The length stops at the first zero byte or at Size(), whichever comes first. For example,
    // Size 20 holding "abc" followed by zeros gives 3.
    size_t n = 0;
    while (n < static_cast<size_t>(Size()) && buf[n] != 0) ++n;
    return std::string(buf.data(), n);
}

void TStringField::SetAsStringValue(const std::string& V) {
    std::vector<char> buf(static_cast<size_t>(DataSize()), 0);
    // A negative Size counts as 0 and is the limit passed to TextCutLength. The rest of the buffer
    // stays zero, which GetAsString reads as the end of the text.
    const size_t n = TextCutLength(V, static_cast<size_t>(std::max(Size(), 0)));
    std::memcpy(buf.data(), V.data(), n);
    SetData(buf.data());
}

Variant TStringField::GetAsVariant() const {
    if (IsNull()) return Variant::Null();
    return Variant::FromString(GetAsString());
}

// A null field reads as 0 instead of parsing empty text. Non-null text goes to the parser
// unchanged.
int32_t TStringField::GetAsInteger() const {
    if (IsNull()) return 0;
    return StrToInt(GetAsString());
}

int64_t TStringField::GetAsLargeInt() const {
    if (IsNull()) return 0;
    return StrToInt64(GetAsString());
}

double TStringField::GetAsFloat() const {
    if (IsNull()) return 0;
    return StrToFloat(GetAsString());
}

void TStringField::SetAsFloatValue(double V) { SetAsStringValue(FloatToStr(V)); }

bool TStringField::GetAsBoolean() const {
    const std::string s = GetAsString();
    // Only text that starts with T, t, Y or y is true. Null, empty and any other text read as
    // false without an error.
    return !s.empty() && (s[0] == 'T' || s[0] == 't' || s[0] == 'Y' || s[0] == 'y');
}

TDateTime TStringField::GetAsDateTime() const {
    if (IsNull()) return 0;
    return StrToDateTime(GetAsString());
}

void TStringField::SetAsDateTimeValue(TDateTime V) { SetAsStringValue(DateTimeToStr(V)); }

// ---- TWideStringField ----

TWideStringField::TWideStringField(TComponent* AOwner) : TStringField(AOwner) { SetDataType(ftWideString); }

std::u16string TWideStringField::GetAsWideString() const {
    std::u16string ws;
    // The buffer is the address of a std::u16string and NativeFormat is false, so the dataset's
    // conversion fills a string object rather than raw bytes.
    if (!GetData(&ws, false)) return {};
    return ws;
}

void TWideStringField::SetAsWideStringValue(const std::u16string& V) { SetData(&V, false); }

// Narrow access goes through the wide value, the reverse of TField's default, so the stored form
// stays wide.
std::string TWideStringField::GetAsString() const { return WideToAnsi(GetAsWideString()); }

void TWideStringField::SetAsStringValue(const std::string& V) { SetAsWideStringValue(AnsiToWide(V)); }

Variant TWideStringField::GetAsVariant() const {
    if (IsNull()) return Variant::Null();
    return Variant::FromOleStr(GetAsWideString());
}

// ---- TGuidField ----

TGuidField::TGuidField(TComponent* AOwner) : TStringField(AOwner) {
    SetDataType(ftGuid);
    // The qualified call skips TGuidField::SetSize and sets the fixed size directly.
    TStringField::SetSize(38);
}

void TGuidField::SetSize(int32_t Value) {
    // Only 0 and 38 are accepted, and in both cases the stored size becomes 38.
    if (Value != 0 && Value != 38) DatabaseErrorFmt("Invalid field size %d for field '%s'", {Value, DisplayName()}, DataSet());
    TStringField::SetSize(38);
}

// ---- TIntegerField and its kinds ----

TIntegerField::TIntegerField(TComponent* AOwner) : TNumericField(AOwner) { SetDataType(ftInteger); }
TSmallintField::TSmallintField(TComponent* AOwner) : TIntegerField(AOwner) { SetDataType(ftSmallint); }
TWordField::TWordField(TComponent* AOwner) : TIntegerField(AOwner) { SetDataType(ftWord); }
TAutoIncField::TAutoIncField(TComponent* AOwner) : TIntegerField(AOwner) { SetDataType(ftAutoInc); }

// Smallint and Word fields store 2 bytes; Integer and AutoInc fields store 4.
int32_t TIntegerField::DataSize() const { return (DataType() == ftSmallint || DataType() == ftWord) ? 2 : 4; }

bool TIntegerField::ReadValue(int64_t& V) const {
    // Eight zeroed bytes cover every layout. The value is widened according to its type's sign, so
    // the stored bytes FF FF read as -1 for Smallint and 65535 for Word.
    uint8_t buf[8] = {};
    if (!GetData(buf)) return false;
    switch (DataType()) {
        case ftSmallint: { int16_t x; std::memcpy(&x, buf, 2); V = x; break; }
        case ftWord: { uint16_t x; std::memcpy(&x, buf, 2); V = x; break; }
        default: { int32_t x; std::memcpy(&x, buf, 4); V = x; break; }
    }
    return true;
}

int64_t TIntegerField::GetAsLargeInt() const {
    int64_t v = 0;
    return ReadValue(v) ? v : 0;
}

void TIntegerField::SetAsLargeIntValue(int64_t V) {
    // The allowed range depends on the type: -32768..32767 for Smallint, 0..65535 for Word, and
    // 32-bit for Integer and AutoInc. For example, 70000 into a Word field reaches RangeError.
    int64_t lo = INT32_MIN, hi = INT32_MAX;
    if (DataType() == ftSmallint) lo = INT16_MIN, hi = INT16_MAX;
    if (DataType() == ftWord) lo = 0, hi = UINT16_MAX;
    if (V < lo || V > hi) RangeError(V, lo, hi);
    uint8_t buf[4] = {};
    if (DataSize() == 2) {
        // After the range check, a 16-bit cast keeps the bit pattern exact for both Smallint and
        // Word.
        const auto x = static_cast<uint16_t>(V);
        std::memcpy(buf, &x, 2);
    } else {
        const auto x = static_cast<int32_t>(V);
        std::memcpy(buf, &x, 4);
    }
    SetData(buf);
}

void TIntegerField::SetAsFloatValue(double V) {
    // NaN, infinities and magnitudes above 4e18 are reported before rounding, so RoundToInt64
    // never sees them. The reported range is the 32-bit one, with 0 as the minimum for Word. Other
    // values are rounded and then range-checked by SetAsLargeIntValue, so 2.5 stores 2.
    if (!std::isfinite(V) || std::fabs(V) > 4e18) RangeError(V, DataType() == ftWord ? 0 : -2147483648.0L, 2147483647.0L);
    SetAsLargeIntValue(RoundToInt64(V));
}

std::string TIntegerField::GetAsString() const {
    int64_t v;
    return ReadValue(v) ? IntToStr(v) : std::string();
}

void TIntegerField::SetAsStringValue(const std::string& V) {
    // Blank text clears the field. Other text must parse as a 64-bit integer and then pass the
    // type's range check. The other setters below follow the same blank-means-clear rule.
    if (IsBlank(V)) {
        Clear();
        return;
    }
    SetAsLargeIntValue(StrToInt64(V));
}

Variant TIntegerField::GetAsVariant() const {
    int64_t v;
    if (!ReadValue(v)) return Variant::Null();
    // Smallint values come back as a smallint Variant. Word, Integer and AutoInc values come back
    // as a 32-bit integer Variant, which can hold every Word value.
    if (DataType() == ftSmallint) return Variant::FromSmallint(static_cast<int16_t>(v));
    return Variant::FromInteger(static_cast<int32_t>(v));
}

// ---- TLargeintField ----

TLargeintField::TLargeintField(TComponent* AOwner) : TNumericField(AOwner) { SetDataType(ftLargeint); }

int64_t TLargeintField::GetAsLargeInt() const {
    int64_t v = 0;
    // The 8-byte value is read straight into v. A null field gives 0, which cannot be told apart
    // from a stored zero here.
    return GetData(&v) ? v : 0;
}

int32_t TLargeintField::GetAsInteger() const {
    const int64_t v = GetAsLargeInt();
    // Values outside 32 bits raise EIntOverflow instead of being truncated.
    if (v < INT32_MIN || v > INT32_MAX) throw EIntOverflow("Integer overflow");
    return static_cast<int32_t>(v);
}

void TLargeintField::SetAsLargeIntValue(int64_t V) { SetData(&V); }

void TLargeintField::SetAsFloatValue(double V) {
    // Only NaN and infinities get the range error. Finite values too large for int64_t raise
    // EIntOverflow inside RoundToInt64.
    if (!std::isfinite(V)) RangeError(V, -9223372036854775807.0L - 1, 9223372036854775807.0L);
    SetAsLargeIntValue(RoundToInt64(V));
}

std::string TLargeintField::GetAsString() const {
    int64_t v = 0;
    return GetData(&v) ? IntToStr(v) : std::string();
}

void TLargeintField::SetAsStringValue(const std::string& V) {
    if (IsBlank(V)) {
        Clear();
        return;
    }
    SetAsLargeIntValue(StrToInt64(V));
}

Variant TLargeintField::GetAsVariant() const {
    int64_t v = 0;
    return GetData(&v) ? Variant::FromInt64(v) : Variant::Null();
}

// ---- TFloatField, TCurrencyField, TBCDField ----

TFloatField::TFloatField(TComponent* AOwner) : TNumericField(AOwner) { SetDataType(ftFloat); }
TCurrencyField::TCurrencyField(TComponent* AOwner) : TFloatField(AOwner) { SetDataType(ftCurrency); }
TBCDField::TBCDField(TComponent* AOwner) : TFloatField(AOwner) { SetDataType(ftBCD); }

double TFloatField::GetAsFloat() const {
    double v = 0;
    return GetData(&v) ? v : 0;
}

void TFloatField::SetAsFloatValue(double V) {
    // NaN and infinities are reported. Every finite double is stored as is.
    if (!std::isfinite(V)) DatabaseErrorFmt("'%s' is not a valid value for field '%s'", {FloatToStr(V), DisplayName()}, DataSet());
    SetData(&V);
}

int32_t TFloatField::GetAsInteger() const {
    // Rounding happens before the 32-bit check, so 2147483647.4 still fits and 2147483647.6
    // overflows.
    const int64_t v = RoundToInt64(GetAsFloat());
    if (v < INT32_MIN || v > INT32_MAX) throw EIntOverflow("Integer overflow");
    return static_cast<int32_t>(v);
}

int64_t TFloatField::GetAsLargeInt() const { return RoundToInt64(GetAsFloat()); }

std::string TFloatField::GetAsString() const {
    double v = 0;
    return GetData(&v) ? FloatToStr(v) : std::string();
}

void TFloatField::SetAsStringValue(const std::string& V) {
    if (IsBlank(V)) {
        Clear();
        return;
    }
    SetAsFloatValue(StrToFloat(V));
}

Variant TFloatField::GetAsVariant() const {
    double v = 0;
    return GetData(&v) ? Variant::FromDouble(v) : Variant::Null();
}

// Currency and BCD fields hold a double just like TFloatField but report it as a currency Variant.
Variant TCurrencyField::GetAsVariant() const {
    double v = 0;
    return GetData(&v) ? Variant::FromCurrency(v) : Variant::Null();
}

Variant TBCDField::GetAsVariant() const {
    double v = 0;
    return GetData(&v) ? Variant::FromCurrency(v) : Variant::Null();
}

std::string TBCDField::GetAsString() const {
    double v = 0;
    // BCD text uses CurrToStr instead of FloatToStr.
    return GetData(&v) ? CurrToStr(v) : std::string();
}

// ---- TBooleanField ----

TBooleanField::TBooleanField(TComponent* AOwner) : TField(AOwner) { SetDataType(ftBoolean); }

bool TBooleanField::GetAsBoolean() const {
    uint16_t v = 0;
    return GetData(&v) && v != 0;
}

void TBooleanField::SetAsBooleanValue(bool V) {
    // True is stored with all 16 bits set and false as 0. On reading, any nonzero value counts as
    // true.
    const uint16_t w = V ? 0xFFFF : 0;
    SetData(&w);
}

std::string TBooleanField::GetAsString() const {
    uint16_t v = 0;
    if (!GetData(&v)) return {};
    return v != 0 ? "True" : "False";
}

void TBooleanField::SetAsStringValue(const std::string& V) {
    if (IsBlank(V)) {
        Clear();
        return;
    }
    // Only text that SameText matches to "True" or "False" is accepted; anything else, such as
    // "yes", is reported as invalid.
    if (SameText(V, "True")) return SetAsBooleanValue(true);
    if (SameText(V, "False")) return SetAsBooleanValue(false);
    DatabaseErrorFmt("'%s' is not a valid boolean value for field '%s'", {V, DisplayName()}, DataSet());
}

Variant TBooleanField::GetAsVariant() const {
    uint16_t v = 0;
    return GetData(&v) ? Variant::FromBoolean(v != 0) : Variant::Null();
}

// ---- TDateTimeField, TDateField, TTimeField ----

TDateTimeField::TDateTimeField(TComponent* AOwner) : TField(AOwner) { SetDataType(ftDateTime); }
TDateField::TDateField(TComponent* AOwner) : TDateTimeField(AOwner) { SetDataType(ftDate); }
TTimeField::TTimeField(TComponent* AOwner) : TDateTimeField(AOwner) { SetDataType(ftTime); }

// Date and Time fields use 4 bytes and DateTime fields use 8.
int32_t TDateTimeField::DataSize() const { return DataType() == ftDateTime ? 8 : 4; }

TDateTime TDateTimeField::GetAsDateTime() const {
    TDateTime v = 0;
    // NativeFormat false lets the dataset convert the 4- or 8-byte stored form into a full
    // TDateTime, so all three kinds read through the same code.
    return GetData(&v, false) ? v : 0;
}

void TDateTimeField::SetAsDateTimeValue(TDateTime V) { SetData(&V, false); }

std::string TDateTimeField::GetAsString() const {
    TDateTime v = 0;
    if (!GetData(&v, false)) return {};
    // The text form follows the data type, so a Date field shows only the date part and a Time
    // field only the time part.
    if (DataType() == ftDate) return DateToStr(v);
    if (DataType() == ftTime) return TimeToStr(v);
    return DateTimeToStr(v);
}

void TDateTimeField::SetAsStringValue(const std::string& V) {
    if (IsBlank(V)) {
        Clear();
        return;
    }
    // The parser is chosen to match the type, so a Date field expects date-only text.
    if (DataType() == ftDate)
        SetAsDateTimeValue(StrToDate(V));
    else if (DataType() == ftTime)
        SetAsDateTimeValue(StrToTime(V));
    else
        SetAsDateTimeValue(StrToDateTime(V));
}

Variant TDateTimeField::GetAsVariant() const {
    TDateTime v = 0;
    return GetData(&v, false) ? Variant::FromDate(v) : Variant::Null();
}

TSQLTimeStamp TDateTimeField::GetAsSQLTimeStamp() const {
    TDateTime v = 0;
    // A null field gives a value-initialized TSQLTimeStamp.
    return GetData(&v, false) ? DateTimeToSQLTimeStamp(v) : TSQLTimeStamp{};
}

void TDateTimeField::SetAsSQLTimeStampValue(const TSQLTimeStamp& V) { SetAsDateTimeValue(SQLTimeStampToDateTime(V)); }

// ---- TSQLTimeStampField ----

TSQLTimeStampField::TSQLTimeStampField(TComponent* AOwner) : TField(AOwner) { SetDataType(ftTimeStamp); }

TSQLTimeStamp TSQLTimeStampField::GetAsSQLTimeStamp() const {
    // The stored form is the TSQLTimeStamp record itself. DateTime, string and Variant access
    // convert through TDateTime on every call.
    TSQLTimeStamp ts;
    return GetData(&ts, false) ? ts : TSQLTimeStamp{};
}

void TSQLTimeStampField::SetAsSQLTimeStampValue(const TSQLTimeStamp& V) {
    SQLTimeStampToDateTime(V);  // refuses a record outside the calendar
    SetData(&V, false);
}

TDateTime TSQLTimeStampField::GetAsDateTime() const {
    TSQLTimeStamp ts;
    return GetData(&ts, false) ? SQLTimeStampToDateTime(ts) : 0;
}

// Goes through SetAsSQLTimeStampValue so the converted record passes the same calendar check.
void TSQLTimeStampField::SetAsDateTimeValue(TDateTime V) { SetAsSQLTimeStampValue(DateTimeToSQLTimeStamp(V)); }

std::string TSQLTimeStampField::GetAsString() const {
    TSQLTimeStamp ts;
    return GetData(&ts, false) ? DateTimeToStr(SQLTimeStampToDateTime(ts)) : std::string();
}

void TSQLTimeStampField::SetAsStringValue(const std::string& V) {
    if (IsBlank(V)) {
        Clear();
        return;
    }
    SetAsDateTimeValue(StrToDateTime(V));
}

Variant TSQLTimeStampField::GetAsVariant() const {
    TSQLTimeStamp ts;
    return GetData(&ts, false) ? Variant::FromDate(SQLTimeStampToDateTime(ts)) : Variant::Null();
}

// ---- TBinaryField, TBytesField, TVarBytesField ----

TBytesField::TBytesField(TComponent* AOwner) : TBinaryField(AOwner) {
    SetDataType(ftBytes);
    // Both byte-field types default to a size of 16.
    SetSize(16);
}

TVarBytesField::TVarBytesField(TComponent* AOwner) : TBinaryField(AOwner) {
    SetDataType(ftVarBytes);
    SetSize(16);
}

std::string TBinaryField::GetAsString() const {
    std::vector<char> buf(static_cast<size_t>(DataSize()), 0);
    if (!GetData(buf.data())) return {};
    // A VarBytes buffer starts with a 2-byte length followed by the data. The returned length is
    // capped at Size().
    if (DataType() == ftVarBytes) {
        uint16_t len;
        std::memcpy(&len, buf.data(), 2);
        return std::string(buf.data() + 2, std::min<size_t>(len, static_cast<size_t>(Size())));
    }
    // Fixed Bytes return the whole DataSize buffer, trailing zeros included.
    return std::string(buf.data(), buf.size());
}

void TBinaryField::SetAsStringValue(const std::string& V) {
    std::vector<char> buf(static_cast<size_t>(DataSize()), 0);
    // Input longer than Size() is cut without any error, and shorter input is padded with zeros.
    const size_t n = std::min(V.size(), static_cast<size_t>(Size()));
    if (DataType() == ftVarBytes) {
        const auto len = static_cast<uint16_t>(n);
        std::memcpy(buf.data(), &len, 2);
        std::memcpy(buf.data() + 2, V.data(), n);
    } else {
        std::memcpy(buf.data(), V.data(), n);
    }
    SetData(buf.data());
}

Variant TBinaryField::GetAsVariant() const {
    if (IsNull()) return Variant::Null();
    const std::string bytes = GetAsString();
    // Builds a one-dimensional byte array indexed from 0. Empty data gives the bounds 0..-1.
    Variant v = Variant::CreateArray({{0, static_cast<int32_t>(bytes.size()) - 1}}, varByte);
    for (size_t i = 0; i < bytes.size(); ++i)
        v.PutElement({static_cast<int32_t>(i)}, Variant::FromByte(static_cast<uint8_t>(bytes[i])));
    return v;
}

void TBinaryField::SetAsVariant(const Variant& V) {
    // Variants that are not arrays take the generic path; for example, a string Variant ends up in
    // SetAsStringValue.
    if (!V.IsArray()) return TField::SetAsVariant(V);
    // Only one-dimensional arrays are accepted. Each element is converted to an integer and cut to
    // its low byte.
    if (V.ArrayDimCount() != 1) AccessError("Variant");
    std::string bytes;
    for (int32_t i = V.ArrayLowBound(1); i <= V.ArrayHighBound(1); ++i)
        bytes.push_back(static_cast<char>(VarToInt64(V.GetElement({i}))));
    SetAsStringValue(bytes);
}

// ---- TBlobField, TMemoField, TGraphicField ----

TBlobField::TBlobField(TComponent* AOwner) : TField(AOwner) { SetDataType(ftBlob); }
TMemoField::TMemoField(TComponent* AOwner) : TBlobField(AOwner) { SetDataType(ftMemo); }
TGraphicField::TGraphicField(TComponent* AOwner) : TBlobField(AOwner) { SetDataType(ftGraphic); }

std::unique_ptr<TStream> TBlobField::OpenStream(TBlobStreamMode Mode) const {
    CheckDataSet();
    // Write modes are refused on a ReadOnly field before the dataset is asked for a stream. Unlike
    // SetData, there is no dsSetKey exception here.
    if (Mode != bmRead && ReadOnly()) DatabaseErrorFmt("Field '%s' cannot be modified", {DisplayName()}, DataSet());
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), Mode);
    // A null stream is reported instead of being returned.
    if (!s) DatabaseErrorFmt("Cannot open BLOB field '%s'", {DisplayName()}, DataSet());
    return s;
}

void TBlobField::WriteAll(TStream& Blob, const void* Data, int64_t Count) const {
    // A Count of zero writes nothing and passes. A negative Count, or a short write, is reported
    // with both byte counts.
    const int64_t written = Count > 0 ? Blob.Write(Data, Count) : 0;
    if (written != Count)
        DatabaseErrorFmt("BLOB field '%s' stored %d of %d bytes", {DisplayName(), written, Count}, DataSet());
}

// The stream exists only for this expression and is released when the size has been read.
int64_t TBlobField::BlobSize() const { return OpenStream(bmRead)->Size(); }

void TBlobField::LoadFromStream(TStream& Stream) {
    std::unique_ptr<TStream> blob = OpenStream(bmWrite);
    // Copies from the start of Stream, whatever its current position, in 64 KiB chunks until Read
    // returns 0 or less.
    Stream.SetPosition(0);
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const int64_t n = Stream.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n <= 0) break;
        WriteAll(*blob, buffer.data(), n);
    }
}

void TBlobField::SaveToStream(TStream& Stream) {
    std::unique_ptr<TStream> blob = OpenStream(bmRead);
    // The blob is always saved from its first byte, while Stream receives the data at its own
    // current position.
    blob->SetPosition(0);
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const int64_t n = blob->Read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n <= 0) break;
        Stream.WriteBuffer(buffer.data(), n);
    }
}

bool TBlobField::IsNull() const {
    // A BLOB written through a stream is null exactly when it is empty.
    if (FModified) return OpenStream(bmRead)->Size() == 0;
    return TField::IsNull();
}

// Opens a write-mode stream and drops it at once without writing anything. The result is whatever
// CreateBlobStream leaves for bmWrite.
void TBlobField::Clear() { OpenStream(bmWrite); }

std::string TBlobField::GetAsString() const {
    CheckDataSet();
    std::string s;
    // The dataset may supply the value directly. Only when GetBlobValue returns false is the blob
    // read through a stream.
    if (DataSet()->GetBlobValue(const_cast<TBlobField*>(this), s)) return s;
    std::unique_ptr<TStream> blob = OpenStream(bmRead);
    const int64_t size = blob->Size();
    // A negative reported size is treated as empty.
    s.assign(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
    blob->SetPosition(0);
    blob->ReadBuffer(s.data(), static_cast<int64_t>(s.size()));
    return s;
}

void TBlobField::SetAsStringValue(const std::string& V) {
    // An empty V writes nothing, leaving whatever the write-mode stream starts with.
    std::unique_ptr<TStream> blob = OpenStream(bmWrite);
    WriteAll(*blob, V.data(), static_cast<int64_t>(V.size()));
}

Variant TBlobField::GetAsVariant() const {
    if (IsNull()) return Variant::Null();
    return Variant::FromString(GetAsString());
}

void TBlobField::SetAsVariant(const Variant& V) {
    // Null and Empty Variants clear the field. Arrays are read as bytes using dimension 1, with no
    // dimension-count check. Anything else is stored as its string form.
    if (V.IsNull() || V.IsEmpty()) return Clear();
    if (V.IsArray()) {
        std::string bytes;
        for (int32_t i = V.ArrayLowBound(1); i <= V.ArrayHighBound(1); ++i)
            bytes.push_back(static_cast<char>(VarToInt64(V.GetElement({i}))));
        return SetAsStringValue(bytes);
    }
    SetAsStringValue(VarToStr(V));
}

// ---- field classes by type ----

TField* CreateFieldOfType(TFieldType Type, TComponent* Owner) {
    TField* f = nullptr;
    switch (Type) {
        // Several types share one class: FixedChar uses TStringField, FmtMemo and OraClob use
        // TMemoField, and the OLE, typed-binary and OraBlob types use TBlobField.
        case ftString: case ftFixedChar: f = new TStringField(Owner); break;
        case ftWideString: f = new TWideStringField(Owner); break;
        case ftGuid: f = new TGuidField(Owner); break;
        case ftSmallint: f = new TSmallintField(Owner); break;
        case ftInteger: f = new TIntegerField(Owner); break;
        case ftWord: f = new TWordField(Owner); break;
        case ftAutoInc: f = new TAutoIncField(Owner); break;
        case ftLargeint: f = new TLargeintField(Owner); break;
        case ftFloat: f = new TFloatField(Owner); break;
        case ftCurrency: f = new TCurrencyField(Owner); break;
        case ftBCD: f = new TBCDField(Owner); break;
        case ftBoolean: f = new TBooleanField(Owner); break;
        case ftDate: f = new TDateField(Owner); break;
        case ftTime: f = new TTimeField(Owner); break;
        case ftDateTime: f = new TDateTimeField(Owner); break;
        case ftTimeStamp: f = new TSQLTimeStampField(Owner); break;
        case ftBytes: f = new TBytesField(Owner); break;
        case ftVarBytes: f = new TVarBytesField(Owner); break;
        case ftMemo: case ftFmtMemo: case ftOraClob: f = new TMemoField(Owner); break;
        case ftGraphic: f = new TGraphicField(Owner); break;
        case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftTypedBinary: case ftOraBlob:
            f = new TBlobField(Owner);
            break;
        // Types without a class here return nullptr and allocate nothing.
        default: return nullptr;
    }
    // Records the requested type on the new object, so an ftFixedChar field reports ftFixedChar,
    // not the ftString set by its constructor.
    f->SetDataType(Type);
    return f;
}

// ---- TFields ----

TField* TFields::Fields(int Index) const {
    // Out-of-range indexes, including negative ones, are reported instead of being read.
    if (Index < 0 || Index >= Count()) DatabaseErrorFmt("Field index %d out of range", {Index}, FDataSet);
    return FList[static_cast<size_t>(Index)];
}

int TFields::IndexOf(const TField* Field) const {
    for (size_t i = 0; i < FList.size(); ++i)
        if (FList[i] == Field) return static_cast<int>(i);
    return -1;
}

// Linear search that returns the first field whose name SameText matches, or nullptr.
TField* TFields::FindField(std::string_view FieldName) const {
    for (TField* f : FList)
        if (SameText(f->FieldName(), FieldName)) return f;
    return nullptr;
}

TField* TFields::FieldByName(std::string_view FieldName) const {
    TField* f = FindField(FieldName);
    // Same search as FindField, but a missing name is reported instead of returning nullptr.
    if (f == nullptr) DatabaseErrorFmt("Field '%s' not found", {FieldName}, FDataSet);
    return f;
}

// Returns the first field with that FieldNo, or nullptr without any error.
TField* TFields::FieldByNumber(int32_t FieldNo) const {
    for (TField* f : FList)
        if (f->FieldNo() == FieldNo) return f;
    return nullptr;
}

// Erase-remove drops every occurrence of the pointer. A field that is not in the list leaves it
// unchanged.
void TFields::Remove(TField* Field) { FList.erase(std::remove(FList.begin(), FList.end(), Field), FList.end()); }

}  // namespace classlib
