/*
 * Converts a table's structure between the class library's field and index lists, the advanced
 * lists, and the engine's field, index and constraint definitions. Fields map one to one. On the
 * way to the engine, Required and the min/max bounds become separate not-null and check
 * constraints, and on the way back they are read out of those constraints. Index columns travel as
 * ';'-separated name lists on the advanced side and as per-column records on the engine side;
 * SplitList and JoinNames move between the two. Type mapping passes through DataSetFieldType
 * wherever a class-library type is needed.
 */
#include "engine/access/ORQAdvDefs.h"

#include "classlib/NumConv.h"
#include "engine/access/ORQSessions.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"

namespace orq {

using classlib::TFieldDefs;
using classlib::TFieldType;
using classlib::TIndexDefs;

namespace {

// The class library's type of an advanced type: the first row of the SQL type table.
TFieldType DataSetFieldType(uint8_t AdvancedType) {
    // AdvancedToFieldType answers ftUnknown when no row matches; raising here keeps ftUnknown out
    // of every TFieldDefs this file fills.
    const TFieldType type = AdvancedToFieldType(AdvancedType);
    if (type == classlib::ftUnknown)
        RaiseNativeFmt(30289, "Unknown DataType: '%s'", {classlib::IntToStr(AdvancedType)});
    return type;
}

// The names (or entries) of a list separated by ';' or ','.
std::vector<std::string> SplitList(const std::string& List) {
    // Each ',' becomes ';' so ExtractFieldName sees one separator; "A,B;C" gives three names. The
    // loop ends only because ExtractFieldName moves pos forward. An empty list yields an empty
    // vector.
    std::string text = List;
    for (char& c : text)
        if (c == ',') c = ';';
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < text.size()) names.push_back(classlib::ExtractFieldName(text, pos));
    return names;
}

bool SameUpperName(std::string_view A, std::string_view B) { return AnsiUpperCase(A) == AnsiUpperCase(B); }

// Linear scan that stops at the first name equal after upper-casing, so "name" is found in
// {"NAME", "X"}.
bool ListHolds(const std::vector<std::string>& Names, std::string_view Name) {
    for (const std::string& n : Names)
        if (SameUpperName(n, Name)) return true;
    return false;
}

// ';' goes only between entries, never after the last: {"A","B"} gives "A;B", and an empty vector
// gives "". Empty entries still get separators, so {"",""} gives ";".
std::string JoinNames(const std::vector<std::string>& Names) {
    std::string joined;
    for (std::size_t i = 0; i < Names.size(); ++i) {
        if (i > 0) joined += ';';
        joined += Names[i];
    }
    return joined;
}

}  // namespace

// ---------------------------------------------------------------------------------
// TORQAdvFieldDef / TORQAdvFieldDefs

void TORQAdvFieldDef::Assign(const TORQAdvFieldDef& Source) {
    // Returning early on self-assignment means the three variants are never assigned from
    // themselves.
    if (&Source == this) return;
    Name = Source.Name;
    ObjectID = Source.ObjectID;
    DataType = Source.DataType;
    Required = Source.Required;
    Size = Source.Size;
    DefaultValue.Assign(Source.DefaultValue, true);
    MinValue.Assign(Source.MinValue, true);
    MaxValue.Assign(Source.MaxValue, true);
    AutoincIncrement = Source.AutoincIncrement;
    AutoincInitialValue = Source.AutoincInitialValue;
    AutoincMinValue = Source.AutoincMinValue;
    AutoincMaxValue = Source.AutoincMaxValue;
    AutoincCycled = Source.AutoincCycled;
    BlobCompressionAlgorithm = Source.BlobCompressionAlgorithm;
    BlobCompressionMode = Source.BlobCompressionMode;
    BlobBlockSize = Source.BlobBlockSize;
}

// Each definition lives in its own heap object owned by the list, so the returned pointer survives
// later Adds that grow the vector; it dies with Delete or Clear.
TORQAdvFieldDef* TORQAdvFieldDefs::Add() {
    FItems.push_back(std::make_unique<TORQAdvFieldDef>());
    return FItems.back().get();
}

// Only the first match goes; a duplicate name stays. The return right after erase is needed
// because erase invalidates the loop's iterator.
void TORQAdvFieldDefs::Delete(std::string_view Name) {
    for (auto it = FItems.begin(); it != FItems.end(); ++it) {
        if (CompareAnsiText((*it)->Name, Name, true) == 0) {
            FItems.erase(it);
            return;
        }
    }
    RaiseNativeFmt(30349, "Field '%s' not found", {std::string(Name)});
}

