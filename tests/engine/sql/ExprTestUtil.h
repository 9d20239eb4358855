// Test helpers for expression nodes: constant and node builders, a reader of boolean
// results with Null, and a small relational-operator double whose current row the
// tests set.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/ORQConvert.h"
#include "engine/foundation/ORQVariant.h"
#include "engine/sql/ORQAO.h"
#include "engine/sql/ORQExprNodes.h"
#include "engine/storage/ORQCursor.h"

namespace exprtest {

using namespace orq;

using Maybe = std::optional<bool>;

// Builds expression trees for tests. Each constant maker wraps one TORQVariant value in a new
// TORQExprNodeConst, and Cmp, Logic and Arith take ownership of their child nodes and link them
// into comparison, boolean and arithmetic nodes. Truth and Text read a result back as an optional
// bool or as printable text. TestAO stands in for a relational operator: field references resolve
// through its FindField and then read the row slots that the test fills through At. LayoutCursor
// builds a record layout from column specs, owns every buffer it hands out, and Set fills those
// buffers one field at a time.
inline std::unique_ptr<TORQExprNodeConst> Int(int32_t v) {
    auto n = std::make_unique<TORQExprNodeConst>();
    n->Value.SetAsInteger(v);
    return n;
}
inline std::unique_ptr<TORQExprNodeConst> Large(int64_t v) {
    auto n = std::make_unique<TORQExprNodeConst>();
    n->Value.SetAsLargeInt(v);
    return n;
}
inline std::unique_ptr<TORQExprNodeConst> Dbl(double v) {
    auto n = std::make_unique<TORQExprNodeConst>();
    n->Value.SetAsDouble(v);
    return n;
}
inline std::unique_ptr<TORQExprNodeConst> Str(const std::string& v) {
    auto n = std::make_unique<TORQExprNodeConst>();
    n->Value.SetAsString(v);
    return n;
}
inline std::unique_ptr<TORQExprNodeConst> Wide(const std::u16string& v) {
    auto n = std::make_unique<TORQExprNodeConst>();
    n->Value.SetAsWideString(v);
    return n;
}
// A typed Null: the variant is cleared to the given type, so a Null string and a Null integer stay
// distinct.
inline std::unique_ptr<TORQExprNodeConst> Null(uint8_t type = bdtInteger) {
    auto n = std::make_unique<TORQExprNodeConst>();
    n->Value.Clear(type);
    return n;
}
inline std::unique_ptr<TORQExprNodeConst> Bool(bool v) {
    auto n = std::make_unique<TORQExprNodeConst>();
    n->Value.SetAsBoolean(v);
    return n;
}
inline std::unique_ptr<TORQExprNodeConst> NullBool() { return Null(bdtBoolean); }

// The raw and ignoreCase flags are turned into the 0/1 integers the comparison node's constructor
// takes; the children are moved in, so l and r are empty afterwards.
inline TORQExprNodePtr Cmp(uint8_t op, TORQExprNodePtr l, TORQExprNodePtr r, bool raw = true, bool ignoreCase = false) {
    return std::make_unique<TORQExprNodeComparison>(op, ignoreCase ? 1 : 0, 0, std::move(l), std::move(r),
                                                    raw ? 1 : 0);
}

inline TORQExprNodePtr Logic(uint8_t op, std::vector<TORQExprNodePtr> children, uint8_t ignoreCase = 1) {
    auto n = std::make_unique<TORQExprNodeBoolean>(op, ignoreCase, 0);
    for (auto& c : children) n->AddChild(std::move(c));
    return n;
}

// The fold expression pushes each argument in order, because move-only unique_ptrs cannot go
// through an initializer_list.
template <typename... T>
std::vector<TORQExprNodePtr> List(T&&... nodes) {
    std::vector<TORQExprNodePtr> v;
    (v.push_back(std::forward<T>(nodes)), ...);
    return v;
}

// Operands b and c default to null, so a unary operator is built with a alone.
inline TORQExprNodePtr Arith(uint8_t op, TORQExprNodePtr a, TORQExprNodePtr b = nullptr,
                             TORQExprNodePtr c = nullptr) {
    return std::make_unique<TORQExprNodeArithmetic>(op, std::move(a), std::move(b), std::move(c));
}

// A boolean result: nullopt for Null.
inline std::optional<bool> Truth(TORQExprNode& n) {
    TORQVariant& v = n.GetValue();
    // Null is checked first, so a Null of any type gives nullopt without testing the type.
    if (v.IsNull()) return std::nullopt;
    // A non-boolean result records a test failure, but the value is still converted and returned.
    EXPECT_EQ(v.DataType(), bdtBoolean);
    return v.GetAsBoolean();
}

inline std::string Text(const TORQVariant& v) {
    if (v.IsNull()) return "<null>";
    if (v.IsWideString()) {
        std::string s;
        // Each wide character above 127 becomes '?', so u"é" reads as "?".
        for (char16_t c : v.GetAsWideString()) s += c < 128 ? static_cast<char>(c) : '?';
        return s;
    }
    TORQVariant copy;
    // The copy takes the cast, leaving the caller's variant unchanged.
    copy.Assign(v, true);
    if (!copy.IsString()) copy.CastTo(bdtVarChar);
    return copy.GetAsString();
}

// A relational operator with named fields and a current row the test sets.
class TestAO : public TORQAO {
public:
    struct Field {
        std::string Table;
        std::string Name;
        uint8_t DataType;
        int32_t Size;
    };
    explicit TestAO(std::vector<Field> fields, bool groups = false) : Fields(std::move(fields)), Groups(groups) {
        for (std::size_t i = 0; i < Fields.size(); ++i) Row.push_back(std::make_unique<TORQVariant>());
    }
    // The third argument is ignored. The return value counts every field that matches, but FieldNo
    // and Desc come from the first match only. With fields A.X and B.X, looking up "X" with an
    // empty table name returns 2, sets FieldNo to 0 and names Desc "A.X".
    int32_t FindField(const std::string& FieldName, const std::string& TableName, uint8_t, int32_t& FieldNo,
                      TORQAOFieldDesc& Desc) override {
        int32_t matches = 0;
        for (std::size_t i = 0; i < Fields.size(); ++i) {
            const Field& f = Fields[i];
            // An empty TableName matches a field of any table.
            if (f.Name != FieldName || (!TableName.empty() && f.Table != TableName)) continue;
            if (matches++ == 0) {
                FieldNo = static_cast<int32_t>(i);
                Desc.Name = f.Table + "." + f.Name;
                Desc.DataType = f.DataType;
                Desc.BaseType = AdvancedToBaseFieldType(f.DataType);
                Desc.Size = f.Size;
            }
        }
        // Every call is counted, including calls that find no match.
        ++Lookups;
        return matches;
    }
    void GetCurrentFieldValue(TORQVariant& Value, int32_t FieldNo) override {
        // Row.at throws std::out_of_range for a FieldNo outside the field list.
        Value.Assign(*Row.at(static_cast<std::size_t>(FieldNo)), true);
    }
    bool IsGroupBy() const override { return Groups; }

