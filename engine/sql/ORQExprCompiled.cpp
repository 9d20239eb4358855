/*
 * Compiles a condition tree into a flat vector of steps in preorder and answers it for each record
 * by walking that vector instead of the nodes. Compile calls Add on the root. Add appends one step
 * for each node it can express and one extra step for each IN item, and stores in Size how many
 * steps each subtree takes, so Run reaches a sibling by adding that Size. A node Add cannot
 * express becomes a single skNode step that asks the node's own GetTruth, and any such step clears
 * FAllSteps, which gates SetRecordBuffer and ReadsOnlyBuffer. Steps point into the tree and check
 * the field and constant types again on every run.
 */
#include "engine/sql/ORQExprCompiled.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/foundation/ORQConvert.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/sql/ORQExprNodes.h"

namespace orq {

TORQCompiledFilter::~TORQCompiledFilter() = default;

// A nil root gives no filter. When Add returns false the root itself became a single node step, so
// the filter would only forward to the tree and is dropped. After that, one pass over the steps
// clears FAllSteps at the first node step and collects the field pointers.
std::unique_ptr<TORQCompiledFilter> TORQCompiledFilter::Compile(TORQExprNode* Root) {
    if (Root == nullptr) return nullptr;
    std::unique_ptr<TORQCompiledFilter> f(new TORQCompiledFilter());
    if (!f->Add(Root)) return nullptr;
    // IN items repeat their IN step's field, and one field node may sit under several steps, so
    // the linear find keeps each pointer in FFields once.
    for (const TStep& s : f->FSteps) {
        if (s.Kind == skNode) f->FAllSteps = false;
        if (s.Field != nullptr && std::find(f->FFields.begin(), f->FFields.end(), s.Field) == f->FFields.end())
            f->FFields.push_back(s.Field);
    }
    return f;
}

// Side is matched against IsOuterReference, so 0 reaches the scanned row's fields and 1 the outer
// references. With a node step present, that node's subtree may read fields that are not in
// FFields, so the caller is told to go through the tree instead.
bool TORQCompiledFilter::SetRecordBuffer(uint8_t* Buffer, uint8_t Side) {
    if (!FAllSteps) return false;
    // What the field's own SetRecordBuffer does, without its call: a scan sets the buffer
    // of every record it shows where it lies.
    for (TORQExprNodeField* f : FFields)
        if (f->IsOuterReference == Side) f->RecordBuffer = Buffer;
    return true;
}

// A CLOB field is read through the table data's BLOB stream, and a field with no record buffer is
// read through its bound operator, so either one means reading more than the buffer.
bool TORQCompiledFilter::ReadsOnlyBuffer() const {
    if (!FAllSteps) return false;
    return std::none_of(FFields.begin(), FFields.end(), [](const TORQExprNodeField* F) {
        return F->BaseType == bdtClob || F->BaseType == bdtWideClob || F->RecordBuffer == nullptr;
    });
}

namespace {

// Relies on the comparison operators lying in one range from doEqual to doLessOrEqual, as
// TORQExprNodeComparison::Holds also does.
bool IsComparisonOperator(uint8_t Operator) { return Operator >= doEqual && Operator <= doLessOrEqual; }

// A field of the scanned or outer row against a constant, in that order.
bool FieldAndConstant(TORQExprNode* Node, TORQExprNodeField*& Field, TORQExprNodeConst*& Constant) {
    // Only the first two children are looked at, and only in the order field then constant, so "5
    // < x" stays a node step.
    if (Node->ChildCount() < 2) return false;
    Field = dynamic_cast<TORQExprNodeField*>(Node->Child(0));
    Constant = dynamic_cast<TORQExprNodeConst*>(Node->Child(1));
    return Field != nullptr && Constant != nullptr;
}

// A LIKE's text: VARCHAR against a VARCHAR pattern, which the evaluator matches as 8-bit
// text where it stands.
bool LikeTypesCompile(uint8_t FieldType, uint8_t PatternType) {
    // Both sides must be VARCHAR, and the pair's result type must then also be a narrow string.
    if (FieldType != bdtVarChar || PatternType != bdtVarChar) return false;
    const uint8_t t = ResultDataType(FieldType, PatternType, false);
    return IsStringBaseType(t) && !IsWideStringBaseType(t);
}

}  // namespace

// The step's slot is taken before any child is added, so a parent always precedes its children.
// finish stores as Size everything appended since the slot was taken. asNode truncates back to the
// slot alone, dropping any child steps already appended, so a subtree that fails leaves exactly
// one step. The step is always reached through FSteps[at] rather than a held reference, because a
// later emplace_back may move the vector's storage.
bool TORQCompiledFilter::Add(TORQExprNode* Node) {
    const size_t at = FSteps.size();
    FSteps.emplace_back();
    FSteps[at].Node = Node;
    auto finish = [&](TKind Kind) {
        FSteps[at].Kind = Kind;
        FSteps[at].Size = static_cast<uint32_t>(FSteps.size() - at);
        return Kind != skNode;
    };
    auto asNode = [&] {
        FSteps.resize(at + 1);
        return finish(skNode);
    };

    if (auto* b = dynamic_cast<TORQExprNodeBoolean*>(Node)) {
        switch (b->Operator) {
            case doAnd:
            case doOr:
            case doNot: {
                // NOT with other than one child is left to the node.
                if (b->Operator == doNot && b->ChildCount() != 1) return asNode();
                bool any = false;
                // Add comes first in the expression so that every child is compiled, even after
                // one has already succeeded.
                for (int32_t i = 0; i < b->ChildCount(); ++i) any = Add(b->Child(i)) || any;
                // Logic over nodes alone gains nothing.
                if (!any) return asNode();
                return finish(b->Operator == doAnd ? skAnd : b->Operator == doOr ? skOr : skNot);
            }
            case doIn:
            case doNotIn: {
                TORQExprNodeField* field = nullptr;
                TORQExprNodeConst* first = nullptr;
                // Child 0 must be a field and child 1 a constant; every further child must also be
                // a constant whose pair with the field has an in-place kind, or the whole IN
                // becomes a node step.
                if (!FieldAndConstant(b, field, first)) return asNode();
                FSteps[at].Field = field;
                FSteps[at].FieldType = field->BaseType;
                FSteps[at].Negated = b->Operator == doNotIn;
                // Each item becomes its own skCompare step after the IN step. It points at the IN
                // node, and the IN step's Size covers all of them. For example, "x IN (1, 2)"
                // takes 3 steps.
                for (int32_t i = 1; i < b->ChildCount(); ++i) {
                    auto* item = dynamic_cast<TORQExprNodeConst*>(b->Child(i));
                    if (item == nullptr) return asNode();
                    const uint8_t kind = InPlaceKindOf(field->BaseType, item->Value.DataType());
                    if (kind == ipNone) return asNode();
                    TStep& s = FSteps.emplace_back();
                    s.Kind = skCompare;
                    s.Node = b;
                    s.Field = field;
                    s.Constant = item;
                    s.InPlace = kind;
                    s.FieldType = field->BaseType;
                    s.ConstantType = item->Value.DataType();
                }
                return finish(skIn);
            }
            case doLike:
            case doNotLike: {
                TORQExprNodeField* field = nullptr;
                TORQExprNodeConst* pattern = nullptr;
                // ChildCount must be exactly 2. The escape character is not a child: it lives in
                // the node's EscapeText.
                if (b->ChildCount() != 2 || !FieldAndConstant(b, field, pattern) ||
                    !LikeTypesCompile(field->BaseType, pattern->Value.DataType()))
                    return asNode();
                FSteps[at].Field = field;
                FSteps[at].Constant = pattern;
                FSteps[at].FieldType = field->BaseType;
                FSteps[at].ConstantType = pattern->Value.DataType();
                FSteps[at].Negated = b->Operator == doNotLike;
                return finish(skLike);
            }
            case doIsNull:
            case doIsNotNull: {
                // Only a field directly under IS [NOT] NULL compiles. UPPER(x) IS NULL and similar
                // forms stay node steps.
                auto* field = b->ChildCount() == 1 ? dynamic_cast<TORQExprNodeField*>(b->Child(0)) : nullptr;
                if (field == nullptr) return asNode();
                FSteps[at].Field = field;
                FSteps[at].FieldType = field->BaseType;
                FSteps[at].Negated = b->Operator == doIsNotNull;
                return finish(skIsNull);
            }
            default: return asNode();
        }
    }
    if (auto* c = dynamic_cast<TORQExprNodeComparison*>(Node)) {
        TORQExprNodeField* field = nullptr;
        TORQExprNodeConst* constant = nullptr;
        // A quantified comparison over a subquery, a non-comparison operator, or a pair that is
        // not field then constant is left to the node.
        if (c->Quantifier != 0 || c->ChildCount() != 2 || !IsComparisonOperator(c->Operator) ||
            !FieldAndConstant(c, field, constant))
            return asNode();
        const uint8_t kind = InPlaceKindOf(field->BaseType, constant->Value.DataType());
        if (kind == ipNone) return asNode();
        FSteps[at].Field = field;
        FSteps[at].Constant = constant;
        FSteps[at].InPlace = kind;
        FSteps[at].FieldType = field->BaseType;
        FSteps[at].ConstantType = constant->Value.DataType();
        return finish(skCompare);
    }
    return asNode();
}

// The types seen at compilation are checked again, so a constant now holding another type, or a
// field rebound to another type, returns false and the node answers. A Null field (data nil) or
// Null constant skips the integer shortcut and goes through CompareFieldBytes, which yields the
// Null codes and maps them when not Raw.
bool TORQCompiledFilter::CompareStep(TStep& S, uint8_t Operator, bool IgnoreCase, bool PartialCompare, bool Raw,
                                     int32_t& Code) {
    const TORQVariant& constant = S.Constant->Value;
    if (S.Field->BaseType != S.FieldType || constant.DataType() != S.ConstantType) return false;
    const uint8_t* data = nullptr;
    int32_t size = 0;
    if (!S.Field->ValueInPlace(data, size)) return false;
    if (S.InPlace == ipIntegers && data != nullptr && !constant.IsNull()) {
        // CompareFieldBytes's answer for two integers, without its preparations for texts.
        const int64_t x = SignedIntegerAt(data, S.FieldType), y = SignedIntegerAt(constant.Data(), S.ConstantType);
        Code = x < y ? cmpLess : y < x ? cmpGreater : cmpEqual;
        return true;
    }
    return CompareFieldBytes(S.InPlace, data, size, S.FieldType, constant, Operator, IgnoreCase, PartialCompare, Raw,
                             S.Conversion, Code);
}

// Each case the bytes cannot decide falls back to the node's GetTruth: a changed type, a Null or
// empty pattern, a field that cannot give its bytes in place, or a stored text of no size.
int32_t TORQCompiledFilter::LikeStep(TStep& S) {
    const auto* node = static_cast<const TORQExprNodeBoolean*>(S.Node);
    const TORQVariant& pattern = S.Constant->Value;
    if (S.Field->BaseType != S.FieldType || pattern.DataType() != S.ConstantType || pattern.IsNull() ||
        pattern.DataSize() <= 0)
        return S.Node->GetTruth();
    const uint8_t* data = nullptr;
    int32_t size = 0;
    if (!S.Field->ValueInPlace(data, size)) return S.Node->GetTruth();
    // A Null text matches as empty text; any other is read up to its terminator.
    std::string_view text;
    if (data != nullptr) {
        if (size <= 0) return S.Node->GetTruth();
        const char* p = reinterpret_cast<const char*>(data);
        text = {p, ::strnlen(p, static_cast<size_t>(size))};
    }
    // The pattern is read up to its terminator within its data size, as EvaluateLike reads a
    // VARCHAR.
    const char* p = static_cast<const char*>(pattern.Data());
    const std::string_view pat(p, ::strnlen(p, static_cast<size_t>(pattern.DataSize())));
    const bool hasEscape = !node->EscapeText.empty();
    const char escape = hasEscape ? node->EscapeText[0] : '\0';
    // The pattern, escape and case flag are handed over on every record, so a parameter's new
    // pattern is used at once.
    S.Pattern.Prepare(pat, hasEscape, escape, node->IgnoreCase != 0);
    // The inequality with Negated flips the match for NOT LIKE: no match with Negated gives 1.
    return S.Pattern.Matches(text) != S.Negated ? 1 : 0;
}

// Returns 1, 0 or -1 for the step at At. A connective visits its children by jumping over each
// child's Size.
int32_t TORQCompiledFilter::Run(size_t At) {
    TStep& s = FSteps[At];
    switch (s.Kind) {
        case skAnd: {
            // False decides whatever came before; Null only when nothing is false.
            int32_t truth = 1;
            // For example, an AND at 0 with Size 5 over a comparison at 1 (Size 1) and an IN of
            // two items at 2 (Size 3) visits k = 1, then 2, and stops at 5.
            for (size_t k = At + 1, end = At + s.Size; k < end; k += FSteps[k].Size) {
                const int32_t t = Run(k);
                if (t == 0) return 0;
                if (t < 0) truth = -1;
            }
            return truth;
        }
        case skOr: {
            int32_t truth = 0;
            for (size_t k = At + 1, end = At + s.Size; k < end; k += FSteps[k].Size) {
                const int32_t t = Run(k);
                if (t == 1) return 1;
                if (t < 0) truth = -1;
            }
            return truth;
        }
        case skNot: {
            // NOT's only child is the step right after it.
            const int32_t t = Run(At + 1);
            return t < 0 ? -1 : 1 - t;
        }
        case skCompare: {
            const TORQExprNode* n = s.Node;
            // The static_cast holds because skCompare steps of IN items are never run here: the
            // skIn case consumes them, and their parent's jump skips them.
            const bool raw = static_cast<const TORQExprNodeComparison*>(n)->RawCompare != 0;
            int32_t code = 0;
            if (!CompareStep(s, n->Operator, n->IgnoreCase != 0, n->PartialCompare != 0, raw, code))
                return s.Node->GetTruth();
            return ComparisonHolds(n->Operator, raw, code) ? 1 : 0;
        }
        case skIn: {
            // The items compare as values do in IN: raw, ignoring case, whole.
            if (s.Field->BaseType != s.FieldType) return s.Node->GetTruth();
            const uint8_t* data = nullptr;
            int32_t size = 0;
            if (!s.Field->ValueInPlace(data, size)) return s.Node->GetTruth();
            // A Null value gives Null, as EvaluateIn does for a Null left side.
            if (data == nullptr) return -1;
            bool found = false;
            for (size_t k = At + 1, end = At + s.Size; k < end && !found; ++k) {
                int32_t code = 0;
                // One item that cannot be compared on the bytes hands the whole IN to the node,
                // even after earlier items were compared.
                if (!CompareStep(FSteps[k], doEqual, true, false, true, code)) return s.Node->GetTruth();
                found = code == cmpEqual;
            }
            return found != s.Negated ? 1 : 0;
        }
        case skLike: return LikeStep(s);
        case skIsNull: {
            const uint8_t* data = nullptr;
            int32_t size = 0;
            if (s.Field->BaseType != s.FieldType || !s.Field->ValueInPlace(data, size)) return s.Node->GetTruth();
            // True when the field is Null, flipped for IS NOT NULL.
            return (data == nullptr) != s.Negated ? 1 : 0;
        }
        case skNode:
        default: return s.Node->GetTruth();
    }
}

}  // namespace orq