// The list keeps ownership; the caller must not delete the returned pointer.
TORQAdvFieldDef* TORQAdvFieldDefs::Find(std::string_view Name) const {
    for (const auto& item : FItems)
        if (CompareAnsiText(item->Name, Name, true) == 0) return item.get();
    return nullptr;
}

void TORQAdvFieldDefs::Assign(const TORQAdvFieldDefs& Source) {
    // Without this guard, Clear would empty Source too when both are the same object, and the loop
    // would then copy nothing.
    if (&Source == this) return;
    Clear();
    // Each copy goes into a fresh definition created by Add, so Dest never shares objects with
    // Source.
    for (const auto& item : Source.FItems) Add()->Assign(*item);
}

// ---------------------------------------------------------------------------------
// TORQAdvIndexDef / TORQAdvIndexDefs

void TORQAdvIndexDef::Assign(const TORQAdvIndexDef& Source) {
    if (&Source == this) return;
    Name = Source.Name;
    Fields = Source.Fields;
    DescFields = Source.DescFields;
    CaseInsFields = Source.CaseInsFields;
    Options = Source.Options;
    MaxIndexedSizes = Source.MaxIndexedSizes;
    Temporary = Source.Temporary;
}

TORQAdvIndexDef* TORQAdvIndexDefs::Add() {
    FItems.push_back(std::make_unique<TORQAdvIndexDef>());
    return FItems.back().get();
}

void TORQAdvIndexDefs::Assign(const TORQAdvIndexDefs& Source, bool SkipTemporary) {
    // The same guard as the field list: Clear on the same object would empty the source before the
    // copy.
    if (&Source == this) return;
    Clear();
    for (const auto& item : Source.FItems) {
        // Either mark skips an index: a Temporary flag, or a name such as "idx_temporary_1", whose
        // upper-cased form contains TEMPORARY.
        if (SkipTemporary && (item->Temporary || AnsiUpperCase(item->Name).find("TEMPORARY") != std::string::npos))
            continue;
        Add()->Assign(*item);
    }
}

// ---------------------------------------------------------------------------------
// Field converters

void FieldDefsToEngineFieldDefs(const TFieldDefs& Source, TORQFieldDefs& Dest) {
    // Only name, type and size go across. Required is not carried, and no constraints are made.
    Dest.Clear();
    for (int i = 0; i < Source.Count(); ++i) {
        const classlib::TFieldDef* def = Source.Items(i);
        TORQFieldDef* field = Dest.Add();
        field->Name = FitName(def->Name());
        field->SetDataType(FieldTypeToAdvancedFieldType(def->DataType()), def->Size());
    }
}

void AdvFieldDefsToFieldDefs(const TORQAdvFieldDefs& Source, TFieldDefs& Dest) {
    Dest.Clear();
    for (int32_t i = 0; i < Source.Count(); ++i) {
        const TORQAdvFieldDef* def = Source.GetItem(i);
        // An unknown advanced type raises in DataSetFieldType, with the earlier fields already
        // added to Dest.
        Dest.Add(def->Name, DataSetFieldType(def->DataType), def->Size, def->Required);
    }
}

// Only name, type, size and Required are set. ObjectID stays -1 and the bounds, autoincrement and
// BLOB settings keep their defaults.
void FieldDefsToAdvFieldDefs(const TFieldDefs& Source, TORQAdvFieldDefs& Dest) {
    Dest.Clear();
    for (int i = 0; i < Source.Count(); ++i) {
        const classlib::TFieldDef* def = Source.Items(i);
        TORQAdvFieldDef* field = Dest.Add();
        field->Name = def->Name();
        field->DataType = FieldTypeToAdvancedFieldType(def->DataType());
        field->Size = def->Size();
        field->Required = def->Required();
    }
}

