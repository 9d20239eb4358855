/*
 * Turns an SQL text into per-command token lists in one pass, raising lexical errors as it goes,
 * then serves those tokens to the parsers. TScanner walks the text character by character and
 * keeps one open token. That token's text is either sliced from the source or built up by Quoted,
 * and Finish classifies it as a float, parameter or reserved word before appending it to the last
 * command. Parameter tokens copy their bound value when lexed; RebindParameters later checks every
 * token against a new list through ShapeOf and only then assigns new values to tokens and bound
 * constants. The navigation methods act on the command chosen by NextCommand, reading and moving
 * its CurrentToken.
 */
#include "engine/sql/ORQLexer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "classlib/NumConv.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/sql/ORQExprNodes.h"

namespace orq {

// Indexed by TTokenKind code, so the order must follow the enum's values 0 to 11.
const std::string_view TokenKindNames[TokenKindCount] = {
    "tktNone", "tktString",    "tktQuotedString", "tktBracketedString", "tktInt",   "tktFloat",
    "tktReservedWord", "tktParameter", "tktLeftParenthesis", "tktRightParenthesis", "tktComma", "tktDot"};

TORQSQLParam* TORQSQLParams::AddParam() {
    FItems.push_back(std::make_unique<TORQSQLParam>());
    return FItems.back().get();
}

// Lengths are compared first, then each character, exact before folding through AnsiUpperChar; the
// first match in list order wins, so a later item with a duplicate name is never returned.
TORQSQLParam* TORQSQLParams::FindParam(std::string_view Name) const {
    for (const auto& p : FItems) {
        const std::string& n = p->Name;
        if (n.size() != Name.size()) continue;
        size_t k = 0;
        while (k < n.size() && (n[k] == Name[k] || AnsiUpperChar(n[k]) == AnsiUpperChar(Name[k]))) ++k;
        if (k == n.size()) return p.get();
    }
    return nullptr;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters that end an open token and start one of their own.
bool IsBreak(char c) {
    // '-', '+' and '.' are absent here because whether they end a token depends on its kind, which
    // Run decides.
    switch (c) {
        case '>': case '<': case '=': case '(': case ')': case ',': case '/': case '*': case '%': case ':': case '?':
        case '|':
            return true;
        default:
            return false;
    }
}

// One pass over the text. An open token (a word, a number, a '.', or ':' / '?' with the
// name that follows) is a contiguous run of the text from FStart; quoted text and the
// one- and two-character operators are read whole when they start.
class TScanner {
public:
    TScanner(std::string_view Text, TORQSQLParams* Params, std::vector<TSQLCommand>& Commands)
        : S(Text), FParams(Params), FCommands(Commands) {}

    void Run() {
        const size_t n = S.size();
        // One command per ';' plus one is an upper bound; semicolons inside quotes or comments
        // only over-reserve.
        FCommands.reserve(static_cast<size_t>(std::count(S.begin(), S.end(), ';')) + 1);
        while (FPos < n) {
            const char c = S[FPos];
            // A blank stands for the character past the end, so look-ahead tests need no bounds
            // check.
            const char peek = FPos + 1 < n ? S[FPos + 1] : ' ';
            // Quoted text is consumed whole by Quoted, so a ';' or comment opener seen here is
            // always outside quotes.
            if (c == ';') {
                EndCommand();
                Step(c);
                continue;
            }
            if (c == '-' && peek == '-') {
                Finish();
                LineComment();
                continue;
            }
            if (c == '/' && peek == '*') {
                Finish();
                BlockComment();
                continue;
            }
            const bool white = IsWhite(c);
            if (!FOpen) {
                if (white)
                    Step(c);
                else
                    Start(c, peek);
                continue;
            }
            const TTokenKind kind = FTok.Kind;
            // Worked cases: in "1.5" the '.' stays in the number; "a.b" gives a, '.', b; ".x"
            // breaks because x is no digit; in "1e-5" the '-' follows 'e' and stays, while "1-5"
            // splits into 1, '-', 5; "a-b" splits at '-'.
            const bool sep = IsBreak(c) || (c == '.' && kind != tktInt) ||
                             (kind == tktDot && !IsDigit(c) && !white) ||
                             (kind == tktInt && (c == '+' || c == '-') && FPrev != 'E' && FPrev != 'e') ||
                             (kind == tktString && (c == '+' || c == '-'));
            if (white || sep) {
                Finish();
                if (sep)
                    Start(c, peek);
                else
                    Step(c);
                continue;
            }
            // Inside a number only digits, '.', exponent letters and signs may follow; "12abc" is
            // refused with its position rather than split.
            if (kind == tktInt && !IsDigit(c) && c != '.' && c != 'E' && c != 'e' && c != '+' && c != '-')
                RaiseNativeFmt(30062, "Invalid numeric symbol '%s' at line %d, column %d",
                               {std::string_view(&S[FPos], 1), FLine, FColumn});
            // A digit after a lone '.' makes it a number, which Finish then turns into a float.
            if (kind == tktDot) FTok.Kind = tktInt;  // ".5"
            Step(c);
        }
        // The last command needs no trailing ';'.
        EndCommand();
    }

private:
    // Moves past one character, counting lines and columns.
    void Step(char c) {
        // A carriage return counts no column, so CR LF and LF endings give the same columns; FPrev
        // feeds the exponent-sign test in Run.
        if (c == '\n') {
            ++FLine;
            FColumn = 1;
        } else if (c != '\r') {
            ++FColumn;
        }
        FPrev = c;
        ++FPos;
    }

    // Jumps past the line feed without Step, so the line count is raised by hand; with no line
    // feed the comment runs to the end of the text.
    void LineComment() {
        const size_t lf = S.find('\n', FPos);
        FPos = lf == std::string_view::npos ? S.size() : lf + 1;
        ++FLine;
        FColumn = 1;
        FPrev = ' ';
    }

    // An unclosed block comment runs to the end of the text and is no error.
    void BlockComment() {
        Step('/');
        Step('*');
        while (FPos < S.size()) {
            if (S[FPos] == '*' && FPos + 1 < S.size() && S[FPos + 1] == '/') {
                Step('*');
                Step('/');
                break;
            }
            Step(S[FPos]);
        }
        FPrev = ' ';
    }

    // The first token of a command creates it, which is why blanks and comments alone make no
    // command; FDepth counts parentheses per command.
    void Start(char c, char peek) {
        if (!FCommandOpen) {
            FCommands.emplace_back().Tokens.reserve(16);
            FCommandOpen = true;
            FDepth = 0;
        }
        // FTok and the flags are reused for every token, so each one is reset here.
        FTok = TToken{};
        FTok.Line = FLine;
        FTok.Column = FColumn;
        FOpen = true;
        FRun = false;
        FLiteral = false;
        FQuotedParam = false;
        switch (c) {
            // Both quote characters give tktQuotedString; only the closing character differs.
            case '\'': case '"': FTok.Kind = tktQuotedString; Quoted(1, c, false); return;
            case '[': FTok.Kind = tktBracketedString; Quoted(1, ']', false); return;
            case '`':
                FTok.Kind = tktString;
                FLiteral = true;
                Quoted(1, '`', true);
                return;
            case ':':
                // With a quote or bracket after ':', the colon is kept as the text's first
                // character, so Finish sees a parameter even when the quoted name is empty.
                if (peek == '\'' || peek == '"' || peek == '[') {
                    FTok.Kind = tktString;
                    FTok.Text = ":";
                    FQuotedParam = true;
                    Quoted(2, peek == '[' ? ']' : peek, false);
                    return;
                }
                break;
            // The positions are kept for EndCommand's messages; for ')' it is the latest one, and
            // FDepth may go negative.
            case '(':
                ++FDepth;
                FOpenLine = FLine;
                FOpenColumn = FColumn;
                Single(tktLeftParenthesis, c);
                return;
            case ')':
                --FDepth;
                FCloseLine = FLine;
                FCloseColumn = FColumn;
                Single(tktRightParenthesis, c);
                return;
            case ',': Single(tktComma, c); return;
            case '-': case '+': case '*': case '/': case '%': case '=': Single(tktString, c); return;
            case '|': case '<': case '>': {
                // Only "||", "<=", "<>" and ">=" are read as pairs; any other following character
                // starts a token of its own.
                const bool two = (c == '|' && peek == '|') || (c == '<' && (peek == '=' || peek == '>')) ||
                                 (c == '>' && peek == '=');
                FTok.Kind = tktString;
                FTok.Text.assign(S.substr(FPos, two ? 2 : 1));
                Step(c);
                if (two) Step(peek);
                Finish();
                return;
            }
            default: break;
        }
        // Anything else starts a run that Finish slices from FStart.
        FTok.Kind = c == '.' ? tktDot : IsDigit(c) ? tktInt : tktString;
        FRun = true;
        FStart = FPos;
        Step(c);
    }

    void Single(TTokenKind kind, char c) {
        FTok.Kind = kind;
        FTok.Text.assign(1, c);
        Step(c);
        Finish();
    }

    // Quoted text from the current position: skip the Skip opening characters, take
    // characters up to Close (doubled, it stands for one), then finish the token.
    void Quoted(int Skip, char Close, bool Escapes) {
        // For a quoted parameter this steps over the ':', so the recorded quote position is the
        // opening quote's.
        for (int k = 1; k < Skip; ++k) Step(S[FPos]);
        FQuoteOpen = true;  // begins at the opening quote
        FQuoteLine = FLine;
        FQuoteColumn = FColumn;
        Step(S[FPos]);
        const size_t n = S.size();
        while (FPos < n) {
            char ch = S[FPos];
            if (Escapes && ch == '\\') {
                Step(ch);
                if (FPos == n) break;
                ch = S[FPos];
            }
            if (ch == Close) {
                // A doubled close keeps one: 'it''s' gives it's.
                if (FPos + 1 < n && S[FPos + 1] == Close) {
                    FTok.Text += Close;
                    Step(ch);
                    Step(ch);
                    continue;
                }
                Step(ch);
                FQuoteOpen = false;
                break;
            }
            // Line breaks go through Step one at a time so the line count stays exact.
            if (ch == '\n' || ch == '\r') {
                FTok.Text += ch;
                Step(ch);
                continue;
            }
            // Copy the run up to the next character that needs a look.
            size_t e = FPos + 1;
            while (e < n && S[e] != Close && S[e] != '\n' && S[e] != '\r' && !(Escapes && S[e] == '\\')) ++e;
            FTok.Text.append(S.substr(FPos, e - FPos));
            // The run holds no line break, so the column rises by its length without stepping each
            // character.
            FColumn += static_cast<int32_t>(e - FPos);
            FPrev = S[e - 1];
            FPos = e;
        }
        // Reached at the close or at the end of the text; an unclosed quote leaves FQuoteOpen set,
        // which keeps Finish from classifying the text and lets EndCommand report it.
        Finish();
    }

    void Finish() {
        // Does nothing when no token is open, so Run and EndCommand can call it freely before
        // comments and command ends.
        if (!FOpen) return;
        FOpen = false;
        if (FRun) FTok.Text.assign(S.substr(FStart, FPos - FStart));
        if (FTok.Kind == tktInt) {
            // "1.5", "1e5" and ".5" all become tktFloat.
            if (FTok.Text.find_first_of(".eE") != std::string::npos) FTok.Kind = tktFloat;
        } else if (FTok.Kind == tktString && !FLiteral && !FQuoteOpen) {
            const std::string& t = FTok.Text;
            // ':' alone stays a string, '?' alone is a positional parameter, and :"" binds because
            // FQuotedParam is set.
            if ((t[0] == ':' && (t.size() > 1 || FQuotedParam)) || t[0] == '?')
                BindParameter();
            else if (const int32_t code = FindReservedWord(t); code >= 0) {
                FTok.Kind = tktReservedWord;
                FTok.ReservedWordCode = static_cast<int16_t>(code);
            }
        }
        // Always the last command, which Start created before this token began.
        FCommands.back().Tokens.push_back(std::move(FTok));
    }

    void BindParameter() {
        FTok.Kind = tktParameter;
        const TORQSQLParam* p = nullptr;
        // A named parameter drops its ':' and takes the first item by name; the index is then
        // found by pointer identity.
        if (FTok.Text[0] == ':') {
            FTok.Text.erase(0, 1);
            if (FParams) p = FParams->FindParam(FTok.Text);
            if (p)
                for (int32_t i = 0; i < FParams->Count() && FTok.ParamIndex < 0; ++i)
                    if (FParams->Items(i) == p) FTok.ParamIndex = i;
        } else {
            // A '?' with 0-based count n takes item n and is named Param n+1: the third '?' is
            // Param3 with ParamIndex 2.
            const int32_t index = FPositional++;
            FTok.Text = "Param" + classlib::IntToStr(FPositional);
            if (FParams && index < FParams->Count()) {
                p = FParams->Items(index);
                FTok.ParamIndex = index;
            }
        }
        // With a null Params every parameter ends here.
        if (!p) RaiseNativeFmt(30358, "Value for parameter '%s' not found", {FTok.Text});
        // The token gets its own value, shared only by copies of the token, so later changes to
        // the list reach it only through RebindParameters.
        auto value = std::make_shared<TORQVariant>();
        value->Assign(*p, true);
        FTok.ParamValue = std::move(value);
    }

    void EndCommand() {
        Finish();
        if (!FCommandOpen) return;
        FCommandOpen = false;
        // An open '(' is reported ahead of a stray ')' or an open quote; each raise ends the
        // lexing.
        if (FDepth > 0)
            RaiseNativeFmt(30059, "Missing symbol ')' at line %d, column %d", {FOpenLine, FOpenColumn});
        if (FDepth < 0)
            RaiseNativeFmt(30060, "Unexpected symbol ')' found at line %d, column %d", {FCloseLine, FCloseColumn});
        if (FQuoteOpen) RaiseNativeFmt(30061, "Unterminated string at line %d, column %d", {FQuoteLine, FQuoteColumn});
    }

    // A view into the lexer's own FSQL, which outlives the scanner.
    std::string_view S;
    TORQSQLParams* FParams;
    std::vector<TSQLCommand>& FCommands;

    size_t FPos = 0;
    int32_t FLine = 1;
    int32_t FColumn = 1;
    char FPrev = ' ';

    TToken FTok;
    bool FOpen = false;         // a token is open
    bool FRun = false;          // its text is the run S[FStart, FPos)
    size_t FStart = 0;
    bool FLiteral = false;      // backquoted: never a reserved word or a parameter
    bool FQuotedParam = false;  // :"name"

    bool FCommandOpen = false;
    int32_t FDepth = 0;
    int32_t FOpenLine = 0, FOpenColumn = 0, FCloseLine = 0, FCloseColumn = 0;
    bool FQuoteOpen = false;
    int32_t FQuoteLine = 0, FQuoteColumn = 0;
    // Counts '?' over the whole text, not per command.
    int32_t FPositional = 0;
};

}  // namespace

TORQLexer::TORQLexer(std::string_view SQL, TORQSQLParams* Params) : FSQL(SQL), FParams(Params) { Lex(); }

void TORQLexer::Lex() { TScanner(FSQL, FParams, FCommands).Run(); }

int32_t TORQLexer::ParameterTokenCount() const {
    int32_t n = 0;
    for (const TSQLCommand& c : FCommands)
        for (const TToken& t : c.Tokens)
            if (t.Kind == tktParameter) ++n;
    return n;
}

namespace {

// What of a parameter's value the parse decides by: its type, Null, and a text's last
// character where '%' (a prefix search) or '*' (a partial comparison) changes the node.
struct TParseShape {
    uint8_t Type = 0;
    bool Null = false;
    char16_t Last = 0;
    bool operator==(const TParseShape&) const = default;
};

TParseShape ShapeOf(const TORQVariant& V) {
    TParseShape s{V.DataType(), V.IsNull(), 0};
    if (s.Null) return s;
    // Every execution asks this of every parameter: the text's last character is read
    // where the value holds it, as the text getters would find it, without a copy.
    if (V.IsWideString()) {
        const auto* p = static_cast<const uint8_t*>(V.Data());
        size_t n = 0;
        while (n < static_cast<size_t>(V.DataSize()) / 2 && (p[2 * n] != 0 || p[2 * n + 1] != 0)) ++n;
        char16_t last = 0;
        // memcpy reads the unit without assuming char16_t alignment of the buffer.
        if (n > 0) std::memcpy(&last, p + 2 * (n - 1), sizeof last);
        if (last == u'%' || last == u'*') s.Last = last;
    } else if (V.DataType() == bdtVarChar) {
        const auto* p = static_cast<const char*>(V.Data());
        // strnlen bounds the search by DataSize, so a buffer without a terminator still ends.
        const size_t n = ::strnlen(p, static_cast<size_t>(V.DataSize()));
        if (n > 0 && (p[n - 1] == '%' || p[n - 1] == '*')) s.Last = static_cast<char16_t>(p[n - 1]);
    } else if (V.IsString()) {
        // Other string types go through a copy from GetAsString.
        const std::string t = V.GetAsString();
        if (!t.empty() && (t.back() == '%' || t.back() == '*')) s.Last = static_cast<char16_t>(t.back());
    }
    return s;
}

// Whether Text is "Param" and the 1-based Index, the name a positional parameter gets.
bool IsPositionalName(const std::string& Text, int32_t Index) {
    // Index is 0-based and the name 1-based: Index 2 matches exactly "Param3", not "Param03" or
    // "param3"; widening to int64_t keeps Index + 1 from overflowing.
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, int64_t{Index} + 1);
    const auto n = static_cast<size_t>(end - digits);
    return error == std::errc() && Text.size() == 5 + n && Text.compare(0, 5, "Param") == 0 &&
           std::memcmp(Text.data() + 5, digits, n) == 0;
}

}  // namespace

