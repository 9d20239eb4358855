/*
 * Copies one field's value into another according to the source's type. A Null source clears the
 * target. A BLOB source going into a BLOB target is streamed by CopyBlob. Everything else goes
 * through the typed getter and setter matching the source type, with the generic Value as the
 * fallback. With Whole, a text target must first be able to hold the whole text, otherwise
 * EConvertError is raised before anything is written.
 */
#include "engine/access/ORQCopyFieldValue.h"

#include <algorithm>
#include <memory>
#include <string>

#include "classlib/DB.h"
#include "classlib/SysUtils.h"

namespace orq {

using namespace classlib;

namespace {

void CopyBlob(TField& Source, TBlobField& Target) {
    // The stream belongs to this function and is released on return, including when loading
    // raises.
    std::unique_ptr<TStream> from = Source.DataSet()->CreateBlobStream(&Source, bmRead);
    if (!from) DatabaseErrorFmt("Cannot open BLOB field '%s'", {Source.DisplayName()}, Source.DataSet());
    // Block by block into the target's write stream, refusing a short write.
    Target.LoadFromStream(*from);
}

// Whether Target, a text field, keeps Source's text whole (a fixed-length text's trailing
// blanks aside); raises when it would not.
void RequireWholeText(TField& Source, TField& Target) {
    // A negative target size counts as 0, so any non-empty text fails the check.
    const auto size = static_cast<std::size_t>(std::max(Target.Size(), 0));
    std::size_t length;
    if (Target.DataType() == ftWideString) {
        length = Source.AsWideString().size();
    } else {
        std::string text = Source.AsString();
        if (Source.DataType() == ftFixedChar || Target.DataType() == ftFixedChar)
            text.erase(text.find_last_not_of(' ') + 1);
        length = text.size();
    }
    if (length > size)
        throw EConvertError(Format("Value of field '%s' does not fit into field '%s' of %d characters",
                                   {Source.FieldName(), Target.FieldName(), static_cast<int32_t>(size)}));
}

}  // namespace

void CopyFieldValue(TField& Source, TField& Target, bool Whole) {
    if (Source.IsNull()) {
        // The Whole check is skipped for Null, so clearing never raises.
        Target.Clear();
        return;
    }
    // The check runs before any write, so a target that would cut the text keeps its old value.
    if (Whole && (Target.DataType() == ftString || Target.DataType() == ftFixedChar ||
                  Target.DataType() == ftWideString))
        RequireWholeText(Source, Target);
    // The cheap question first: the cast costs more than the copy of a small value.
    if (Source.IsBlob()) {
        // A BLOB source going into a non-BLOB target falls through to the switch; a memo into a
        // string field, for example, goes through AsString.
        if (auto* blob = dynamic_cast<TBlobField*>(&Target)) {
            CopyBlob(Source, *blob);
            return;
        }
    }
    switch (Source.DataType()) {
        case ftString:
        case ftFixedChar:
        case ftGuid:
        case ftBlob:
        case ftMemo:
        case ftGraphic:
        case ftFmtMemo:
            Target.SetAsString(Source.AsString());
            break;
        case ftWideString:
            Target.SetAsWideString(Source.AsWideString());
            break;
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftAutoInc:
            Target.SetAsInteger(Source.AsInteger());
            break;
        case ftLargeint:
            Target.SetAsLargeInt(Source.AsLargeInt());
            break;
        case ftBoolean:
            Target.SetAsBoolean(Source.AsBoolean());
            break;
        case ftFloat:
        case ftBCD:
            Target.SetAsFloat(Source.AsFloat());
            break;
        case ftCurrency:
            Target.SetAsCurrency(Source.AsCurrency());
            break;
        case ftDate:
        case ftTime:
        case ftDateTime:
            Target.SetAsDateTime(Source.AsDateTime());
            break;
        case ftTimeStamp:
            Target.SetAsSQLTimeStamp(Source.AsSQLTimeStamp());
            break;
        default:
            Target.SetValue(Source.Value());
            break;
    }
}

}  // namespace orq
