#include "engine/foundation/ORQCollation.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/ucoleitr.h>
#include <unicode/uset.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/foundation/ORQExcept.h"

namespace orq {

namespace {

// Windows-1252 bytes 0x80 to 0x9F; the unassigned ones keep their own value.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t WidenByte(uint8_t b) { return b >= 0x80 && b <= 0x9F ? kHigh1252[b - 0x80] : char16_t{b}; }

int NarrowUnit(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (int k = 0; k < 32; ++k)
        if (kHigh1252[k] == c) return 0x80 + k;
    return -1;
}

struct CollatorDeleter {
    void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorDeleter>;

// The two root collators, made once and never changed afterwards, so that concurrent
// comparisons may share them.
struct Collators {
    CollatorPtr exact;       // tertiary: case counts
    CollatorPtr ignoreCase;  // secondary: case ignored, accents count

    Collators() {
        exact = Open(UCOL_TERTIARY);
        ignoreCase = Open(UCOL_SECONDARY);
    }

    static CollatorPtr Open(UCollationStrength strength) {
        UErrorCode st = U_ZERO_ERROR;
        CollatorPtr c(ucol_open("", &st));  // "" is the root locale, never the default one
        if (U_FAILURE(st)) RaiseNative(30046, "Cannot open the text collation");
        ucol_setStrength(c.get(), strength);
        // Punctuation and symbols are significant, as in a string sort.
        ucol_setAttribute(c.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &st);
        ucol_setAttribute(c.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &st);
        if (U_FAILURE(st)) RaiseNative(30046, "Cannot set up the text collation");
        return c;
    }