bool TORQLexer::RebindParameters(const TORQSQLParams& Params) {
    if (!FParamTokensKnown) {
        FParamTokens.clear();
        for (TSQLCommand& c : FCommands)
            for (TToken& t : c.Tokens)
                if (t.Kind == tktParameter) FParamTokens.push_back({&t, IsPositionalName(t.Text, t.ParamIndex)});
        FParamTokensKnown = true;
    }
    // Every token is checked before any takes its value: a refusal changes nothing.
    for (const TParamToken& pt : FParamTokens) {
        const TToken& t = *pt.Token;
        // A token whose index lies past the new list, as when the list shrank, refuses the rebind.
        if (!t.ParamValue || t.ParamIndex < 0 || t.ParamIndex >= Params.Count()) return false;
        const TORQSQLParam* p = Params.Items(t.ParamIndex);
        // A named token must still find this parameter first by its name.
        if (!pt.Positional && Params.FindParam(t.Text) != p) return false;
        // For example "abc%" to "xyz%" rebinds, while "abc" to "xyz%" or any change to or from
        // Null refuses.
        if (!(ShapeOf(*p) == ShapeOf(*t.ParamValue))) return false;
    }
    // Assigning into the shared value also updates every copy of the token.
    for (const TParamToken& pt : FParamTokens) pt.Token->ParamValue->Assign(*Params.Items(pt.Token->ParamIndex), true);
    // A Null stays the typed Null the parse made of it.
    for (const TORQParamBindings::TBinding& b : FBindings->Items())
        if (!b.Source->IsNull()) b.Node->Value.Assign(*b.Source, true);
    return true;
}