void AdvFieldDefsToEngineDefs(const TORQAdvFieldDefs& AdvFieldDefs, TORQFieldDefs& FieldDefs,
                              const TORQIndexDefs& IndexDefs, bool Temporary, TORQConstraintDefs& ConstraintDefs) {
    FieldDefs.Clear();
    ConstraintDefs.Clear();
    for (int32_t i = 0; i < AdvFieldDefs.Count(); ++i) {
        const TORQAdvFieldDef* def = AdvFieldDefs.GetItem(i);
        TORQFieldDef* field = FieldDefs.Add();
        field->Name = FitName(def->Name);
        field->SetDataType(def->DataType, def->Size);
        field->BlobCompressionAlgorithm = def->BlobCompressionAlgorithm;
        field->BlobCompressionMode = def->BlobCompressionMode;
        // A block size of 0 or below takes the default, so the engine never gets a non-positive
        // one.
        field->BlobBlockSize = def->BlobBlockSize > 0 ? def->BlobBlockSize : DefaultBlobBlockSize;
        field->AutoincIncrement = def->AutoincIncrement;
        field->AutoincInitialValue = def->AutoincInitialValue;
        field->AutoincMinValue = def->AutoincMinValue;
        field->AutoincMaxValue = def->AutoincMaxValue;
        field->AutoincCycled = def->AutoincCycled ? 1 : 0;
        field->DefaultValue.Assign(def->DefaultValue, true);
        field->RebuildDefaultExpression();
        // A temporary table gets neither not-null nor check constraints, yet still reaches the
        // index loop below.
        if (Temporary) continue;
        // The table layer resolves the field by TargetName and names the constraint.
        if (def->Required) {
            TORQConstraintDefNotNull* notNull = ConstraintDefs.AddNotNull();
            notNull->TargetName = field->Name;
            notNull->TargetID = field->ObjectID;
        }
        // Either bound being set makes one check constraint carrying both bounds; the unset one is
        // copied as Null.
        if (!def->MinValue.IsNull() || !def->MaxValue.IsNull()) {
            TORQConstraintDefCheck* check = ConstraintDefs.AddCheck();
            check->TargetName = field->Name;
            check->TargetID = field->ObjectID;
            check->MinValue.Assign(def->MinValue, true);
            check->MaxValue.Assign(def->MaxValue, true);
        }
    }
    // Key constraints follow from the indexes, for temporary tables too.
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) IndexDefToConstraintDefs(*IndexDefs.GetItem(i), ConstraintDefs);
}

void EngineFieldDefsToFieldDefs(const TORQFieldDefs& FieldDefs, const TORQConstraintDefs& ConstraintDefs,
                                TFieldDefs& Dest) {
    Dest.Clear();
    // The first pass adds every field with Required false. The second pass below turns it on from
    // the not-null constraints.
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TORQFieldDef* field = FieldDefs.GetItem(i);
        const TFieldType type = DataSetFieldType(field->FieldType);
        // Only sized advanced types keep their size, and not when the class type is GUID; a GUID
        // field gets 0.
        const int32_t size = type != classlib::ftGuid && IsSizedAdvancedType(field->FieldType) ? field->Size : 0;
        Dest.Add(field->Name, type, size, false);
    }
    for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        const TORQConstraintDef* constraint = ConstraintDefs.GetItem(i);
        if (constraint->ConstraintType != ctNotNull) continue;
        // A constraint whose target id no field has, or whose field name Dest lacks, is passed
        // over silently rather than raising.
        const TORQMetaObjectDef* field = FieldDefs.FindByID(constraint->TargetID);
        if (field == nullptr) continue;
        const int at = Dest.IndexOf(field->Name);
        if (at < 0) continue;
        classlib::TFieldDef* def = Dest.Items(at);
        // An auto-increment field gets its value from the engine, so a dataset must
        // not demand one from the user.
        if (def->DataType() != classlib::ftAutoInc) def->SetRequired(true);
    }
}

