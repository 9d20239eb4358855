// The join operator: CROSS, INNER, LEFT, RIGHT and FULL. With keys both inputs are
// materialised in key order and merged, the inner input rewound to the first row of a
// key's run for every driving row of that key; without keys (or with keys of type
// families that sort differently) every pair is tested.
//
// The stream is a small state machine: each PipelinedNext runs steps until a row is
// positioned (the inputs on the pair, or one side flagged Null) and returns; the next
// call goes on from the step it left.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/access/ORQTable.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/sql/ORQExpression.h"
#include "engine/sql/ORQRelationalAlgebra.h"

namespace orq {

namespace {

// Groups advanced types by the order they sort in, so that two key columns can be checked for
// whether one sort order serves both.
enum TFamily { fyNumber, fyText, fyDate, fyOther };

// Text covers the string types and the memo range aftMemo..aftWideMemo, date covers
// aftDate..aftTimeStamp, and number covers aftShortInt..aftCurrency. Anything else is fyOther. The
// ranges rely on the order of the aft constants.
TFamily FamilyOf(uint8_t AdvancedType) {
    if (IsStringAdvancedType(AdvancedType) || (AdvancedType >= aftMemo && AdvancedType <= aftWideMemo))
        return fyText;
    if (AdvancedType >= aftDate && AdvancedType <= aftTimeStamp) return fyDate;
    if (AdvancedType >= aftShortInt && AdvancedType <= aftCurrency) return fyNumber;
    return fyOther;
}

// Whether A and B hold the same value to a comparison: TORQVariant.Compare reads only
// the type, the Null flag, the size and the bytes.
bool SameValue(const TORQVariant& A, const TORQVariant& B) {
    // A different type or a different Null flag never counts as the same. Two Nulls of one type
    // always do. Otherwise the sizes must match and so must the bytes, and two values of size zero
    // count as equal without reading any bytes.
    if (A.DataType() != B.DataType() || A.IsNull() != B.IsNull()) return false;
    if (A.IsNull()) return true;
    return A.DataSize() == B.DataSize() &&
           (A.DataSize() <= 0 || std::memcmp(A.Data(), B.Data(), static_cast<size_t>(A.DataSize())) == 0);
}

// A copy of Source in Kept, reusing Kept's room.
void KeepValue(TORQVariant& Kept, const TORQVariant& Source) {
    // A Null or empty source resets Kept to the source's type and marks it Null or empty. Only a
    // source with bytes has its bytes placed in Kept.
    if (Source.IsNull() || Source.DataSize() <= 0) {
        Kept.Clear(Source.DataType());
        if (Source.IsNull()) Kept.SetNull();
        else Kept.SetData(nullptr, 0, Source.DataType(), false);
        return;
    }
    Kept.SetData(Source.Data(), Source.DataSize(), Source.DataType(), true);
}

}  // namespace

// Whether two advanced types sort in different orders under TORQVariant.Compare's
// common type (a number against a text compares as texts, a text against a date as
// dates): merging needs both inputs sorted the way pairs are compared.
bool SortOrdersDiffer(uint8_t A, uint8_t B) {
    // Only text against number and text against date report a difference. Number against date,
    // same against same, and any pair with fyOther report none. For example, an integer key paired
    // with a string key gives true, and the constructor then turns MergeKeys off.
    const TFamily a = FamilyOf(A), b = FamilyOf(B);
    if (a == b) return false;
    return (a == fyText && (b == fyNumber || b == fyDate)) || (b == fyText && (a == fyNumber || a == fyDate));
}

// Extra steps of the join's machine.
enum : uint8_t {
    // These steps start at 10 so they never overlap TStep's own values 0..5. NextFullMerged sends
    // every value from stFullNestedLeft upward to FullNestedStep, so the nested states must stay
    // last in this list.
    stFullMain = 10, stFullAdvanceLeft, stFullAdvanceRight, stFullGroupScan, stFullGroupStep, stFullGroupNextLeft,
    stFullRunRest, stFullRunRestStep, stFullNestedLeft, stFullNestedScan, stFullNestedStep, stFullNestedNextLeft,
    stFullNestedRest, stFullNestedRestStep
};

TORQAOJoin::TORQAOJoin(std::unique_ptr<TORQAO> LeftInput, std::unique_ptr<TORQExpression> AOnCondition,
                       const TORQFields* RightKeyList, const TORQFields* LeftKeyList, bool Natural, uint8_t AKind,
                       std::unique_ptr<TORQAO> RightInput)
    : TORQAO(std::move(LeftInput), std::move(RightInput), "", "") {
    // A missing key list counts as zero keys.
    const int32_t leftCount = LeftKeyList != nullptr ? LeftKeyList->Count() : 0;
    const int32_t rightCount = RightKeyList != nullptr ? RightKeyList->Count() : 0;
    Kind = AKind;
    OnCondition = std::move(AOnCondition);
    // Set again after MakeResultFieldNamesUnique at the end of the constructor.
    Materialised = false;

    // Left columns, then right ones.
    for (TORQAO* input : {Left.get(), Right.get()}) {
        // Each join column remembers its input and the column number there. Because left columns
        // come first, any join column number below leftColumns belongs to the left input.
        for (int32_t i = 0; i < input->GetColumnCount(); ++i) {
            const TORQFieldLink& ic = input->Columns[static_cast<size_t>(i)];
            TORQFieldLink c;
            c.Name = ic.Name;
            c.DataType = ic.DataType;
            c.Size = ic.Size;
            c.Precision = ic.Precision;
            c.Hidden = ic.Hidden;
            c.BlobCompressionAlgorithm = ic.BlobCompressionAlgorithm;
            c.BlobCompressionMode = ic.BlobCompressionMode;
            c.BlobBlockSize = ic.BlobBlockSize;
            c.SourceOperator = input;
            c.SourceFieldNo = i;
            // A derived table's columns answer to its alias.
            const bool derived = !input->IsBaseTable && !input->TableAlias.empty();
            // The columns of a derived table with an alias take that alias as qualifier and their
            // own name as origin name. Base tables and unaliased inputs pass on their column's
            // origin as it is.
            c.OriginQualifier = derived ? input->TableAlias : ic.OriginQualifier;
            c.OriginName = derived ? ic.Name : ic.OriginName;
            Columns.push_back(std::move(c));
        }
    }
    const int32_t leftColumns = Left->GetColumnCount();

    // Each right column is compared case-insensitively with every left column. Every match adds
    // one key pair and unhides both columns, so a right name that equals two left names adds two
    // pairs.
    if (Natural) {
        // Common names pair as USING would pair them.
        for (int32_t r = leftColumns; r < GetColumnCount(); ++r) {
            for (int32_t l = 0; l < leftColumns; ++l) {
                if (AnsiUpperCase(Columns[static_cast<size_t>(l)].Name) != AnsiUpperCase(Columns[static_cast<size_t>(r)].Name))
                    continue;
                LeftKeys.Append(l);
                RightKeys.Append(r);
                Columns[static_cast<size_t>(l)].Hidden = false;
                Columns[static_cast<size_t>(r)].Hidden = false;
                Left->FindFieldNumbers(Columns[static_cast<size_t>(l)].Name, "", false, false, nullptr, 1);
                Right->FindFieldNumbers(Columns[static_cast<size_t>(r)].Name, "", false, false, nullptr, 1);
            }
        }
    }
    // An INNER join with no ON condition, no key lists and no natural pair becomes CROSS, which
    // enables the product row count and turns merging off.
    if (Kind == jkInner && !OnCondition && leftCount + rightCount == 0 && LeftKeys.Count() == 0) Kind = jkCross;
    IsCross = Kind == jkCross;
    IsInner = Kind == jkInner;
    IsOuter = Kind == jkLeft || Kind == jkRight || Kind == jkFull;
    // Key lists of unequal length are rejected, except for CROSS and NATURAL joins, which do not
    // use these lists.
    if (!IsCross && !Natural && leftCount != rightCount)
        RaiseNativeFmt(10330, "Error - different list lengths. L1 = %d, L2 = %d", {leftCount, rightCount});

    if (!IsCross && !Natural) {
        const char* const invalid =
            "Invalid field for join operation. Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d";
        // Names are looked up among the join's own columns, so each name must resolve to exactly
        // one column, on either side. The numbers found are appended to LeftKeys and RightKeys in
        // list order.
        for (int32_t i = 0; i < leftCount; ++i) {
            const TORQSelectListItem& item = LeftKeyList->Items[static_cast<size_t>(i)];
            const int32_t n = FindFieldNumbers(item.FieldName, item.TableName, false, false, &LeftKeys, 1);
            if (n != 1) RaiseNativeFmt(10331, invalid, {item.TableName, item.FieldName, i, n});
        }
        for (int32_t i = 0; i < rightCount; ++i) {
            const TORQSelectListItem& item = RightKeyList->Items[static_cast<size_t>(i)];
            const int32_t n = FindFieldNumbers(item.FieldName, item.TableName, false, false, &RightKeys, 1);
            if (n != 1) RaiseNativeFmt(10332, invalid, {item.TableName, item.FieldName, i, n});
        }
        if (LeftKeys.Count() != RightKeys.Count())
            RaiseNativeFmt(10332, "Error - different list lengths. L1 = %d, L2 = %d", {LeftKeys.Count(), RightKeys.Count()});
        // Each pair must take one column from each side, and the swap makes LeftKeys hold the left
        // one. Example: with leftColumns 4, a pair that resolved to 5 and 2 has firstLeft false
        // and secondLeft true, so it is swapped to LeftKeys 2 and RightKeys 5.
        for (int32_t i = 0; i < LeftKeys.Count(); ++i) {
            const bool firstLeft = LeftKeys[i] < leftColumns, secondLeft = RightKeys[i] < leftColumns;
            if (firstLeft == secondLeft)
                RaiseNativeFmt(10334,
                               "Both join fields are from the same table. Field1 = '%s', Field2 = '%s', No1 = %d, "
                               "No2 = %d.",
                               {Columns[static_cast<size_t>(LeftKeys[i])].Name,
                                Columns[static_cast<size_t>(RightKeys[i])].Name, LeftKeys[i], RightKeys[i]});
            if (!firstLeft) std::swap(LeftKeys[i], RightKeys[i]);
        }
    }
    HasKeys = LeftKeys.Count() > 0;
    // CROSS never merges. A single pair whose types sort differently turns merging off for all
    // keys, because both inputs must be sorted by the whole key list.
    MergeKeys = HasKeys && !IsCross;
    for (int32_t i = 0; i < LeftKeys.Count(); ++i)
        if (SortOrdersDiffer(Columns[static_cast<size_t>(LeftKeys[i])].DataType,
                             Columns[static_cast<size_t>(RightKeys[i])].DataType))
            MergeKeys = false;
    // Each input is ordered by its own names for the key columns, joined by ';' in key order, so
    // both sides sort on the same sequence of keys.
    if (MergeKeys) {
        std::string leftList, rightList;
        for (int32_t i = 0; i < LeftKeys.Count(); ++i) {
            const TORQFieldLink& l = Columns[static_cast<size_t>(LeftKeys[i])];
            const TORQFieldLink& r = Columns[static_cast<size_t>(RightKeys[i])];
            if (i > 0) {
                leftList += ';';
                rightList += ';';
            }
            leftList += Left->Columns[static_cast<size_t>(l.SourceFieldNo)].Name;
            rightList += Right->Columns[static_cast<size_t>(r.SourceFieldNo)].Name;
        }
        Left->SetOrderBy(leftList, "", "");
        Right->SetOrderBy(rightList, "", "");
    }
    MakeResultFieldNamesUnique();
    Materialised = false;
}

// The ON condition is released in the body, before the other members and the base's inputs are
// destroyed.
TORQAOJoin::~TORQAOJoin() { OnCondition.reset(); }

// Order must be a permutation of 0..n-1. A wrong size, an entry out of range or a repeated entry
// raises 10306.
void TORQAOJoin::ReorderColumns(const std::vector<int32_t>& Order) {
    const int32_t n = GetColumnCount();
    if (static_cast<int32_t>(Order.size()) != n) RaiseNativeFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d",
                                                                {static_cast<int32_t>(Order.size()), n});
    std::vector<int32_t> position(static_cast<size_t>(n), -1);
    std::vector<TORQFieldLink> columns(static_cast<size_t>(n));
    for (int32_t p = 0; p < n; ++p) {
        const int32_t old = Order[static_cast<size_t>(p)];
        if (old < 0 || old >= n || position[static_cast<size_t>(old)] >= 0)
            RaiseNativeFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d", {old, n});
        // position maps an old column number to its new one. Example: with Order {2,0,1},
        // position[2]=0, position[0]=1 and position[1]=2, so a key that pointed at old column 0
        // now points at 1.
        position[static_cast<size_t>(old)] = p;
        columns[static_cast<size_t>(p)] = std::move(Columns[static_cast<size_t>(old)]);
    }
    Columns = std::move(columns);
    for (TORQIntegerArray* keys : {&LeftKeys, &RightKeys})
        for (int32_t i = 0; i < keys->Count(); ++i) (*keys)[i] = position[static_cast<size_t>((*keys)[i])];
    MakeResultFieldNamesUnique();
    StarInColumnOrder = true;
}