TSQLCommand* TORQLexer::Current() {
    // nullptr before the first NextCommand, while FCurrentCommand is -1, and after the last
    // command.
    return FCurrentCommand >= 0 && FCurrentCommand < CommandCount() ? &FCommands[static_cast<size_t>(FCurrentCommand)]
                                                                    : nullptr;
}

const TSQLCommand* TORQLexer::Current() const { return const_cast<TORQLexer*>(this)->Current(); }

bool TORQLexer::NextCommand() {
    // Stops at CommandCount so that repeated calls past the end don't keep counting.
    if (FCurrentCommand < CommandCount()) ++FCurrentCommand;
    return FCurrentCommand < CommandCount();
}

namespace {

bool CopyToken(const TSQLCommand* cmd, int32_t index, TToken& Token) {
    if (cmd && index >= 0 && index < cmd->TokenCount()) {
        Token = cmd->Tokens[static_cast<size_t>(index)];
        return true;
    }
    // Out of range gives an empty tktNone token, which ErrorPosition maps to the last token's
    // place.
    Token = TToken{};
    return false;
}

}  // namespace

void TORQLexer::EnterNesting(const TToken& At) {
    // Checked before counting, so FNesting never exceeds MaxParseDepth; TORQParseDepth leaves only
    // the levels it actually entered.
    if (FNesting >= MaxParseDepth) {
        int32_t line, column;
        ErrorPosition(At, line, column);
        RaiseNativeFmt(30954, "Statement nested too deeply (more than %d levels) at line %d, column %d",
                       {MaxParseDepth, line, column});
    }
    ++FNesting;
}

