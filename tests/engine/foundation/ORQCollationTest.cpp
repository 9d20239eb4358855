// The fixed text order: a total order, the same in every process whatever LANG says,
// case and accents as the root collation has them, 8-bit text read as Windows-1252.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/ORQCollation.h"

using namespace orq;

namespace {

const std::vector<std::string>& Sample() {
    static const std::vector<std::string> s = [] {
        std::vector<std::string> v = {"a", "A", "b", "B", "\xE4", "\xC4", "a-b", "ab", "a'b", "\xE9", "e", "E",
                                      "f", "z", "Z", "\x80", "1", "10", "2", " ", "i", "I", "", "\x8A", "s",
                                      "ss", "\xDF", "co-op", "coop", "\xE6", "ae", "\xFF", "y"};
        std::mt19937 rng(7);
        const char alphabet[] = "aAbB-' \xE4\xC4\xE9iIsS\xDF" "1z";
        for (int k = 0; k < 120; ++k) {
            std::string w;
            const int len = static_cast<int>(rng() % 5);
            for (int j = 0; j < len; ++j) w += alphabet[rng() % (sizeof alphabet - 1)];
            v.push_back(w);
        }
        return v;
    }();
    return s;
}

std::string SortedDump() {
    std::vector<std::string> v = Sample();
    std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
        return CompareAnsiText(a, b, false) < 0;
    });
    std::ostringstream out;
    for (const auto& w : v) out << w << '\n';
    for (const auto& w : Sample()) out << CompareAnsiText(w, "a", true);
    return out.str();
}

// A child started with TILO_COLLATION_DUMP writes its order there and ends before the
// tests run; the test below compares it with its own.
const bool kChildDump = [] {
    if (const char* path = std::getenv("TILO_COLLATION_DUMP")) {
        std::ofstream(path, std::ios::binary) << SortedDump();
        std::_Exit(0);
    }
    return false;
}();

}  // namespace

TEST(Collation, IsATotalOrder) {
    const auto& s = Sample();
    for (bool ic : {false, true}) {
        for (const auto& a : s) {
            EXPECT_EQ(CompareAnsiText(a, a, ic), 0);
            for (const auto& b : s) {
                const int ab = CompareAnsiText(a, b, ic);
                ASSERT_EQ(ab, -CompareAnsiText(b, a, ic)) << a << " / " << b;
                if (ab > 0) continue;
                for (size_t k = 0; k < s.size(); k += 3) {
                    const auto& c = s[k];
                    if (CompareAnsiText(b, c, ic) <= 0) {
                        ASSERT_LE(CompareAnsiText(a, c, ic), 0) << a << " / " << b << " / " << c;
                    }
                }
            }
        }
    }
}

// 8-bit texts answer as their wide forms do straight from the collator, also when their
// answers come from the keys kept for short texts: asked twice over, among far more texts
// than are kept at once (each asking evicts others), and for texts past the kept length.
TEST(Collation, EightBitTextsAnswerAsTheCollatorDoesWhateverIsKept) {
    std::vector<std::string> texts = Sample();
    std::mt19937 rng(11);
    for (int k = 0; k < 1500; ++k) texts.push_back("STATION " + std::to_string(rng() % 3000) + (k % 3 ? "" : "\xE9"));
    for (const std::string& base : {std::string(47, 'x'), std::string(48, 'x'), std::string(49, 'x')})
        for (const char* end : {"a", "B", "\xC4", ""}) texts.push_back(base + end);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t k = 0; k < 40000; ++k) pairs.emplace_back(rng() % texts.size(), rng() % texts.size());
    for (int round = 0; round < 2; ++round)
        for (const auto& [i, j] : pairs)
            for (bool ic : {false, true}) {
                const std::string& a = texts[i];
                const std::string& b = texts[j];
                ASSERT_EQ(CompareAnsiText(a, b, ic), CompareWideText(AnsiToWide(a), AnsiToWide(b), ic))
                    << a << " / " << b << (ic ? " ignoring case" : "");
            }
}