void TORQAOJoin::Open(bool AIsResultSet, TORQAO* OuterOperator, TORQCursor* OuterCursor) {
    // Opening is done once. The ON condition is bound before the base opens the inputs.
    if (Opened) return;
    if (OnCondition) OnCondition->BindToOperators(this, OuterOperator, OuterCursor);
    TORQAO::Open(AIsResultSet, OuterOperator, OuterCursor);
}

void TORQAOJoin::PrepareInputs() {
    // Only INNER and FULL may trade sides, since for LEFT and RIGHT the side whose unmatched rows
    // are kept is fixed. The smaller input becomes Left, which is the driving side in NextMerged.
    // The key lists are swapped along with the inputs, so LeftKeys keeps naming the keys of the
    // input now held in Left.
    if ((Kind == jkInner || Kind == jkFull) && Right->RecordCount() < Left->RecordCount()) Swap();
}

void TORQAOJoin::Swap() {
    std::swap(Left, Right);
    std::swap(LeftKeys, RightKeys);
}

// ---------------------------------------------------------------------------------
// Comparing

void TORQAOJoin::CompareKeys() {
    // The result stays 0 only when every key compares equal. Otherwise the first differing key's
    // raw code decides, and later keys are not read for this pair.
    CompareResult = 0;
    // Byte routes are resolved once per stream, because PipelinedFirst clears FKeyRoutesResolved.
    // There are two per key, and the byte caches are sized to the key count.
    if (FDrivingSide != 0 && !FKeyRoutesResolved) {
        const size_t keys = static_cast<size_t>(LeftKeys.Count());
        FKeyRoutes.assign(2 * keys, TByteRoute{});
        for (size_t i = 0; i < keys; ++i) {
            ResolveByteRoute(LeftKeys[static_cast<int32_t>(i)], FKeyRoutes[2 * i]);
            ResolveByteRoute(RightKeys[static_cast<int32_t>(i)], FKeyRoutes[2 * i + 1]);
        }
        FOtherBytes.resize(keys);
        FOtherBytesKept.assign(keys, 0);
        FOtherNull.assign(keys, 0);
        FKeyRoutesResolved = true;
    }
    for (int32_t i = 0; i < LeftKeys.Count(); ++i) {
        // The other side's record for key i, when it has a route.
        const uint8_t* otherRow = nullptr;
        const TByteRoute* otherRoute = nullptr;
        if (FDrivingSide != 0) {
            // The other side's route is the odd slot (the right column) when the left input
            // drives, and the even slot when the right one does.
            otherRoute = &FKeyRoutes[2 * static_cast<size_t>(i) + (FDrivingSide == 1 ? 1 : 0)];
            if (otherRoute->DataSet != nullptr) otherRow = RouteRecord(*otherRoute);
        }
        // A fast path: when the other side's record holds the same Null flag and the same stored
        // bytes as the kept value of key i, the kept result is reused without building a variant.
        // A kept nonzero result ends the comparison at once.
        if (otherRow != nullptr && i < FOtherKeysKept && FOtherBytesKept[static_cast<size_t>(i)] != 0) {
            const bool null = GetBit(otherRow, otherRoute->Bit);
            const std::vector<uint8_t>& kept = FOtherBytes[static_cast<size_t>(i)];
            if (null == (FOtherNull[static_cast<size_t>(i)] != 0) &&
                (null || std::memcmp(kept.data(), otherRow + otherRoute->Offset, kept.size()) == 0)) {
                const int32_t r = FOtherResults[static_cast<size_t>(i)];
                if (r != 0) {
                    CompareResult = static_cast<uint8_t>(r);
                    return;
                }
                continue;
            }
        }
        if (FDrivingSide != 0) CountRowValueLookup();
        const TORQVariant* a = &KeyA;
        const TORQVariant* b = &KeyB;
        if (FDrivingSide != 0) {
            // Each driving key is read only the first time it is needed for the current driving
            // row. FDrivingKeysRead then grows by one, which is why only the prefix of keys
            // already compared is ever stored.
            if (i >= FDrivingKeysRead) {
                if (FDrivingKeys.size() <= static_cast<size_t>(i)) FDrivingKeys.resize(static_cast<size_t>(i) + 1);
                GetFieldValue(FDrivingKeys[static_cast<size_t>(i)], FDrivingSide == 1 ? LeftKeys[i] : RightKeys[i],
                              true);
                FDrivingKeysRead = i + 1;
            }
            (FDrivingSide == 1 ? a : b) = &FDrivingKeys[static_cast<size_t>(i)];
        }
        // The side that is not driving, or both sides when none drives, is read again for every
        // comparison.
        if (FDrivingSide != 1) GetFieldValue(KeyA, LeftKeys[i], true);
        if (FDrivingSide != 2) GetFieldValue(KeyB, RightKeys[i], true);
        const TORQVariant* other = FDrivingSide == 1 ? b : a;
        // When the other side's value equals the last value compared for key i against this
        // driving row, the stored result is reused instead of calling Compare.
        const bool kept = FDrivingSide != 0 && i < FOtherKeysKept &&
                          SameValue(*other, FOtherKeys[static_cast<size_t>(i)]);
        int32_t r = 0;
        if (kept) {
            r = FOtherResults[static_cast<size_t>(i)];
        } else {
            try {
                // The comparison is raw (true), and the raw code is what CompareResult passes on.
                // Comparison errors become 10328 and name both columns.
                r = a->Compare(*b, true, false, false);
            } catch (const EORQException& e) {
                RaiseNativeFmt(10328, "Cannot compare values for fields: %s, %s. Error: %s",
                               {Columns[static_cast<size_t>(LeftKeys[i])].Name,
                                Columns[static_cast<size_t>(RightKeys[i])].Name, e.Message()});
            }
            // The cache grows only contiguously. Key i is kept only when keys 0..i-1 already are,
            // so FOtherKeysKept always counts a prefix of the keys.
            if (FDrivingSide != 0 && i <= FOtherKeysKept) {
                if (FOtherKeys.size() <= static_cast<size_t>(i)) {
                    FOtherKeys.resize(static_cast<size_t>(i) + 1);
                    FOtherResults.resize(static_cast<size_t>(i) + 1);
                }
                KeepValue(FOtherKeys[static_cast<size_t>(i)], *other);
                FOtherResults[static_cast<size_t>(i)] = r;
                // Bytes are kept only when the other side has a route. Otherwise the SameValue
                // check above is the only reuse path for this key.
                FOtherBytesKept[static_cast<size_t>(i)] = otherRow != nullptr;
                if (otherRow != nullptr) {
                    const bool null = GetBit(otherRow, otherRoute->Bit);
                    FOtherNull[static_cast<size_t>(i)] = null;
                    const uint8_t* bytes = otherRow + otherRoute->Offset;
                    FOtherBytes[static_cast<size_t>(i)].assign(bytes, bytes + otherRoute->Size);
                }
                FOtherKeysKept = i + 1;
            }
        }
        if (r != 0) {
            CompareResult = static_cast<uint8_t>(r);
            return;
        }
    }
}