void EngineFieldDefsToAdvFieldDefs(const TORQFieldDefs& FieldDefs, const TORQFieldDefs& IdFields,
                                   const TORQConstraintDefs& ConstraintDefs, TORQAdvFieldDefs& Dest) {
    Dest.Clear();
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TORQFieldDef* field = FieldDefs.GetItem(i);
        TORQAdvFieldDef* def = Dest.Add();
        def->Name = field->Name;
        def->ObjectID = field->ObjectID;
        def->DataType = field->FieldType;
        // GUID gets size 0 here, matching what EngineFieldDefsToFieldDefs gives it.
        def->Size = field->FieldType == aftGuid ? 0 : field->Size;
        def->AutoincIncrement = field->AutoincIncrement;
        def->AutoincInitialValue = field->AutoincInitialValue;
        def->AutoincMinValue = field->AutoincMinValue;
        def->AutoincMaxValue = field->AutoincMaxValue;
        def->AutoincCycled = field->AutoincCycled != 0;
        def->BlobCompressionAlgorithm = ConvertBlobCompressionAlgorithm(field->BlobCompressionAlgorithm);
        def->BlobCompressionMode = field->BlobCompressionMode;
        def->BlobBlockSize = field->BlobBlockSize;
        def->DefaultValue.Assign(field->DefaultValue, true);
    }
    // The definition of a constrained field stands at the field's position in IdFields;
    // a position Dest does not reach is as absent as an unknown id.
    auto target = [&](const TORQConstraintDef& Constraint, int32_t Code) -> TORQAdvFieldDef* {
        const int32_t at = IdFields.IndexOfID(Constraint.TargetID);
        // The caller's code names the constraint kind. Example: id 7 at position 3 of IdFields
        // while Dest holds only 3 definitions raises, just as an id IdFields lacks does.
        if (at < 0 || at >= Dest.Count()) RaiseNativeFmt(Code, "Field #%d not found", {Constraint.TargetID});
        return Dest.GetItem(at);
    };
    for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        const TORQConstraintDef* constraint = ConstraintDefs.GetItem(i);
        switch (constraint->ConstraintType) {
            // Key constraints come from the indexes, so they leave no trace on the field
            // definitions.
            case ctPrimaryKey:
            case ctUnique:
                break;
            case ctNotNull:
                target(*constraint, 30032)->Required = true;
                break;
            case ctCheck: {
                // A constraint marked ctCheck that is not a TORQConstraintDefCheck object raises
                // 30039 instead of being read as one.
                const auto* check = dynamic_cast<const TORQConstraintDefCheck*>(constraint);
                if (check == nullptr) RaiseNative(30039, "Not implemented yet");
                TORQAdvFieldDef* def = target(*check, 30031);
                def->MinValue.Assign(check->MinValue, true);
                def->MaxValue.Assign(check->MaxValue, true);
                break;
            }
            default:
                RaiseNative(30039, "Not implemented yet");
        }
    }
}

// ---------------------------------------------------------------------------------
// Index converters

void AdvIndexDefsToIndexDefs(const TORQAdvIndexDefs& Source, TIndexDefs& Dest) {
    Dest.Clear();
    for (int32_t i = 0; i < Source.Count(); ++i) {
        const TORQAdvIndexDef* def = Source.GetItem(i);
        // MaxIndexedSizes and Temporary have nowhere to go in a TIndexDefs and are dropped.
        classlib::TIndexDef* index = Dest.Add(def->Name, def->Fields, def->Options);
        index->SetDescFields(def->DescFields);
        index->SetCaseInsFields(def->CaseInsFields);
    }
}

void IndexDefsToAdvIndexDefs(const TIndexDefs& Source, TORQAdvIndexDefs& Dest) {
    Dest.Clear();
    for (int i = 0; i < Source.Count(); ++i) {
        const classlib::TIndexDef* index = Source.Items(i);
        TORQAdvIndexDef* def = Dest.Add();
        def->Name = index->Name();
        def->Fields = index->Fields();
        def->DescFields = index->DescFields();
        def->CaseInsFields = index->CaseInsFields();
        def->Options = index->Options();
    }
}

