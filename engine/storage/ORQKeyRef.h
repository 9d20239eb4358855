// Key references: what a B-tree knows about its keys. A key reference gives the byte
// sizes of a stored key, a full key and a leaf entry's value, and orders two keys; the
// tree never looks inside a key itself.
//
// - TORQBTreeKeyRef: the abstract base (sizes, the column records, key blocks from the
//   engine memory manager).
// - TORQPageKeyRef: the key of the page-number indexes: one column, a 4-byte signed page
//   number (little-endian), leaf values of 2 bytes.
// - CompareValues: the order of leaf values; a 6-byte value is a record id (Int32 page
//   number, signed, then UInt16 slot, unsigned), any other size compares bytewise.
//
// - TORQRecordKeyRef: keys built from an index definition's columns over a table's
//   memory record buffers. Each column is a null byte (1 = null) and the first bytes of
//   the field's value; a column declared shorter than the field keeps a prefix plus two
//   spare bytes (0 in a built key), and a tie on such a prefix is settled, when asked,
//   by the full values read from the records.
//
// CompareKeys answers the sign of key1 minus key2; value2 is key2's entry value, value1
// the searching side's record id or nil.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orq {

struct TORQKeyColumn {
    int32_t KeyOffset = 0;
    int32_t FullOffset = 0;
    int32_t RecordOffset = 0;
    int32_t FieldNo = 0;
    int32_t StoredLength = 0;
    int32_t FullLength = 0;
    int32_t Spare = 0;
    uint8_t DataType = 0;
    uint8_t Descending = 0;
    uint8_t CaseInsensitive = 0;
    // A kept prefix as long as the field's longest value: a tie on it is a tie of the
    // values, with no record to read (set with the column's other sizes).
    uint8_t PrefixWhole = 0;
};

class TORQBTreeKeyRef {
public:
    TORQBTreeKeyRef() = default;
    virtual ~TORQBTreeKeyRef() = default;
    TORQBTreeKeyRef(const TORQBTreeKeyRef&) = delete;
    TORQBTreeKeyRef& operator=(const TORQBTreeKeyRef&) = delete;

    // Resizes the columns; new column records are zero.
    virtual void SetColumnCount(int32_t Count);
    virtual int CompareKeys(const uint8_t* Key1, const uint8_t* Key2, const uint8_t* Value2, const uint8_t* Value1,
                            int32_t SessionID, bool FullCompare) = 0;
    virtual int CompareFullKeys(const uint8_t* FullKey1, const uint8_t* FullKey2) = 0;
    // Whether CompareKeys(Key, Key2, ...) in this mode answers 0 for every Key2 holding the
    // very bytes of Key, whatever the entries' values, and a byte compare of the keys costs
    // less than the compare: a search then settles such entries by their bytes. False
    // where the records would decide.
    virtual bool SameBytesCompareEqual(const uint8_t* Key, bool FullCompare) const {
        (void)Key;
        (void)FullCompare;
        return false;
    }

    int32_t ColumnCount() const { return static_cast<int32_t>(Columns.size()); }
    // Zeroed blocks of KeySize / FullKeySize bytes from the engine memory manager.
    uint8_t* AllocKey() const;
    uint8_t* AllocFullKey() const;
    // Frees the block and clears the variable; nil is left alone.
    static void FreeKey(uint8_t*& Key);

    int32_t KeySize = 0;
    int32_t FullKeySize = 0;
    uint16_t ValueSize = 0;
    int32_t ActiveColumnCount = 0;
    std::vector<TORQKeyColumn> Columns;
    // Whether every key compared whole orders totally against any other (no column kept as
    // a prefix, no floating type): an entry above a page's last one is then above all of
    // the page's, and an insert or a uniqueness probe may settle from the last entries.
    bool OrdersWhole = false;
    // This process's hint for the next insert: the last one went in after every entry of
    // its leaf, as in a tree filled in key order, so the next tries the right edge first.
    bool LastInsertAtEnd = false;
};

// A zeroed block (a key or a value), freed on every path out of its scope. Every tree
// operation takes one or two: a small one lies in the object itself, a larger one is a
// block of engine memory.
class TORQKeyBuffer {
public:
    explicit TORQKeyBuffer(int32_t Size);
    ~TORQKeyBuffer();
    TORQKeyBuffer(const TORQKeyBuffer&) = delete;
    TORQKeyBuffer& operator=(const TORQKeyBuffer&) = delete;
    uint8_t* Get() const { return FKey; }

private:
    static constexpr int32_t kInlineSize = 256;
    uint8_t* FKey;
    alignas(8) uint8_t FInline[kInlineSize];
};

