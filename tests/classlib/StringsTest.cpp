/*
 * Exercises the class library's string list, memory stream and text-cut helper: how text splits
 * into lines and joins back, when change events fire, list edits with index checks, short stream
 * transfers, and cutting text at a byte limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/Classes.h"
#include "classlib/SysUtils.h"

using namespace classlib;

namespace {

// Copies the items in order, so whole lists compare with EXPECT_EQ and print on failure.
std::vector<std::string> Lines(const TStrings& s) {
    std::vector<std::string> v;
    for (int i = 0; i < s.Count(); ++i) v.push_back(s[i]);
    return v;
}

}  // namespace

TEST(StringList, TextReadsLfAndCrLfAndWritesCrLf) {
    // A lone CR, an LF or a CRLF each ends a line, and a trailing break adds no empty line, so
    // "\r\n" gives one empty line.
    struct Case { const char* text; std::vector<std::string> lines; } cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\rb", {"a", "b"}},
        {"", {}},
        {"\r\n", {""}},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetText(c.text);
        EXPECT_EQ(Lines(list), c.lines) << c.text;
    }
    TStringList list;
    list.Add("SELECT *");
    list.Add("FROM T");
    EXPECT_EQ(list.Text(), "SELECT *\r\nFROM T\r\n");
}

TEST(StringList, ABracketedBatchSendsOneChangeAtItsEnd) {
    TStringList list;
    int changes = 0;
    list.OnChange = [&](TPersistent*) { ++changes; };

    list.Add("a");
    list.Add("b");
    EXPECT_EQ(changes, 2);

    changes = 0;
    // Only the outermost EndUpdate may notify, and then only once for every edit made inside.
    list.BeginUpdate();
    list.Add("c");
    list.BeginUpdate();
    list.Delete(0);
    list.Put(0, "B");
    list.EndUpdate();
    EXPECT_EQ(changes, 0);  // the inner end is not the end of the bracket
    list.EndUpdate();
    EXPECT_EQ(changes, 1);
    // Trace: a,b,c after Add; Delete(0) gives b,c; Put(0) gives B,c.
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"B", "c"}));

    changes = 0;
    list.BeginUpdate();
    list.EndUpdate();
    EXPECT_EQ(changes, 0);  // nothing changed inside

    TStringList other;
    other.SetText("x\ny\nz");
    list.Assign(&other);
    EXPECT_EQ(changes, 1);
    list.SetText("p\r\nq");
    EXPECT_EQ(changes, 2);
}

TEST(StringList, ListOperations) {
    TStringList list;
    list.SetText("one\ntwo\nthree");
    // IndexOf ignores case and answers -1 when nothing matches.
    EXPECT_EQ(list.IndexOf("TWO"), 1);
    EXPECT_EQ(list.IndexOf("four"), -1);
    list.Insert(0, "zero");
    list.Move(0, 3);
    list.Exchange(0, 1);
    // Trace: zero,one,two,three; Move(0,3) gives one,two,three,zero; Exchange(0,1) swaps the first
    // two.
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"two", "one", "three", "zero"}));
    EXPECT_THROW(list.Get(4), EStringListError);
    EXPECT_THROW(list.Insert(6, "x"), EStringListError);
    EXPECT_THROW(list.Delete(-1), EStringListError);
}

TEST(MemoryStream, ShortTransfersRaiseInTheCheckedForms) {
    TMemoryStream s;
    s.WriteBuffer("abcdef", 6);
    EXPECT_EQ(s.Size(), 6);
    s.SetPosition(4);
    char buf[4] = {};
    EXPECT_EQ(s.Read(buf, 4), 2);
    s.SetPosition(4);
    EXPECT_THROW(s.ReadBuffer(buf, 4), EReadError);
    // The 6 is where the failed ReadBuffer left the position.
    EXPECT_EQ(s.Seek(-1, soBeginning), 6);  // refused: the position stays
    s.SetSize(2);
    EXPECT_EQ(s.Position(), 2);

    TMemoryStream copy;
    // A count of 0 copies the whole source from its start, even though its position is at its end.
    EXPECT_EQ(copy.CopyFrom(s, 0), 2);
    EXPECT_EQ(std::string(copy.Data().begin(), copy.Data().end()), "ab");
}

TEST(TextCut, WellFormedUtf8IsCutAtACharacterBoundaryAndOtherTextAtItsLimit) {
    struct Case {
        const char* Text;
        std::size_t Max;
        std::size_t Kept;
    } cases[] = {
        {"abc", 5, 3},
        {"abcdef", 3, 3},
        {"\xC3\x89\xC3\x89\xC3\x89", 3, 2},          // ÉÉÉ in UTF-8: one É, never half of the next
        {"ab\xC3\x89", 3, 2},                        // abÉ
        {"ab\xC3\x89", 4, 4},
        {"a\xE2\x82\xAC" "b", 3, 1},                 // a€b: the euro sign's three bytes go together
        {"\xF0\x9F\x93\xBB" "x", 3, 0},              // a four-byte character that does not fit
        {"ab\xC9\xC9", 3, 3},                        // abÉÉ in Windows-1252: each byte a character
        {"\xC3\x89\xC3\x28", 3, 3},                  // broken UTF-8 is 8-bit text
        {"\xE0\x80\xAF" "abc", 2, 2},                // an overlong form is no UTF-8
        {"\xED\xA0\x80" "abc", 2, 2},                // nor is a surrogate
    };
    // For "a€b" with a limit of 3, only 1 byte is kept, because the euro sign's three bytes would
    // end at byte 4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(TextCutLength(c.Text, c.Max), c.Kept);
    }
}