void BuildEngineIndexDef(TORQIndexDef& IndexDef, const std::string& Name, const std::string& Fields,
                         const TFieldDefs& FieldDefs, const std::string& MaxIndexedSizes,
                         const std::string& CaseInsFields, const std::string& DescFields, bool Temporary,
                         classlib::TIndexOptions Options) {
    // Both checks come before any assignment, so on 20048 or 20049 IndexDef is untouched. A 20050
    // or 30904 later leaves Name, the flags and part of Columns set.
    if (Name.empty()) RaiseNativeFmt(20048, "Invalid index name '%s'", {Name});
    if (Fields.empty()) RaiseNativeFmt(20049, "Cannot find index field '%s'", {Fields});
    IndexDef.Name = FitName(Name);
    IndexDef.Unique = (Options & classlib::ixUnique) ? 1 : 0;
    IndexDef.Primary = (Options & classlib::ixPrimary) ? 1 : 0;
    IndexDef.Temporary = Temporary ? 1 : 0;

    const std::vector<std::string> fields = SplitList(Fields);
    const std::vector<std::string> desc = SplitList(DescFields);
    const std::vector<std::string> caseIns = SplitList(CaseInsFields);
    const std::vector<std::string> sizes = SplitList(MaxIndexedSizes);
    // Clearing first lets an existing definition be rebuilt without its old columns remaining.
    IndexDef.Columns.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& name = fields[i];
        if (!FieldDefExists(FieldDefs, name)) RaiseNativeFmt(20050, "Cannot find index field '%s'", {name});
        TORQIndexColumn column;
        column.FieldName = name;
        // With Fields "A;B" and DescFields "B", A is ascending and B descending whatever
        // ixDescending says. With DescFields empty and ixDescending set, both columns are
        // descending.
        column.Descending = (desc.empty() ? (Options & classlib::ixDescending) != 0 : ListHolds(desc, name)) ? 1 : 0;
        column.CaseInsensitive =
            (caseIns.empty() ? (Options & classlib::ixCaseInsensitive) != 0 : ListHolds(caseIns, name)) ? 1 : 0;
        // A list shorter than the columns leaves the rest at the default; reading past
        // its end would take sizes that nobody wrote.
        if (i < sizes.size() && !classlib::TryStrToInt(sizes[i], column.MaxIndexedSize))
            RaiseNativeFmt(30904, "Invalid indexed size '%s' in index '%s'", {sizes[i], Name});
        IndexDef.Columns.push_back(std::move(column));
    }
}

void AdvIndexDefsToEngineIndexDefs(const TORQAdvIndexDefs& Source, const TFieldDefs& FieldDefs,
                                   TORQIndexDefs& Dest) {
    Dest.Clear();
    for (int32_t i = 0; i < Source.Count(); ++i) {
        const TORQAdvIndexDef* def = Source.GetItem(i);
        // The definition is added before it is filled, so a failure leaves a half-built entry at
        // the end of Dest.
        BuildEngineIndexDef(*Dest.Add(), def->Name, def->Fields, FieldDefs, def->MaxIndexedSizes, def->CaseInsFields,
                            def->DescFields, def->Temporary, def->Options);
    }
}

// Dest is not cleared; every member this function sets is overwritten, and those it does not set
// keep their values.
void EngineIndexDefToAdvIndexDef(const TORQIndexDef& IndexDef, TORQAdvIndexDef& Dest) {
    std::vector<std::string> fields, desc, caseIns, sizes;
    for (const TORQIndexColumn& column : IndexDef.Columns) {
        fields.push_back(column.FieldName);
        if (column.Descending) desc.push_back(column.FieldName);
        if (column.CaseInsensitive) caseIns.push_back(column.FieldName);
        // Every column contributes an entry, even the default one, so the sizes list always has as
        // many entries as Fields and rebuilding keeps each column's size.
        sizes.push_back(classlib::IntToStr(column.MaxIndexedSize));
    }
    Dest.Name = IndexDef.Name;
    Dest.Fields = JoinNames(fields);
    Dest.DescFields = JoinNames(desc);
    Dest.CaseInsFields = JoinNames(caseIns);
    Dest.MaxIndexedSizes = JoinNames(sizes);
    // Descending and case-insensitive live only in the lists. Columns A (descending) and B give
    // DescFields "A" and no ixDescending, and rebuilding gives the same columns. If no column is
    // descending, both the list and the option are empty, so all columns come back ascending.
    Dest.Options = (IndexDef.Unique ? classlib::ixUnique : 0) | (IndexDef.Primary ? classlib::ixPrimary : 0);
    Dest.Temporary = IndexDef.Temporary != 0;
}

void EngineIndexDefsToAdvIndexDefs(const TORQIndexDefs& Source, TORQAdvIndexDefs& Dest) {
    Dest.Clear();
    for (int32_t i = 0; i < Source.GetCount(); ++i) EngineIndexDefToAdvIndexDef(*Source.GetItem(i), *Dest.Add());
}

bool FieldDefExists(const TFieldDefs& FieldDefs, std::string_view Name) {
    // Name is upper-cased once, outside the loop; each definition's name is upper-cased per
    // comparison.
    const std::string upper = AnsiUpperCase(Name);
    for (int i = 0; i < FieldDefs.Count(); ++i)
        if (AnsiUpperCase(FieldDefs.Items(i)->Name()) == upper) return true;
    return false;
}

}  // namespace orq