int CompareValues(const uint8_t* Value1, const uint8_t* Value2, int32_t Size);

class TORQPageKeyRef : public TORQBTreeKeyRef {
public:
    TORQPageKeyRef();
    // The first four bytes of each key as signed Int32; the rest and the values are ignored.
    int CompareKeys(const uint8_t* Key1, const uint8_t* Key2, const uint8_t* Value2, const uint8_t* Value1,
                    int32_t SessionID, bool FullCompare) override;
    int CompareFullKeys(const uint8_t* FullKey1, const uint8_t* FullKey2) override;
};

class TORQTableData;
class TORQIndexDef;
struct TORQRecordID;

class TORQRecordKeyRef : public TORQBTreeKeyRef {
public:
    TORQRecordKeyRef() = default;

    // Also resizes the partial lengths, all -1.
    void SetColumnCount(int32_t Count) override;
    // 20044/20045 without field manager or field definitions, 20043 for an unknown
    // field, 20295 for a BLOB field.
    void BuildFromIndexDef(const TORQIndexDef& IndexDef, TORQTableData* TableData);
    // Every column, whatever the active count; remembers Record as the current record.
    void BuildKey(const uint8_t* Record, uint8_t* Key);
    void BuildFullKey(const uint8_t* Record, uint8_t* FullKey);
    // Whether the first Count columns hold the same bytes (or both Null) in the two
    // records: their full keys are then the same and compare equal.
    bool SameKeyBytes(const uint8_t* Record1, const uint8_t* Record2, int32_t Count) const;
    // Reads the record through the table's record manager (20170 when it cannot).
    void LoadRecordFullKey(const TORQRecordID& RecordID, uint8_t* FullKey, int32_t SessionID);
    // With Partial, the character length of each non-null string value; else -1.
    void SetPartialLengths(const uint8_t* Record, bool Partial);
    int CompareKeys(const uint8_t* Key1, const uint8_t* Key2, const uint8_t* Value2, const uint8_t* Value1,
                    int32_t SessionID, bool FullCompare) override;
    int CompareFullKeys(const uint8_t* FullKey1, const uint8_t* FullKey2) override;
    bool SameBytesCompareEqual(const uint8_t* Key, bool FullCompare) const override;
    // A digest of a key's KeySize bytes as an index holds them (of a built key: BuildKey):
    // a key and the one its record gives have the same digest when they are the same
    // bytes, and different ones but for a chance of 2^-64 when they are not.
    uint64_t KeyDigest(const uint8_t* Key) const;
    // Key against Previous, the key before it in a sorted run (both of this layout, values
    // as CompareKeys takes them): what CompareKeys with a full compare answers, worked out
    // from the first byte at which the two differ. Columns of the same bytes before it are
    // equal in every type (a kept prefix aside, whose tie the records settle), so a run
    // costs about a byte compare and one column's compare a key.
    int CompareNeighbours(const uint8_t* Key, const uint8_t* Previous, const uint8_t* PreviousValue,
                          const uint8_t* Value, int32_t SessionID);

    // Whether keys compared whole order totally, as OrdersWhole, also where a column keeps
    // a prefix as long as the field's longest value; false while a search's partial
    // lengths are set.
    bool OrdersWholeKept() const;

    const uint8_t* CurrentRecord = nullptr;
    TORQTableData* TableData = nullptr;
    std::vector<int32_t> PartialLengths;

private:
    // CompareKeys over the first Active columns, from column First on (those before it
    // known equal).
    int CompareColumns(const uint8_t* Key1, const uint8_t* Key2, const uint8_t* Value2, const uint8_t* Value1,
                       int32_t SessionID, bool FullCompare, int32_t Active, int32_t First);
    static constexpr int kPrefixesDecide = 2;
    // Whether a tie of a shortened column's kept prefixes (K1 and K2 at the column's key
    // bytes) under the search's length limit Limit is settled by the prefixes alone.
    bool PrefixesDecideTie(const TORQKeyColumn& Column, const uint8_t* K1, const uint8_t* K2, int32_t Limit) const;
    // The search's length limit for column Index: its partial length within the kept
    // prefix, or -1.
    int32_t ColumnLimit(int32_t Index, const TORQKeyColumn& Column) const;
    // Two keys whose kept prefixes of a shortened column compare equal: kPrefixesDecide
    // when the prefixes settle it (the column is equal), else the order of the full keys
    // read from the records.
    [[gnu::noinline]] int CompareKeptPrefixTie(const TORQKeyColumn& Column, const uint8_t* Key1,
                                               const uint8_t* Key2, int32_t Limit, const uint8_t* Value2,
                                               const uint8_t* Value1, int32_t SessionID);
};

}  // namespace orq