bool TORQLexer::GetCurrentToken(TToken& Token) const {
    const TSQLCommand* cmd = Current();
    return CopyToken(cmd, cmd ? cmd->CurrentToken : 0, Token);
}

bool TORQLexer::PeekNextToken(TToken& Token) const {
    const TSQLCommand* cmd = Current();
    return CopyToken(cmd, cmd ? cmd->CurrentToken + 1 : 0, Token);
}

bool TORQLexer::GetNextToken(TToken& Token) {
    const bool found = PeekNextToken(Token);
    // The position advances even when no token was found, so a failed read still moves;
    // SetTokenPosition or SeekToken goes back.
    if (TSQLCommand* cmd = Current()) ++cmd->CurrentToken;
    return found;
}

int32_t TORQLexer::GetTokenPosition() const {
    const TSQLCommand* cmd = Current();
    return cmd ? cmd->CurrentToken : 0;
}

bool TORQLexer::SetTokenPosition(int32_t Position) {
    TSQLCommand* cmd = Current();
    if (!cmd) return false;
    // The position is stored even when out of range; the result only reports whether it names a
    // token.
    cmd->CurrentToken = Position;
    return Position >= 0 && Position < cmd->TokenCount();
}

bool TORQLexer::SeekToken(int32_t Position, TToken& Token) {
    // The result is ignored because GetCurrentToken repeats the same range test.
    SetTokenPosition(Position);
    return GetCurrentToken(Token);
}