bool TORQAOJoin::KeysEqual() {
    // Without keys every pair passes the key test, and the ON condition alone decides.
    if (!HasKeys) return true;
    CompareKeys();
    return CompareResult == 0;
}

bool TORQAOJoin::RowMatches() {
    if (!OnCondition) return true;
    // Both Null flags are cleared while ON is evaluated so that it reads both rows' real values.
    // They are restored afterwards, also when evaluation throws.
    const bool l = LeftIsNull, r = RightIsNull;
    LeftIsNull = RightIsNull = false;
    bool ok = false;
    try {
        ok = OnCondition->GetBooleanValue();
    } catch (...) {
        LeftIsNull = l;
        RightIsNull = r;
        throw;
    }
    LeftIsNull = l;
    RightIsNull = r;
    return ok;
}

// ---------------------------------------------------------------------------------
// The stream

void TORQAOJoin::PipelinedFirst() {
    // A new stream drops every cache built against the previous one, then rewinds both inputs.
    FDrivingSide = 0;
    FKeyRoutesResolved = false;
    FOtherKeysKept = 0;
    Left->First();
    Right->First();
    AtEnd = false;
    HasRunStart = false;
    MatchCount = 0;
    LeftIsNull = RightIsNull = false;
    if (Kind == jkFull) {
        if (MergeKeys) {
            FStep = static_cast<TStep>(stFullMain);
        } else {
            // The nested FULL join marks right rows by ordinal across all left rows. A negative
            // record count gives an empty vector.
            RightMatched.assign(static_cast<size_t>(std::max<int64_t>(Right->RecordCount(), 0)), false);
            FStep = static_cast<TStep>(stFullNestedLeft);
        }
        NextFullMerged();
        return;
    }
    FStep = stNewDriving;
    NextMerged();
}