    const UCollator* Get(bool ic) const { return ic ? ignoreCase.get() : exact.get(); }
};

const Collators& TheCollators() {
    static const Collators c;
    return c;
}

std::atomic<int64_t> CollatorCallCount{0};

int Collate(const UCollator* c, const char16_t* a, size_t na, const char16_t* b, size_t nb) {
    CollatorCallCount.fetch_add(1, std::memory_order_relaxed);
    switch (ucol_strcoll(c, reinterpret_cast<const UChar*>(a), static_cast<int32_t>(na),
                         reinterpret_cast<const UChar*>(b), static_cast<int32_t>(nb))) {
        case UCOL_LESS: return -1;
        case UCOL_GREATER: return 1;
        default: return 0;
    }
}

// Equivalence classes of the 256 bytes under each strength: two bytes collate equal
// exactly when their classes are equal. A simple byte collates as one element with a
// primary weight, and no contraction holds it: a text of simple bytes collates as the
// sequence of its bytes' elements, so two such texts are equal exactly when they are as
// long and their bytes' classes are equal position by position.
//
// The primary weight of a simple byte (0 for any other) orders two texts that agree up to
// a position where both hold simple bytes of different primary weights: what comes before
// is the same elements on both sides, no contraction 8-bit text can hold takes either byte,
// so the first primary difference is there whatever follows, at either strength. The
// same holds where one text ends and the other goes on with a simple byte.
struct AnsiClasses {
    std::array<uint16_t, 256> cls[2];
    std::array<bool, 256> simple{};
    std::array<uint16_t, 256> primary{};
    AnsiClasses() {
        const Collators& c = TheCollators();
        FindSimpleBytes(c.Get(false));
        CheckPrimaries(c.Get(false));
        for (int s = 0; s < 2; ++s) {
            for (int b = 0; b < 256; ++b) {
                const char16_t cb = WidenByte(static_cast<uint8_t>(b));
                cls[s][b] = static_cast<uint16_t>(b);
                for (int k = 0; k < b; ++k) {
                    const char16_t ck = WidenByte(static_cast<uint8_t>(k));
                    if (Collate(c.Get(s == 1), &cb, 1, &ck, 1) == 0) {
                        cls[s][b] = cls[s][k];
                        break;
                    }
                }
            }
        }
    }
    void FindSimpleBytes(const UCollator* Collator);
    void CheckPrimaries(const UCollator* Collator);
};

// The weights must order single simple bytes as the collator does; should any pair
// disagree, no text is ordered by them.
void AnsiClasses::CheckPrimaries(const UCollator* Collator) {
    for (int a = 0; a < 256; ++a) {
        if (primary[static_cast<size_t>(a)] == 0) continue;
        for (int b = 0; b < a; ++b) {
            const uint16_t pa = primary[static_cast<size_t>(a)], pb = primary[static_cast<size_t>(b)];
            if (pb == 0 || pa == pb) continue;
            const char16_t ca = WidenByte(static_cast<uint8_t>(a)), cb = WidenByte(static_cast<uint8_t>(b));
            if (Collate(Collator, &ca, 1, &cb, 1) != (pa < pb ? -1 : 1)) {
                primary.fill(0);
                return;
            }
        }
    }
}

void AnsiClasses::FindSimpleBytes(const UCollator* Collator) {
    UErrorCode st = U_ZERO_ERROR;
    for (int b = 0; b < 256; ++b) {
        const UChar cb = WidenByte(static_cast<uint8_t>(b));
        UCollationElements* it = ucol_openElements(Collator, &cb, 1, &st);
        if (U_FAILURE(st)) {  // nothing simple: every comparison asks the collator
            simple.fill(false);
            primary.fill(0);
            return;
        }
        int32_t elements = 0;
        int32_t first = 0;
        for (int32_t e = ucol_next(it, &st); e != UCOL_NULLORDER && U_SUCCESS(st); e = ucol_next(it, &st))
            if (elements++ == 0) first = e;
        ucol_closeElements(it);
        if (U_FAILURE(st)) {
            simple.fill(false);
            primary.fill(0);
            return;
        }
        simple[static_cast<size_t>(b)] = elements == 1 && ucol_primaryOrder(first) != 0;
        // One element holds its whole primary weight in these 16 bits (a longer weight
        // takes a continuation element).
        primary[static_cast<size_t>(b)] = simple[static_cast<size_t>(b)] ? static_cast<uint16_t>(ucol_primaryOrder(first)) : 0;
    }
    // Every character of a contraction (or of its prefix) collates with its neighbours.
    USet* contractions = uset_openEmpty();
    ucol_getContractionsAndExpansions(Collator, contractions, nullptr, true, &st);
    if (U_FAILURE(st)) {
        uset_close(contractions);
        simple.fill(false);
        primary.fill(0);
        return;
    }
    std::vector<UChar> text(64);
    std::vector<bool> held(0x10000);
    // For the primary weights only the contractions 8-bit text can hold count: the root
    // collation's own (one that begins with the noncharacter U+FDD1, say) never form there.
    std::vector<bool> heldInText(0x10000);
    for (int32_t i = 0; i < uset_getItemCount(contractions); ++i) {
        UChar32 start = 0, end = 0;
        UErrorCode ist = U_ZERO_ERROR;
        int32_t n = uset_getItem(contractions, i, &start, &end, text.data(), static_cast<int32_t>(text.size()), &ist);
        if (ist == U_BUFFER_OVERFLOW_ERROR) {
            text.resize(static_cast<size_t>(n));
            ist = U_ZERO_ERROR;
            n = uset_getItem(contractions, i, &start, &end, text.data(), n, &ist);
        }
        if (U_FAILURE(ist)) {
            simple.fill(false);
            primary.fill(0);
            break;
        }
        if (n == 0) {  // an item of single characters
            for (UChar32 u = start; u <= end && u < 0x10000; ++u) held[static_cast<size_t>(u)] = heldInText[static_cast<size_t>(u)] = true;
        } else {
            bool inText = true;
            for (int32_t k = 0; k < n; ++k) {
                held[text[static_cast<size_t>(k)]] = true;
                inText = inText && NarrowUnit(text[static_cast<size_t>(k)]) >= 0;
            }
            if (inText)
                for (int32_t k = 0; k < n; ++k) heldInText[text[static_cast<size_t>(k)]] = true;
        }
    }
    uset_close(contractions);
    for (int b = 0; b < 256; ++b) {
        const char16_t w = WidenByte(static_cast<uint8_t>(b));
        if (held[w]) simple[static_cast<size_t>(b)] = false;
        if (heldInText[w]) primary[static_cast<size_t>(b)] = 0;
    }
}

const AnsiClasses& TheAnsiClasses() {
    static const AnsiClasses a;
    return a;
}

template <typename MapFn>
void MapCase(std::u16string_view s, std::u16string& out, MapFn map) {
    out.assign(s.begin(), s.end());
    const int32_t n = static_cast<int32_t>(out.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 cp;
        U16_NEXT(out.data(), i, n, cp);
        const UChar32 m = map(cp);
        if (U16_LENGTH(m) != i - start) continue;  // only mappings that keep the length
        int32_t j = start;
        U16_APPEND_UNSAFE(out.data(), j, m);
    }
}

}  // namespace

void UnicodeUpperCase(std::u16string_view S, std::u16string& Result) { MapCase(S, Result, u_toupper); }
void UnicodeLowerCase(std::u16string_view S, std::u16string& Result) { MapCase(S, Result, u_tolower); }

std::u16string UnicodeUpperCase(std::u16string_view S) {
    std::u16string r;
    UnicodeUpperCase(S, r);
    return r;
}

std::u16string UnicodeLowerCase(std::u16string_view S) {
    std::u16string r;
    UnicodeLowerCase(S, r);
    return r;
}

std::u16string AnsiToWide(std::string_view S) {
    std::u16string r(S.size(), u'\0');
    for (size_t k = 0; k < S.size(); ++k) r[k] = WidenByte(static_cast<uint8_t>(S[k]));
    return r;
}

std::string WideToAnsi(std::u16string_view S) {
    std::string r;
    r.reserve(S.size());
    for (size_t k = 0; k < S.size(); ++k) {
        const char16_t c = S[k];
        if (U16_IS_LEAD(c) && k + 1 < S.size() && U16_IS_TRAIL(S[k + 1])) ++k;  // one character
        const int b = NarrowUnit(c);
        r += b < 0 ? '?' : static_cast<char>(b);
    }
    return r;
}

int64_t CollatorCalls() { return CollatorCallCount.load(std::memory_order_relaxed); }

int CompareWideText(std::u16string_view A, std::u16string_view B, bool IgnoreCase) {
    return Collate(TheCollators().Get(IgnoreCase), A.data(), A.size(), B.data(), B.size());
}

namespace {

int CompareAnsiTextUncached(std::string_view A, std::string_view B, bool IgnoreCase);

// The collators are fixed, so a text's sort key holds for good, and two keys compare as
// bytes the way the collator compares the texts. An index search compares its key with
// the same separators and neighbours at every change of a table (a clean-up deleting one
// message of each station in turn meets the same few dozen names again and again): the
// keys of short texts are kept here, per thread.
class TSortKeyMemo {
public:
    static constexpr size_t MaxText = 48;