TEST(Collation, RootOrderForCaseAccentsAndPunctuation) {
    struct { const char* a; const char* b; bool ic; int r; } cases[] = {
        {"abc", "ABD", true, -1}, {"abc", "ABC", true, 0}, {"a", "A", false, -1}, {"e", "\xE9", true, -1},
        {"\xE9", "f", false, -1}, {"\xE9", "\xC9", true, 0}, {"ab", "a-b", false, 1}, {"ab", "a-b", true, 1},
        {"a'b", "ab", false, -1}, {"", "a", false, -1}, {"10", "2", false, -1}, {"\x80", "a", false, -1},
        {"z", "\xE4", false, 1}, {"\x8A", "T", false, -1}, {"\x8A", "s", true, 1},
    };
    for (auto& c : cases) EXPECT_EQ(CompareAnsiText(c.a, c.b, c.ic), c.r) << c.a << " / " << c.b;
    EXPECT_EQ(CompareWideText(u"\u00E9t\u00E9", u"ETE", true), 1);
    EXPECT_EQ(CompareWideText(u"e\u0301", u"\u00E9", false), 0);  // canonically equivalent
    EXPECT_EQ(CompareWideText(u"\u20AC", AnsiToWide("\x80"), false), 0);
}

TEST(Collation, SameOrderUnderAnotherLang) {
    const std::string mine = SortedDump();
    char path[] = "/tmp/tilo-collation-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Two children under different LANG values, so that at least one differs from
    // whatever the parent runs under (Turkish tailors i and I, German does not).
    for (const char* lang : {"tr_TR.UTF-8", "de_DE.UTF-8"}) {
        const std::string cmd = std::string("TILO_COLLATION_DUMP=") + path + " LANG=" + lang + " LC_ALL=" + lang +
                                " /proc/" + std::to_string(getpid()) + "/exe";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(path, std::ios::binary);
        std::stringstream theirs;
        theirs << in.rdbuf();
        EXPECT_EQ(theirs.str(), mine) << lang;
    }
    std::remove(path);
    EXPECT_FALSE(kChildDump);
}

TEST(CaseMapping, SimpleMappingKeepsTheLength) {
    struct { std::u16string in, up, low; } cases[] = {
        {u"", u"", u""},
        {u"abc XYZ", u"ABC XYZ", u"abc xyz"},
        {u"\u00E4\u00F6\u00FC\u00DF", u"\u00C4\u00D6\u00DC\u00DF", u"\u00E4\u00F6\u00FC\u00DF"},  // sharp s stays
        {u"\u03B1\u03B2\u0416\u0436", u"\u0391\u0392\u0416\u0416", u"\u03B1\u03B2\u0436\u0436"},
        {u"i\u0131I\u0130", u"III\u0130", u"i\u0131ii"},  // Turkish dotted and dotless i, locale-free
        {u"\U00010428\U00010400", u"\U00010400\U00010400", u"\U00010428\U00010428"},  // surrogate pairs
    };
    for (auto& c : cases) {
        EXPECT_EQ(UnicodeUpperCase(c.in), c.up);
        EXPECT_EQ(UnicodeLowerCase(c.in), c.low);
        EXPECT_EQ(UnicodeUpperCase(c.in).size(), c.in.size());
    }
}

TEST(CodePage, Windows1252BothWays) {
    EXPECT_EQ(AnsiToWide("a\x80\x81\x9F\xFF"), u"a\u20AC\u0081\u0178\u00FF");
    EXPECT_EQ(WideToAnsi(u"a\u20AC\u0178\u00FF\u0416\U00010400"), "a\x80\x9F\xFF??");
}

TEST(CharEquality, ByCollationWithAndWithoutCase) {
    EXPECT_TRUE(SameAnsiChar('a', 'A', true));
    EXPECT_FALSE(SameAnsiChar('a', 'A', false));
    EXPECT_FALSE(SameAnsiChar('a', '\xE4', true));
    EXPECT_TRUE(SameAnsiChar('\xE4', '\xC4', true));
    EXPECT_TRUE(SameWideChar(u'\u0416', u'\u0436', true));
    EXPECT_FALSE(SameWideChar(u'\u0416', u'\u0436', false));
    EXPECT_TRUE(SameWideChar(u'\u20AC', u'\u20AC', false));
}