    TORQVariant& At(int32_t i) { return *Row.at(static_cast<std::size_t>(i)); }

    std::vector<Field> Fields;
    // One slot per field is created in the constructor; the test sets their values through At.
    std::vector<std::unique_ptr<TORQVariant>> Row;
    bool Groups;
    int32_t Lookups = 0;
};

inline std::unique_ptr<TORQExprNodeField> FieldRef(const std::string& name, const std::string& table = "") {
    return std::make_unique<TORQExprNodeField>(nullptr, table, name);
}

// A cursor over a fixed layout, with record buffers of its own making.
class LayoutCursor : public TORQCursor {
public:
    struct Column {
        const char* name;
        uint8_t type;
        int32_t size;
    };
    explicit LayoutCursor(const std::vector<Column>& columns) {
        for (const Column& c : columns) {
            TORQFieldDef* f = FieldDefs.Add();
            f->Name = c.name;
            f->SetDataType(c.type, c.size);
        }
        // Offsets are laid out before the record sizes are calculated, and the current record is
        // the first buffer made.
        FieldDefs.CalculateOffsets();
        CalculateRecordSizes();
        CurrentRecord = NewBuffer();
    }
    ~LayoutCursor() override {
        // Every buffer from NewBuffer is freed here, including CurrentRecord, so callers must not
        // free them.
        for (uint8_t*& b : Buffers) FreeRecordBuffer(b);
    }
    uint8_t* NewBuffer() {
        Buffers.push_back(AllocRecordBuffer());
        return Buffers.back();
    }
    // Field FieldNo of Record: Setter's value, or Null without one.
    void Set(uint8_t* Record, int32_t FieldNo, const std::function<void(TORQVariant&)>& Setter) {
        TORQVariant v;
        if (Setter) Setter(v);
        else v.Clear(FieldDefs.GetItem(FieldNo)->BaseType);
        // The field's bit is cleared before the value is written with SetFieldValue.
        SetBit(Record, FieldNo, false);
        SetFieldValue(v, FieldNo, Record, true);
    }
    std::vector<uint8_t*> Buffers;
};

}  // namespace exprtest