void TORQAOJoin::PipelinedNext() {
    // The previous row may have had a Null side. Both flags are cleared before the next row is
    // positioned.
    LeftIsNull = RightIsNull = false;
    if (AtEnd) return;
    if (Kind == jkFull) NextFullMerged();
    else NextMerged();
}

bool TORQAOJoin::PipelinedEof() { return AtEnd; }

int64_t TORQAOJoin::PipelinedRecordCount() {
    if (Materialised) return ResultTable->RecordCount();
    // Only CROSS knows its count without running, for example 3 left rows times 4 right rows gives
    // 12. Other kinds report 0 until materialised.
    if (IsCross) return Left->RecordCount() * Right->RecordCount();
    return 0;
}

void TORQAOJoin::NextMerged() {
    // P drives, Q is searched for partners.
    TORQAO* P = Kind == jkRight ? Right.get() : Left.get();
    TORQAO* Q = Kind == jkRight ? Left.get() : Right.get();
    const bool pIsLeft = P == Left.get();
    // qBehind says the searched row's key is below the driving key. With P on the left, that is
    // codes 2 and 4; with P on the right, codes 1 and 3.
    auto qBehind = [&] { return pIsLeft ? (CompareResult == 2 || CompareResult == 4) : (CompareResult == 1 || CompareResult == 3); };
    auto emitAlone = [&] {
        if (Q == Right.get()) RightIsNull = true;
        else LeftIsNull = true;
    };
    for (;;) {
        switch (FStep) {
            case stNewDriving:
                if (P->Eof()) {
                    AtEnd = true;
                    return;
                }
                // MatchCount counts partners of this driving row. At zero an outer join emits the
                // row alone.
                MatchCount = 0;
                // A new driving row: its keys are read again, once.
                FDrivingSide = pIsLeft ? 1 : 2;
                FDrivingKeysRead = 0;
                FOtherKeysKept = 0;
                if (MergeKeys) {
                    if (HasRunStart && !Q->Eof()) {
                        // Q stands after the last driving row's run, whose rows all compare
                        // as its first: when that one is behind the new driving row, so is
                        // the whole run, and the search goes on from here instead of reading
                        // the run again.
                        const std::string after = Q->Bookmark();
                        Q->GotoBookmark(RunStart);
                        CompareKeys();
                        if (qBehind()) Q->GotoBookmark(after);
                    } else if (HasRunStart) {
                        Q->GotoBookmark(RunStart);
                    } else {
                        // The first driving row searches Q from its start.
                        Q->First();
                    }
                    // Rows of Q below the driving key are skipped, and the search stops at the
                    // first row equal to it or above it.
                    while (!Q->Eof()) {
                        CompareKeys();
                        if (!qBehind()) break;
                        Q->Next();
                    }
                    // RunStart is where the search stopped, even when that row is above the key.
                    // Trace: Q keys 1,2,2,5. Driving 2 sets RunStart at the first 2 and scans to
                    // 5. A second driving 2 goes back to that first 2, which is not behind, and
                    // rescans the run. Driving 5 finds that run behind and resumes at 5.
                    if (!Q->Eof()) {
                        RunStart = Q->Bookmark();
                        HasRunStart = true;
                    }
                } else {
                    // Without merging, Q is rewound for every driving row and each pair is tested.
                    Q->First();
                }
                FStep = stScan;
                break;
            case stScan: {
                // With merging, the first row with a different key ends the run. Without merging,
                // only Q's end does.
                bool candidate = !Q->Eof();
                if (candidate && MergeKeys) {
                    CompareKeys();
                    candidate = CompareResult == 0;
                }
                if (!candidate) {
                    FStep = stNextDriving;
                    // An outer join emits an unmatched driving row once, with Q's side Null. The
                    // next call resumes at stNextDriving.
                    if (MatchCount == 0 && IsOuter) {
                        emitAlone();
                        return;
                    }
                    break;
                }
                // Merged candidates already have equal keys. Nested pairs test the keys first,
                // then the ON condition.
                const bool ok = (MergeKeys || KeysEqual()) && RowMatches();
                if (ok) {
                    ++MatchCount;
                    // The call returns with Q on the matching row. The next call first moves Q on.
                    FStep = stAdvanceInner;
                    return;
                }
                Q->Next();
                break;
            }
            case stAdvanceInner:
                Q->Next();
                FStep = stScan;
                break;
            case stNextDriving:
                // The driving side is cleared before P moves, so CompareKeys never uses values
                // cached for the previous driving row.
                FDrivingSide = 0;
                P->Next();
                FStep = stNewDriving;
                break;
            default: AtEnd = true; return;
        }
    }
}