// Text equality without the collator must answer exactly as the collator does: every pair
// of single bytes, texts with ignorable controls, expansions and case, and random texts
// over every byte.
TEST(TextEquality, AnswersAsTheCollator) {
    auto check = [](const std::string& a, const std::string& b) {
        for (const bool ic : {false, true})
            ASSERT_EQ(SameAnsiText(a, b, ic), CompareAnsiText(a, b, ic) == 0)
                << '"' << a << "\" \"" << b << "\" ignoring case " << ic;
    };
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; ++y) check(std::string(1, static_cast<char>(x)), std::string(1, static_cast<char>(y)));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A\x01", "A"},  {"\x01", ""},       {"A\xAD" "B", "AB"}, {"\xE6", "ae"},   {"\xDF", "ss"},
        {"\x8C", "OE"},  {"\xC4", "A\xA8"},  {"STATION", "station"}, {"STATION 7", "STATION 7 "},
        {"a-b", "ab"},   {"co-op", "coop"},  {"\xE9t\xE9", "ETE"},   {"10", "1"},   {"", ""}};
    for (const auto& [a, b] : cases) {
        check(a, b);
        check(b, a);
    }
    std::mt19937 rng(35);
    for (int k = 0; k < 20000; ++k) {
        std::string a, b;
        const auto len = rng() % 4;
        for (uint32_t j = 0; j < len; ++j) a += static_cast<char>(rng() % 256);
        // A near copy: one byte changed or its case bit flipped, or a control added.
        b = a;
        const auto change = rng() % 3;
        if (!b.empty() && change == 0) b[rng() % b.size()] = static_cast<char>(rng() % 256);
        else if (!b.empty() && change == 1) b[rng() % b.size()] ^= 0x20;
        else b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<char>(rng() % 32));
        check(a, b);
    }
}

// The order of 8-bit texts must be the collator's own, taken here straight from it on the
// widened texts: every pair of single bytes, texts that agree up to a letter, digit,
// control, expansion, case or accent difference or where one ends, behind prefixes of every
// kind, and random near copies over every byte.
TEST(TextOrder, AnswersAsTheCollator) {
    auto check = [](const std::string& a, const std::string& b) {
        for (const bool ic : {false, true})
            ASSERT_EQ(CompareAnsiText(a, b, ic), CompareWideText(AnsiToWide(a), AnsiToWide(b), ic))
                << '"' << a << "\" \"" << b << "\" ignoring case " << ic;
    };
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; ++y) check(std::string(1, static_cast<char>(x)), std::string(1, static_cast<char>(y)));
    const std::vector<std::string> prefixes = {"", "STATION ", "\xE6", "\xDF", "A\x01", "co-", "\xE9", "\x8C", "a\xAD", "L"};
    const std::vector<std::pair<std::string, std::string>> tails = {
        {"37", "74"}, {"a", "B"},  {"a", "A"},      {"e", "\xE9"}, {"", "A"},    {"", "\x01"}, {"", "\xAD"},
        {"s", "\xDF"}, {"ae", "\xE6"}, {"b", "-"},  {"1", "a"},    {"A", "AB"},  {"oe", "\x8C"}, {"\xB7", "l"},
        {"z", "\xFF"}, {"9", "10"}, {"A.", "A "}, {"4", "5"}, {"L\xB7", "L"}, {"\xA0", " "}, {"4", "\xB9"}};
    for (const auto& p : prefixes)
        for (const auto& [x, y] : tails)
            for (const auto& after : {std::string(), std::string("\x01"), std::string("\xA8"), std::string("Z")}) {
                check(p + x + after, p + y + after);
                check(p + y + after, p + x + after);
            }
    std::mt19937 rng(36);
    for (int k = 0; k < 20000; ++k) {
        std::string a;
        // Short texts and texts past a word of eight bytes or two.
        const auto len = k % 2 == 0 ? rng() % 6 : rng() % 24;
        for (uint32_t j = 0; j < len; ++j) a += static_cast<char>(1 + rng() % 255);
        std::string b = a;
        const auto change = rng() % 4;
        if (!b.empty() && change == 0) b[rng() % b.size()] = static_cast<char>(1 + rng() % 255);
        else if (!b.empty() && change == 1) b[rng() % b.size()] ^= 0x20;
        else if (change == 2) b.resize(rng() % (b.size() + 1));
        else b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<char>(1 + rng() % 255));
        check(a, b);
        check(b, a);
    }
}