void TORQLexer::AddCommand() {
    // The new command may reallocate FCommands, invalidating the pointers in FParamTokens.
    FParamTokensKnown = false;
    FCommands.emplace_back();
    FCurrentCommand = CommandCount() - 1;
}

void TORQLexer::AddToken(const TToken& Token) {
    if (!Current()) AddCommand();
    TSQLCommand* cmd = Current();
    // Pushing a token may reallocate the command's Tokens, so the parameter token pointers must be
    // found again.
    FParamTokensKnown = false;
    cmd->Tokens.push_back(Token);
    cmd->CurrentToken = cmd->TokenCount() - 1;
}

bool TORQLexer::IsReservedWord(const TToken& Token, int32_t Code) {
    return Token.Kind == tktReservedWord && (Code == NoReservedWord || Token.ReservedWordCode == Code);
}

void TORQLexer::ErrorPosition(const TToken& Token, int32_t& Line, int32_t& Column) const {
    Line = Token.Line;
    Column = Token.Column;
    // Only an empty token, whose line is 0, falls back: a read past the end of "SELECT a FROM"
    // reports the place of FROM.
    if (Token.Kind != tktNone) return;
    if (FCurrentCommand < 0 || FCurrentCommand >= CommandCount()) return;
    const TSQLCommand& c = Commands(FCurrentCommand);
    if (c.TokenCount() == 0) return;
    Line = c.Tokens.back().Line;
    Column = c.Tokens.back().Column;
}

}  // namespace orq