void TORQAOJoin::NextFullMerged() {
    // Steps run until one reports a standing row or the end. The step value chooses between the
    // merged and the nested machine.
    while (!(static_cast<uint8_t>(FStep) >= stFullNestedLeft ? FullNestedStep() : FullMergedStep())) {
    }
}

bool TORQAOJoin::FullMergedStep() {
    TORQAO* L = Left.get();
    TORQAO* R = Right.get();
    switch (static_cast<uint8_t>(FStep)) {
    case stFullMain:
        // Once one input is exhausted, each remaining row of the other comes out with a Null
        // partner. When both are exhausted the stream ends.
        if (L->Eof() && R->Eof()) {
            AtEnd = true;
            return true;
        }
        if (L->Eof()) {
            LeftIsNull = true;
            FStep = static_cast<TStep>(stFullAdvanceRight);
            return true;
        }
        if (R->Eof()) {
            RightIsNull = true;
            FStep = static_cast<TStep>(stFullAdvanceLeft);
            return true;
        }
        CompareKeys();
        // Codes 1, 3 and 5 put the left row below the right one, so it has no partner and comes
        // out alone. Codes 2 and 4 do the same for the right row.
        if (CompareResult == 1 || CompareResult == 3 || CompareResult == 5) {
            RightIsNull = true;
            FStep = static_cast<TStep>(stFullAdvanceLeft);
            return true;
        }
        if (CompareResult == 2 || CompareResult == 4) {
            LeftIsNull = true;
            FStep = static_cast<TStep>(stFullAdvanceRight);
            return true;
        }
        // A run of equal keys: its extent first.
        RunStart = R->Bookmark();
        // The equal run on the right is counted by scanning from RunStart until the key differs. R
        // then goes back to the run's first row, and one match flag is kept per row of the run.
        RunLength = 0;
        while (!R->Eof()) {
            CompareKeys();
            if (CompareResult != 0) break;
            ++RunLength;
            R->Next();
        }
        R->GotoBookmark(RunStart);
        RightMatched.assign(static_cast<size_t>(RunLength), false);
        RunPos = 0;
        LeftMatched = false;
        FStep = static_cast<TStep>(stFullGroupScan);
        return false;
    case stFullAdvanceLeft:
        L->Next();
        FStep = static_cast<TStep>(stFullMain);
        return false;
    case stFullAdvanceRight:
        R->Next();
        FStep = static_cast<TStep>(stFullMain);
        return false;
    case stFullGroupScan:
        if (RunPos >= RunLength) {
            FStep = static_cast<TStep>(stFullGroupNextLeft);
            // A left row that matched no row of the run under ON is emitted once, with the right
            // side Null.
            if (!LeftMatched) {
                RightIsNull = true;
                return true;
            }
            return false;
        }
        FStep = static_cast<TStep>(stFullGroupStep);
        if (RowMatches()) {
            RightMatched[static_cast<size_t>(RunPos)] = true;
            LeftMatched = true;
            return true;
        }
        return false;
    case stFullGroupStep:
        R->Next();
        ++RunPos;
        FStep = static_cast<TStep>(stFullGroupScan);
        return false;
    case stFullGroupNextLeft:
        // R returns to the run's start. When the next left row has the same key, the same run is
        // scanned again. Otherwise the run's unmatched rows are emitted.
        L->Next();
        R->GotoBookmark(RunStart);
        RunPos = 0;
        LeftMatched = false;
        if (!L->Eof()) {
            CompareKeys();
            if (CompareResult == 0) {
                FStep = static_cast<TStep>(stFullGroupScan);
                return false;
            }
        }
        FStep = static_cast<TStep>(stFullRunRest);
        return false;
    case stFullRunRest:
        // R walks the run again from its first row, emitting each row that no left row matched,
        // with the left side Null. Afterwards R stands after the run. Trace: left 3,3 and right
        // 3,3,4 with ON true give four pairs, then right 4 alone.
        if (RunPos >= RunLength) {
            FStep = static_cast<TStep>(stFullMain);
            return false;
        }
        FStep = static_cast<TStep>(stFullRunRestStep);
        if (!RightMatched[static_cast<size_t>(RunPos)]) {
            LeftIsNull = true;
            return true;
        }
        return false;
    case stFullRunRestStep:
        R->Next();
        ++RunPos;
        FStep = static_cast<TStep>(stFullRunRest);
        return false;
    default: AtEnd = true; return true;
    }
}