    // The sign of A against B, or 2 when a key cannot be had.
    int Compare(std::string_view A, std::string_view B, bool IgnoreCase) {
        const TEntry* ka = Find(A, IgnoreCase);
        if (ka == nullptr) return 2;
        // Two ways a set: finding B keeps A's key, the set's last used.
        const TEntry* kb = Find(B, IgnoreCase);
        if (kb == nullptr) return 2;
        // Each key ends in its only zero byte, so the shorter one decides within its length.
        const int c = std::memcmp(ka->Key, kb->Key, std::min(ka->KeySize, kb->KeySize));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

private:
    static constexpr size_t Sets = 256;
    static constexpr size_t MaxKey = 128;
    struct TEntry {
        bool Used = false;
        bool IgnoreCase = false;
        uint8_t Size = 0;
        uint16_t KeySize = 0;
        char Text[MaxText];
        uint8_t Key[MaxKey];
    };
    struct TSet {
        TEntry Ways[2];
        uint8_t LastUsed = 0;
    };
    // Texts of a column share their starts: the last bytes and the size tell them apart.
    static size_t SetOf(std::string_view S, bool IgnoreCase) {
        uint64_t v = 0;
        const size_t n = S.size() < 8 ? S.size() : 8;
        if (n > 0) std::memcpy(&v, S.data() + S.size() - n, n);
        v ^= static_cast<uint64_t>(S.size()) * 0x9E3779B97F4A7C15ULL ^ (IgnoreCase ? 0x94D049BB133111EBULL : 0);
        // Every byte reaches the set's bits (the last character sits in the top byte).
        v ^= v >> 33;
        v *= 0xFF51AFD7ED558CCDULL;
        v ^= v >> 33;
        v *= 0xC4CEB9FE1A85EC53ULL;
        v ^= v >> 33;
        return static_cast<size_t>(v % Sets);
    }
    static bool Holds(const TEntry& E, std::string_view S, bool IgnoreCase) {
        return E.Used && E.IgnoreCase == IgnoreCase && E.Size == S.size() &&
               (S.empty() || std::memcmp(E.Text, S.data(), S.size()) == 0);
    }
    const TEntry* Find(std::string_view S, bool IgnoreCase) {
        TSet& set = FSets[SetOf(S, IgnoreCase)];
        for (uint8_t w = 0; w < 2; ++w)
            if (Holds(set.Ways[w], S, IgnoreCase)) {
                set.LastUsed = w;
                return &set.Ways[w];
            }
        const uint8_t w = set.LastUsed ^ 1;
        TEntry& e = set.Ways[w];
        char16_t wide[MaxText];
        for (size_t k = 0; k < S.size(); ++k) wide[k] = WidenByte(static_cast<uint8_t>(S[k]));
        CollatorCallCount.fetch_add(1, std::memory_order_relaxed);
        const int32_t n = ucol_getSortKey(TheCollators().Get(IgnoreCase), reinterpret_cast<const UChar*>(wide),
                                          static_cast<int32_t>(S.size()), e.Key, static_cast<int32_t>(MaxKey));
        if (n <= 0 || static_cast<size_t>(n) > MaxKey) {
            e.Used = false;
            return nullptr;
        }
        e.Used = true;
        e.IgnoreCase = IgnoreCase;
        e.Size = static_cast<uint8_t>(S.size());
        e.KeySize = static_cast<uint16_t>(n);
        if (!S.empty()) std::memcpy(e.Text, S.data(), S.size());
        set.LastUsed = w;
        return &e;
    }
    TSet FSets[Sets];
};

}  // namespace

int CompareAnsiText(std::string_view A, std::string_view B, bool IgnoreCase) {
    // The same bytes collate equal under any collator: index keys often repeat.
    if (A == B) return 0;
    // Index keys mostly differ first in a letter or digit: settled by the primary weights
    // there (see AnsiClasses).
    const size_t n = std::min(A.size(), B.size());
    size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: the lowest differing byte of a word is the first.
        for (; k + 8 <= n; k += 8) {
            uint64_t a = 0, b = 0;
            std::memcpy(&a, A.data() + k, 8);
            std::memcpy(&b, B.data() + k, 8);
            if (a != b) {
                k += static_cast<size_t>(std::countr_zero(a ^ b) / 8);
                break;
            }
        }
    }
    while (k < n && A[k] == B[k]) ++k;
    const auto& primary = TheAnsiClasses().primary;
    if (k < n) {
        const uint16_t pa = primary[static_cast<uint8_t>(A[k])], pb = primary[static_cast<uint8_t>(B[k])];
        if (pa != 0 && pb != 0 && pa != pb) return pa < pb ? -1 : 1;
    } else if (primary[static_cast<uint8_t>(A.size() > k ? A[k] : B[k])] != 0) {
        return A.size() > k ? 1 : -1;
    }
    if (A.size() <= TSortKeyMemo::MaxText && B.size() <= TSortKeyMemo::MaxText) {
        thread_local std::unique_ptr<TSortKeyMemo> memo;
        if (!memo) memo = std::make_unique<TSortKeyMemo>();
        const int c = memo->Compare(A, B, IgnoreCase);
        if (c != 2) return c;
    }
    return CompareAnsiTextUncached(A, B, IgnoreCase);
}

int CompareAnsiKeyText(const uint8_t* A, const uint8_t* B, size_t Size, bool IgnoreCase) {
    // The first differing byte, eight at a time: a terminator before it (the same in both)
    // ends two equal texts. The lowest zero byte of a word is found exactly.
    size_t d = 0;
    bool differ = false;
    if constexpr (std::endian::native == std::endian::little) {
        for (; d + 8 <= Size; d += 8) {
            uint64_t a = 0, b = 0;
            std::memcpy(&a, A + d, 8);
            std::memcpy(&b, B + d, 8);
            const uint64_t zero = (a - 0x0101010101010101ULL) & ~a & 0x8080808080808080ULL;
            const uint64_t x = a ^ b;
            if (x == 0) {
                if (zero != 0) return 0;
                continue;
            }
            const int first = std::countr_zero(x) / 8;
            if (zero != 0 && std::countr_zero(zero) / 8 < first) return 0;
            d += static_cast<size_t>(first);
            differ = true;
            break;
        }
    }
    if (!differ) {
        for (; d < Size; ++d) {
            if (A[d] != B[d]) break;
            if (A[d] == 0) return 0;
        }
        if (d == Size) return 0;
    }
    // Both texts run to d: as CompareAnsiText settles it from there, or by it.
    const auto& primary = TheAnsiClasses().primary;
    const uint8_t a = A[d], b = B[d];
    if (a != 0 && b != 0) {
        const uint16_t pa = primary[a], pb = primary[b];
        if (pa != 0 && pb != 0 && pa != pb) return pa < pb ? -1 : 1;
    } else if (primary[a != 0 ? a : b] != 0) {
        return a != 0 ? 1 : -1;
    }
    const auto* ta = reinterpret_cast<const char*>(A);
    const auto* tb = reinterpret_cast<const char*>(B);
    return CompareAnsiText({ta, std::strlen(ta)}, {tb, std::strlen(tb)}, IgnoreCase);
}

namespace {

int CompareAnsiTextUncached(std::string_view A, std::string_view B, bool IgnoreCase) {
    // Index keys are short: widen them on the stack, longer texts on the heap.
    char16_t stackA[128], stackB[128];
    std::u16string heapA, heapB;
    auto widen = [](std::string_view s, char16_t* stack, std::u16string& heap) -> const char16_t* {
        char16_t* out = stack;
        if (s.size() > 128) {
            heap.resize(s.size());
            out = heap.data();
        }
        for (size_t k = 0; k < s.size(); ++k) out[k] = WidenByte(static_cast<uint8_t>(s[k]));
        return out;
    };
    const char16_t* a = widen(A, stackA, heapA);
    const char16_t* b = widen(B, stackB, heapB);
    return Collate(TheCollators().Get(IgnoreCase), a, A.size(), b, B.size());
}

}  // namespace

bool SameAnsiText(std::string_view A, std::string_view B, bool IgnoreCase) {
    if (A == B) return true;
    const AnsiClasses& t = TheAnsiClasses();
    auto simple = [&t](std::string_view S) {
        for (const char ch : S)
            if (!t.simple[static_cast<uint8_t>(ch)]) return false;
        return true;
    };
    if (!simple(A) || !simple(B)) return CompareAnsiText(A, B, IgnoreCase) == 0;
    if (A.size() != B.size()) return false;
    const auto& cls = t.cls[IgnoreCase ? 1 : 0];
    for (size_t k = 0; k < A.size(); ++k)
        if (cls[static_cast<uint8_t>(A[k])] != cls[static_cast<uint8_t>(B[k])]) return false;
    return true;
}

bool SameWideChar(char16_t A, char16_t B, bool IgnoreCase) {
    if (A == B) return true;
    if (A < 256 && B < 256 && NarrowUnit(A) == A && NarrowUnit(B) == B) return SameAnsiChar(char(A), char(B), IgnoreCase);
    return Collate(TheCollators().Get(IgnoreCase), &A, 1, &B, 1) == 0;
}

const uint16_t* AnsiCharClasses(bool IgnoreCase) { return TheAnsiClasses().cls[IgnoreCase ? 1 : 0].data(); }

bool SameAnsiChar(char A, char B, bool IgnoreCase) {
    if (A == B) return true;
    const auto& cls = TheAnsiClasses().cls[IgnoreCase ? 1 : 0];
    return cls[static_cast<uint8_t>(A)] == cls[static_cast<uint8_t>(B)];
}

namespace {

struct AnsiUpperTable {
    std::array<char, 256> map;
    AnsiUpperTable() {
        for (int b = 0; b < 256; ++b) {
            const int u = NarrowUnit(static_cast<char16_t>(u_toupper(WidenByte(static_cast<uint8_t>(b)))));
            map[b] = static_cast<char>(u < 0 ? b : u);
        }
    }
};

const AnsiUpperTable& TheAnsiUpperTable() {
    static const AnsiUpperTable t;
    return t;
}

}  // namespace

char AnsiUpperChar(char C) { return TheAnsiUpperTable().map[static_cast<uint8_t>(C)]; }

std::string AnsiUpperCase(std::string_view S) {
    const auto& map = TheAnsiUpperTable().map;
    std::string r(S.size(), '\0');
    for (size_t k = 0; k < S.size(); ++k) r[k] = map[static_cast<uint8_t>(S[k])];
    return r;
}

}  // namespace orq