// A key's text in its fixed bytes orders as the text up to its terminator: the bytes
// after it (left from a longer value) never count, and a text filling every byte ends at
// the zero that follows. Every pair of single bytes at each place of a word, texts
// differing before, at and after a terminator, behind prefixes of every length across the
// words, and random near copies with junk after their ends.
TEST(TextOrder, KeyBytesAnswerAsTheirTexts) {
    static constexpr size_t Size = 21;
    auto check = [](const std::string& a, const std::string& b, const std::string& junkA, const std::string& junkB) {
        // Size bytes, then a zero as a key's spare bytes give.
        auto bytes = [](const std::string& t, const std::string& junk) {
            std::vector<uint8_t> v(Size + 1, 0);
            std::memcpy(v.data(), t.data(), std::min(t.size(), Size));
            if (t.size() + 1 < Size) std::memcpy(v.data() + t.size() + 1, junk.data(), std::min(junk.size(), Size - t.size() - 1));
            return v;
        };
        const std::vector<uint8_t> x = bytes(a, junkA), y = bytes(b, junkB);
        // The texts up to their terminators (a case flip can make one of a blank).
        const std::string ta = a.substr(0, std::min(a.find('\0'), Size)), tb = b.substr(0, std::min(b.find('\0'), Size));
        for (const bool ic : {false, true})
            ASSERT_EQ(CompareAnsiKeyText(x.data(), y.data(), Size, ic), CompareAnsiText(ta, tb, ic))
                << '"' << a << "\" \"" << b << "\" ignoring case " << ic;
    };
    for (const size_t at : {size_t{0}, size_t{5}, size_t{7}, size_t{8}, size_t{15}, size_t{20}}) {
        const std::string p(at, 'K');
        for (int x = 1; x < 256; ++x)
            for (int y = 1; y < 256; ++y)
                if ((x + y) % 7 == 0 || at == 0) check(p + static_cast<char>(x), p + static_cast<char>(y), "", "");
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"STATION 37", "STATION 38"}, {"STATION 3", "STATION 37"}, {"station", "STATION"}, {"A", "A\x01"},
        {"co-op", "coop"},           {"\xE6", "ae"},              {"", "A"},               {"", ""},
        {"ABCDEFGH", "ABCDEFGHI"},    {"ABCDEFG", "ABCDEFGH"},     {std::string(21, 'Z'), std::string(20, 'Z')}};
    for (const auto& [a, b] : cases)
        for (const std::string& junk : {std::string(), std::string("XYZ"), std::string(12, '\xFF')}) {
            check(a, b, junk, "");
            check(b, a, "", junk);
            check(a, a, junk, "other");
        }
    std::mt19937 rng(37);
    for (int k = 0; k < 20000; ++k) {
        std::string a;
        const auto len = rng() % 22;
        for (uint32_t j = 0; j < len; ++j) a += static_cast<char>(1 + rng() % 255);
        std::string b = a;
        const auto change = rng() % 4;
        if (!b.empty() && change == 0) b[rng() % b.size()] = static_cast<char>(1 + rng() % 255);
        else if (!b.empty() && change == 1) b[rng() % b.size()] ^= 0x20;
        else if (change == 2) b.resize(rng() % (b.size() + 1));
        else b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<char>(1 + rng() % 255));
        std::string junk;
        for (uint32_t j = rng() % 9; j > 0; --j) junk += static_cast<char>(rng() % 256);
        check(a, b, junk, std::string(junk.rbegin(), junk.rend()));
    }
}

// Index keys of names that differ in a letter or digit are ordered without the collator;
// texts that differ only in case or accent still ask it.
TEST(TextOrder, KeysDifferingInALetterOrDigitNeedNoCollator) {
    auto name = [](int I) {
        std::string s = "STATION " + std::to_string(I);
        s.resize(20, '.');
        return s;
    };
    EXPECT_LT(CompareAnsiText("a", "b", false), 0);  // the tables are made
    const int64_t before = CollatorCalls();
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; j += 7) {
            const int expected = i == j ? 0 : (name(i) < name(j) ? -1 : 1);
            ASSERT_EQ(CompareAnsiText(name(i), name(j), false), expected) << i << " " << j;
            ASSERT_EQ(CompareAnsiText(name(i), name(j), true), expected) << i << " " << j;
        }
    EXPECT_EQ(CompareAnsiText("LONDON", "LONDONDERRY", false), -1);
    EXPECT_EQ(CollatorCalls(), before);
    EXPECT_EQ(CompareAnsiText("station", "STATION", true), 0);
    EXPECT_EQ(CompareAnsiText("cote", "c\xF4te", false), -1);
    // A case or accent difference is the collator's to settle (a comparison or the
    // texts' sort keys).
    EXPECT_GT(CollatorCalls(), before);
}