bool TORQAOJoin::FullNestedStep() {
    TORQAO* L = Left.get();
    TORQAO* R = Right.get();
    switch (static_cast<uint8_t>(FStep)) {
    case stFullNestedLeft:
        // Each left row scans the whole right input. A left row past the end starts the pass that
        // emits the unmatched right rows, from the first right row.
        R->First();
        RightOrdinal = 0;
        LeftMatched = false;
        FStep = static_cast<TStep>(L->Eof() ? stFullNestedRest : stFullNestedScan);
        return false;
    case stFullNestedScan:
        if (R->Eof()) {
            FStep = static_cast<TStep>(stFullNestedNextLeft);
            if (!LeftMatched) {
                RightIsNull = true;
                return true;
            }
            return false;
        }
        FStep = static_cast<TStep>(stFullNestedStep);
        if (KeysEqual() && RowMatches()) {
            // RightOrdinal counts right rows from the first. A row past RightMatched's size is not
            // marked.
            if (static_cast<size_t>(RightOrdinal) < RightMatched.size())
                RightMatched[static_cast<size_t>(RightOrdinal)] = true;
            LeftMatched = true;
            return true;
        }
        return false;
    case stFullNestedStep:
        R->Next();
        ++RightOrdinal;
        FStep = static_cast<TStep>(stFullNestedScan);
        return false;
    case stFullNestedNextLeft:
        L->Next();
        FStep = static_cast<TStep>(stFullNestedLeft);
        return false;
    case stFullNestedRest:
        if (R->Eof()) {
            AtEnd = true;
            return true;
        }
        FStep = static_cast<TStep>(stFullNestedRestStep);
        // After all left rows, each right row never matched comes out with the left side Null.
        // Rows past the counted size are treated as unmatched.
        if (static_cast<size_t>(RightOrdinal) >= RightMatched.size() ||
            !RightMatched[static_cast<size_t>(RightOrdinal)]) {
            LeftIsNull = true;
            return true;
        }
        return false;
    case stFullNestedRestStep:
        R->Next();
        ++RightOrdinal;
        FStep = static_cast<TStep>(stFullNestedRest);
        return false;
    default: AtEnd = true; return true;
    }
}

}  // namespace orq
