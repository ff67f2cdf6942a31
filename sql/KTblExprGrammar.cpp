// The expression grammar, by precedence (lowest first):
//   search    = and-term {OR and-term}                     one n-ary OR node
//   and-term  = not-term {(AND | &&) not-term}             one n-ary AND node
//   not-term  = (NOT | !) not-term | NOT EXISTS (SELECT ...) | predicate [IS [NOT] (TRUE|FALSE|UNKNOWN)]
//   predicate = value [comparison value | [NOT] LIKE value | IS [NOT] NULL
//               | [NOT] BETWEEN value AND value | [NOT] IN (list | SELECT ...)]
//   value     = term {(+ | - | ||) term}                   n-ary + and || nodes; a - b is a + (-b)
//   term      = unary {(* | / | % | MOD | & | | | << | SHL | >> | SHR | ^ | XOR) unary}
//   unary     = (- | + | ! | ~) unary | primary
//   primary   = literal | parameter | [table .] field | function | CAST | CASE | COALESCE | NULLIF
//               | (SELECT ...) | ( search )
// Each operand is parsed once and the operator after it picks the predicate, so parsing takes
// time in proportion to the text. A parenthesis holds any expression, so (a + b) > 1 is a
// predicate and (a = 1) a value. Search conditions must be Boolean in form (a predicate, a
// Boolean operator, TRUE or FALSE, a Boolean function). CASE, COALESCE and NULLIF are our
// extensions.
#include <algorithm>
#include <charconv>

#include "base/AnsiText.h"
#include "sql/KTblExcept.h"
#include "sql/KTblExpr.h"

namespace kelo {

// Recursive-descent parser over the lexer that belongs to a TKTblExpression. Each rule reads the
// shared current token e_.Token, moves the cursor with Advance, Restore or the peeks, and returns
// an owned node tree. It returns nullptr when nothing at the cursor starts its construct, so the
// caller can name the error. depth_ is the only parse state it holds besides the cursor.
class ExpressionGrammar {
public:
    // Loads the first token into e_.Token so that Cur() is valid before the first rule runs. The
    // grammar keeps only a reference and does not own the expression.
    explicit ExpressionGrammar(TKTblExpression& e) : e_(e) { e_.GetCurrentToken(); }

    // Only the first operand gets the caller's boolean_form; operands after OR are always parsed
    // as Boolean. A single operand is returned unwrapped. For example, a=1 OR b=2 OR c=3 gives one
    // OR node with three children, while a=1 alone gives the comparison node itself.
    NodePtr Search(bool boolean_form) {
        NodePtr left = AndTerm(boolean_form);
        if (!left) return nullptr;
        if (!IsWord(rwOR)) return left;
        auto node = std::make_unique<TKTblExprNodeBoolean>(doOR);
        node->Children.push_back(std::move(left));
        while (IsWord(rwOR)) {
            Advance();
            NodePtr next = AndTerm(true);
            if (!next) e_.RaiseAtToken(1037, Cur());
            node->Children.push_back(std::move(next));
        }
        return node;
    }

    // Worked trace for a - b + c || d. The '-' starts an ADD group [a, SUB(b)], and '+' appends c
    // to that group. '||' is a different operator, so the whole group becomes the first child of a
    // new CONCAT node: CONCAT[ADD[a, -b, c], d]. Left-to-right order is kept whenever the operator
    // changes.
    NodePtr Value() {
        NodePtr first = Term();
        if (!first) return nullptr;
        // Runs of + and - make one n-ary + node, runs of || one n-ary || node.
        NodePtr group = std::move(first);
        TKTblDataOperator group_op = doUNDEFINED;
        while (IsSymbol("+") || IsSymbol("-") || IsSymbol("||")) {
            const bool concat = IsSymbol("||"), minus = IsSymbol("-");
            const TKTblDataOperator op = concat ? doCONCAT : doADD;
            Advance();
            NodePtr next = Term();
            if (!next) Raise(3011);
            // Negation becomes a one-child SUB node, so a run of + and - stays a single ADD node.
            if (minus) next = std::make_unique<TKTblExprNodeArithmetic>(doSUB, std::move(next));
            // A new node is built only when the operator changes, which wraps everything parsed so
            // far as its first child.
            if (op != group_op) {
                NodePtr node = concat ? NodePtr(std::make_unique<TKTblExprNodeStringFunction>(doCONCAT))
                                      : NodePtr(std::make_unique<TKTblExprNodeArithmetic>(doADD));
                node->Children.push_back(std::move(group));
                group = std::move(node);
                group_op = op;
            }
            group->Children.push_back(std::move(next));
        }
        return group;
    }

private:
    // ---- Tokens ----

    // The current token: every move below goes through the lexer's cursor operations, which
    // copy the token they land on into Token.
    const TToken& Cur() const { return e_.Token; }
    void Advance() { e_.GetNextToken(); }
    bool IsWord(TReservedWord word) {
        const TToken& t = Cur();
        return t.TokenType == tktReservedWord && t.ReservedWord == word;
    }
    bool IsSymbol(std::string_view symbol) {
        const TToken& t = Cur();
        // Symbols arrive as tktString tokens without a value. Requiring !HasValue keeps a token
        // that carries a literal value from being read as an operator.
        return t.TokenType == tktString && !t.HasValue && t.Text == symbol;
    }
    bool IsType(TTokenType type) { return Cur().TokenType == type; }
    // Peeks one token ahead without moving the cursor. It gives false when the lexer has no
    // further token.
    bool NextIsWord(TReservedWord word) {
        TToken next;
        return e_.FLex->LookNextToken(next) && next.TokenType == tktReservedWord && next.ReservedWord == word;
    }
    bool NextIsType(TTokenType type) {
        TToken next;
        return e_.FLex->LookNextToken(next) && next.TokenType == type;
    }
    // Rewinds the lexer to a saved token number and reloads e_.Token. It is the backtracking step
    // used by Predicate, FieldReference and Cast.
    void Restore(std::int32_t token_no) { e_.FLex->SetCurrentTokenNo(token_no, e_.Token); }
    std::int32_t Position() const { return e_.FLex->GetCurrentTokenNo(); }

    // ---- Errors ----

    [[noreturn]] void Raise(std::int32_t native) { e_.RaiseAtToken(native, Cur()); }
    // "Argument expected for function '%s' at line %d, column %d".
    [[noreturn]] void RaiseArgument(std::int32_t native, std::string_view function) {
        const TToken& t = Cur();
        // The function name, then the line and column of the token where the argument was missing,
        // fill the message.
        throw KTblException(native, {function, t.LineNum, t.ColumnNum});
    }
    // "Token '%s' expected, but '%s' found at line %d, column %d".
    [[noreturn]] void RaiseExpected(std::int32_t native, std::string_view expected) {
        const TToken& t = Cur();
        throw KTblException(native, {expected, t.DisplayText(), t.LineNum, t.ColumnNum});
    }
    void ExpectOpen(std::int32_t native) {
        if (!IsType(tktLeftParenthesis)) Raise(native);
        Advance();
    }
    void ExpectClose(std::int32_t native) {
        if (!IsType(tktRightParenthesis)) Raise(native);
        Advance();
    }
    // A function argument is a Value, not a condition, so a comparison inside a call needs its own
    // parentheses. A missing argument is reported with the function's name.
    NodePtr ExpectValue(std::int32_t native, std::string_view function) {
        NodePtr node = Value();
        if (!node) RaiseArgument(native, function);
        return node;
    }
    // Error 3011 is the general "operand missing" error, used after binary and unary operators.
    NodePtr ExpectOperand() {
        NodePtr node = Value();
        if (!node) Raise(3011);
        return node;
    }

    // Counts one level of nesting for as long as it lives.
    class Depth {
    public:
        Depth(ExpressionGrammar& g, int levels = 1) : g_(g), levels_(levels) {
            g_.depth_ += levels;
            if (g_.depth_ > TKTblExpression::kMaxNestingDepth) {
                const TToken& t = g_.Cur();
                throw KTblException(3004, {TKTblExpression::kMaxNestingDepth, t.LineNum, t.ColumnNum});
            }
        }
        // Gives back exactly the levels taken, so depth_ returns to its entry value when a rule
        // returns or unwinds through an exception.
        ~Depth() { g_.depth_ -= levels_; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;

    private:
        ExpressionGrammar& g_;
        int levels_;
    };

    // ---- Search conditions ----

    static bool IsBooleanForm(const TKTblExprNode& node) {
        if (dynamic_cast<const TKTblExprNodeComparison*>(&node) || dynamic_cast<const TKTblExprNodeBoolean*>(&node) ||
            dynamic_cast<const TKTblExprNodeSubQueryIN*>(&node) || dynamic_cast<const TKTblExprNodeSubQueryExists*>(&node))
            return true;
        if (const auto* c = dynamic_cast<const TKTblExprNodeConst*>(&node))
            return c->Data.DataType() == ftBoolean && c->ParamName.empty();
        if (dynamic_cast<const TKTblExprNodeIsNullFunction*>(&node)) return node.Children.size() == 1;
        return false;
    }

    // Same shape as Search one level down. AND and && build one n-ary node, and operands after the
    // first are always parsed as Boolean.
    NodePtr AndTerm(bool boolean_form) {
        NodePtr left = NotTerm(boolean_form);
        if (!left) return nullptr;
        if (!IsWord(rwAND) && !IsSymbol("&&")) return left;
        auto node = std::make_unique<TKTblExprNodeBoolean>(doAND);
        node->Children.push_back(std::move(left));
        while (IsWord(rwAND) || IsSymbol("&&")) {
            Advance();
            NodePtr next = NotTerm(true);
            if (!next) Raise(1038);
            node->Children.push_back(std::move(next));
        }
        return node;
    }

    // Nothing that can start a condition gives nullptr; the caller names the error.
    NodePtr NotTerm(bool boolean_form) {
        // Copied by value because Advance overwrites e_.Token. The copy tells NOT apart from '!'
        // and marks where error 1041 is reported.
        const TToken first = Cur();
        if (IsWord(rwNOT) || IsSymbol("!")) {
            // Each NOT counts a level, so a long NOT NOT ... chain hits the depth limit instead of
            // recursing without bound.
            Depth depth(*this);
            Advance();
            // Only the word NOT fuses with EXISTS into a negated EXISTS node. In ! EXISTS (...),
            // EXISTS is parsed by the recursive call and wrapped in a NOT node.
            if (first.TokenType == tktReservedWord && IsWord(rwEXISTS)) return Exists(true);
            NodePtr operand = NotTerm(boolean_form);
            if (!operand) Raise(1040);
            return std::make_unique<TKTblExprNodeBoolean>(doNOT, std::move(operand));
        }
        if (IsWord(rwEXISTS)) return Exists(false);
        NodePtr node = Predicate();
        if (!node) return nullptr;
        // Predicate has already taken IS [NOT] NULL and rewound at any other IS, so an IS here
        // always starts a truth test.
        if (IsWord(rwIS)) node = TruthTest(std::move(node));
        // The check runs after the truth test. For example, in x + 1 read as a condition, the ADD
        // node fails and 1041 is raised at the token where x + 1 began.
        if (boolean_form && !IsBooleanForm(*node)) e_.RaiseAtToken(1041, first);
        return node;
    }

    // IS [NOT] TRUE | FALSE | UNKNOWN after a predicate.
    NodePtr TruthTest(NodePtr node) {
        // tktNone marks the end of input, reported separately after IS and after IS NOT.
        Advance();  // IS
        if (IsType(tktNone)) Raise(1042);
        bool negated = false;
        if (IsWord(rwNOT)) {
            negated = true;
            Advance();
            if (IsType(tktNone)) Raise(1043);
        }
        const TReservedWord word = Cur().ReservedWord;
        if (word != rwTRUE && word != rwFALSE && word != rwUNKNOWN) RaiseExpected(1044, "TRUE, FALSE or UNKNOWN");
        Advance();
        // UNKNOWN maps to the null tests. Trace for p IS NOT TRUE: word is TRUE and negated is
        // true, so (true != true) is false and the result is NOT(p). p IS FALSE also gives NOT(p).
        if (word == rwUNKNOWN)
            return std::make_unique<TKTblExprNodeBoolean>(negated ? doISNOTNULL : doISNULL, std::move(node));
        if ((word == rwTRUE) != negated) return node;  // IS TRUE, IS NOT FALSE
        return std::make_unique<TKTblExprNodeBoolean>(doNOT, std::move(node));
    }

    // Called with the cursor on EXISTS. The sub-query is kept as rebuilt text, not parsed here,
    // and has no left operand.
    NodePtr Exists(bool negated) {
        Advance();  // EXISTS
        if (!IsType(tktLeftParenthesis) || !NextIsWord(rwSELECT)) Raise(1040);
        auto [text, display] = SubQueryText();
        return std::make_unique<TKTblExprNodeSubQueryExists>(std::move(text), std::move(display), negated, nullptr);
    }

    // The left value is parsed once, and the token after it picks the predicate. This is what
    // keeps parsing linear in the length of the text.
    NodePtr Predicate() {
        NodePtr left = Value();
        if (!left) return nullptr;
        const TToken& t = Cur();
        static constexpr std::pair<std::string_view, TKTblDataOperator> kComparisons[] = {
            {"=", doEQ}, {"==", doEQ}, {"<>", doNE}, {"!=", doNE}, {">", doGT}, {"<", doLT}, {">=", doGE}, {"<=", doLE}};
        if (t.TokenType == tktString && !t.HasValue) {
            for (const auto& [symbol, op] : kComparisons) {
                if (t.Text == symbol) {
                    Advance();
                    // The right side is a Value, not a predicate. In a = b = c the comparison ends
                    // after b, and the second = is left for the caller.
                    return std::make_unique<TKTblExprNodeComparison>(op, std::move(left), ExpectOperand());
                }
            }
        }
        // Saved so that a NOT not followed by LIKE, BETWEEN or IN can be given back. The value is
        // then returned alone, and the caller meets the NOT.
        const std::int32_t before_not = Position();
        const bool negated = IsWord(rwNOT);
        if (negated) Advance();
        if (IsWord(rwLIKE)) {
            Advance();
            return std::make_unique<TKTblExprNodeBoolean>(negated ? doNOTLIKE : doLIKE, std::move(left), ExpectOperand());
        }
        if (IsWord(rwBETWEEN)) {
            Advance();
            NodePtr low = ExpectOperand();
            // The AND is consumed here because the low bound is only a Value, which stops at AND.
            // In a BETWEEN 1 AND 2 AND b = 1, the first AND belongs to BETWEEN and the second
            // joins AndTerm.
            if (!IsWord(rwAND)) RaiseExpected(3006, "AND");
            Advance();
            NodePtr high = ExpectOperand();
            return std::make_unique<TKTblExprNodeBoolean>(negated ? doNOTBETWEEN : doBETWEEN, std::move(left),
                                                          std::move(low), std::move(high));
        }
        if (IsWord(rwIN)) {
            Advance();
            return InList(std::move(left), negated);
        }
        if (negated) {
            Restore(before_not);
            return left;
        }
        // Only IS [NOT] NULL is taken here. For anything else the cursor goes back to IS so that
        // NotTerm can parse a truth test.
        if (IsWord(rwIS)) {
            const std::int32_t at_is = Position();
            Advance();
            const bool is_not = IsWord(rwNOT);
            if (is_not) Advance();
            if (IsWord(rwNULL)) {
                Advance();
                return std::make_unique<TKTblExprNodeBoolean>(is_not ? doISNOTNULL : doISNULL, std::move(left));
            }
            Restore(at_is);  // IS [NOT] TRUE/FALSE/UNKNOWN is the truth test's
        }
        return left;
    }

    // '(' SELECT gives a sub-query IN node that keeps the left operand as a child. Otherwise the
    // node's children are the left operand followed by at least one list item.
    NodePtr InList(NodePtr left, bool negated) {
        if (!IsType(tktLeftParenthesis)) Raise(3009);
        if (NextIsWord(rwSELECT)) {
            auto [text, display] = SubQueryText();
            return std::make_unique<TKTblExprNodeSubQueryIN>(std::move(text), std::move(display), negated, std::move(left));
        }
        Advance();
        auto node = std::make_unique<TKTblExprNodeBoolean>(negated ? doNOTIN : doIN, std::move(left));
        node->Children.push_back(ExpectOperand());
        while (!IsType(tktRightParenthesis)) {
            if (IsType(tktComma)) Advance();
            node->Children.push_back(ExpectOperand());
        }
        // Skips the closing ')'. When input ends inside the list, ExpectOperand raises 3011 first.
        Advance();
        return node;
    }

    // ---- Values ----

    NodePtr Term() {
        // Builds a left-leaning binary tree: a * b / c is DIV(MUL(a, b), c).
        NodePtr left = Unary();
        if (!left) return nullptr;
        int chain = 0;
        for (;;) {
            const TKTblDataOperator op = TermOperator();
            if (op == doUNDEFINED) return left;
            // Only one link guard is alive at a time, and it holds chain levels. While the operand
            // after the second operator of a * b * c is parsed, depth_ is raised by 2, which
            // matches how deep the tree already is.
            Depth link(*this, ++chain);  // every link nests the tree one level deeper
            Advance();
            NodePtr right = Unary();
            if (!right) Raise(3011);
            left = std::make_unique<TKTblExprNodeArithmetic>(op, std::move(left), std::move(right));
        }
    }

    // Returns doUNDEFINED for any token that is not a term operator, which ends the term. MOD here
    // is the infix form; MOD( at the start of a primary is the function in MathFunction. '|' is a
    // single bar; '||' is a separate token handled in Value.
    TKTblDataOperator TermOperator() {
        const TToken& t = Cur();
        if (t.TokenType == tktReservedWord) {
            switch (t.ReservedWord) {
                case rwMOD: return doMOD;
                case rwSHL: return doSHL;
                case rwSHR: return doSHR;
                case rwXOR: return doXOR;
                default: return doUNDEFINED;
            }
        }
        if (t.TokenType != tktString || t.HasValue) return doUNDEFINED;
        static constexpr std::pair<std::string_view, TKTblDataOperator> kOps[] = {
            {"*", doMUL},         {"/", doDIV},        {"%", doMOD}, {"&", doBitwiseAND},
            {"|", doBitwiseOR},   {"<<", doSHL},       {">>", doSHR}, {"^", doXOR}};
        for (const auto& [symbol, op] : kOps)
            if (t.Text == symbol) return op;
        return doUNDEFINED;
    }

    // Unary plus is dropped and its operand returned as is, but it still counts a depth level. --x
    // gives SUB(SUB(x)), and !x gives a Boolean NOT node rather than an arithmetic one.
    NodePtr Unary() {
        if (IsSymbol("+")) {
            Depth depth(*this);
            Advance();
            NodePtr operand = Unary();
            if (!operand) Raise(3011);
            return operand;
        }
        const TKTblDataOperator op = IsSymbol("-") ? doSUB : IsSymbol("!") ? doNOT : IsSymbol("~") ? doBitwiseNOT : doUNDEFINED;
        if (op == doUNDEFINED) return Primary();
        Depth depth(*this);
        Advance();
        NodePtr operand = Unary();
        if (!operand) Raise(3011);
        if (op == doNOT) return std::make_unique<TKTblExprNodeBoolean>(doNOT, std::move(operand));
        return std::make_unique<TKTblExprNodeArithmetic>(op, std::move(operand));
    }

    NodePtr Literal() {
        // Copied before Advance replaces the current token.
        const TToken t = Cur();
        Advance();
        TKTblDataValue v;
        // A token that already carries a value keeps it along with its parameter name. A parameter
        // without a value becomes a null of unknown type tagged with its name.
        if (t.HasValue) return std::make_unique<TKTblExprNodeConst>(t.Value, t.ParamName);
        if (t.TokenType == tktParam) {
            v.SetNull(ftUnknown);
            return std::make_unique<TKTblExprNodeConst>(v, t.ParamName);
        }
        if (t.TokenType == tktInt) {
            std::int64_t n = 0;
            // from_chars must consume the whole text. 3000000000 exceeds INT32_MAX (2147483647)
            // and becomes a LargeInt. Text beyond the int64 range makes from_chars report an
            // error, which raises 44.
            const auto [end, error] = std::from_chars(t.Text.data(), t.Text.data() + t.Text.size(), n);
            if (t.Text.empty()) v.SetNull(ftInteger);
            else if (error != std::errc() || end != t.Text.data() + t.Text.size()) e_.RaiseAtToken(44, t);
            else if (n >= INT32_MIN && n <= INT32_MAX) v.SetInteger(static_cast<std::int32_t>(n));
            else v.SetLargeInt(n);  // literals beyond 32 bits
        } else if (t.TokenType == tktFloat) {
            double x = 0;
            std::from_chars(t.Text.data(), t.Text.data() + t.Text.size(), x);
            v.SetFloat(x);
        } else if (!t.UnicodeText.empty()) {
            v.SetWideString(t.UnicodeText);
        } else {
            v.SetString(t.Text);
        }
        return std::make_unique<TKTblExprNodeConst>(v);
    }

    NodePtr Primary() {
        // The guard covers the whole primary, including any call or parenthesis parsed below it,
        // so every nesting of ( or a function adds a level.
        Depth depth(*this);  // a parenthesis or a function call nests one level
        const TToken& t = Cur();
        switch (t.TokenType) {
            case tktInt:
            case tktFloat:
            case tktQuotedString:
            case tktParam: return Literal();
            case tktLeftParenthesis: return Parenthesis();
            case tktString:
                if (t.HasValue) return Literal();
                return FieldReference();
            case tktBracketedString: return FieldReference();
            case tktReservedWord: return WordPrimary();
            // Anything else cannot start a value. The nullptr lets callers report a missing
            // operand or return "no condition here".
            default: return nullptr;
        }
    }

    // (SELECT ...) is a scalar sub-query kept as text. Any other parenthesis holds a full Search
    // in value form, so it may contain a condition or a plain value.
    NodePtr Parenthesis() {
        if (NextIsWord(rwSELECT)) {
            auto [text, display] = SubQueryText();
            return std::make_unique<TKTblExprNodeSubQuery>(std::move(text), std::move(display), false, nullptr);
        }
        Advance();
        NodePtr inner = Search(false);
        if (!inner) Raise(3011);
        ExpectClose(2111);
        return inner;
    }

    // [qualifier .] name, where the name is not a reserved word and no '(' follows it.
    NodePtr FieldReference() {
        // Saved so the cursor can go back to the name when this is not a field, letting the caller
        // report its own error at the name.
        const std::int32_t start = Position();
        std::string table, field = Cur().Text;
        Advance();
        // t.f gives table t and field f. When the dot is followed by something other than a name,
        // nothing is consumed.
        if (IsType(tktDot)) {
            Advance();
            if (!IsType(tktString) && !IsType(tktBracketedString)) {
                Restore(start);
                return nullptr;
            }
            table = std::move(field);
            field = Cur().Text;
            Advance();
        }
        // A name followed by '(' is a call of a function the grammar does not know. It is rejected
        // here, so Primary returns nullptr.
        if (IsType(tktLeftParenthesis)) {
            Restore(start);
            return nullptr;
        }
        return std::make_unique<TKTblExprNodeField>(std::move(field), std::move(table));
    }

    // t is copied because the helpers called below advance past the word.
    NodePtr WordPrimary() {
        const TToken t = Cur();
        switch (t.ReservedWord) {
            // A bare NULL is an integer-typed null constant.
            case rwNULL: {
                Advance();
                TKTblDataValue v;
                v.SetNull(ftInteger);
                return std::make_unique<TKTblExprNodeConst>(v);
            }
            case rwTRUE:
            case rwFALSE: {
                Advance();
                TKTblDataValue v;
                v.SetBoolean(t.ReservedWord == rwTRUE);
                return std::make_unique<TKTblExprNodeConst>(v);
            }
            case rwCOUNT:
            case rwAVG:
            case rwMAX:
            case rwMIN:
            case rwSUM: return Aggregate(t.ReservedWord);
            case rwABS:
            case rwCEIL:
            case rwCEILING:
            case rwFLOOR:
            case rwMOD:
            case rwPOWER:
            case rwPOW:
            case rwRANDOM:
            case rwRAND:
            case rwROUND:
            case rwSIGN:
            case rwTRUNC:
            case rwTRUNCATE:
            case rwHEX: return MathFunction(t.ReservedWord);
            case rwUPPER: return TextFunction(doUPPER, "UPPER");
            case rwLOWER: return TextFunction(doLOWER, "LOWER");
            case rwTRIM: return TextFunction(doTRIM, "TRIM");
            case rwLTRIM: return TextFunction(doLTRIM, "LTRIM");
            case rwRTRIM: return TextFunction(doRTRIM, "RTRIM");
            case rwSUBSTRING: return Substring();
            case rwPOS:
            case rwPOSITION: return Pos();
            case rwLENGTH: return Length();
            case rwTOSTRING:
            case rwTODATE: return DateFormatFunction(t.ReservedWord == rwTODATE);
            // NOW, SYSDATE and CURRENT_TIMESTAMP all map to doSYSDATE. None of these take
            // parentheses, so NOW() leaves the '(' for the caller.
            case rwSYSDATE:
            case rwNOW:
            case rwCURRENT_TIMESTAMP:
            case rwCURRENT_DATE:
            case rwCURRENT_TIME: {
                Advance();
                const TKTblDataOperator op = t.ReservedWord == rwCURRENT_DATE   ? doCURRENT_DATE
                                             : t.ReservedWord == rwCURRENT_TIME ? doCURRENT_TIME
                                                                                : doSYSDATE;
                return std::make_unique<TKTblExprNodeDateFunction>(op, nullptr, "");
            }
            case rwEXTRACT: return Extract();
            case rwLAST_AUTOINC: return LastAutoInc();
            case rwISNULL: return IsNullFunction();
            case rwCAST: return Cast();
            case rwCASE: return Case();
            case rwCOALESCE:
            case rwNULLIF: return CoalesceOrNullIf(t.ReservedWord == rwNULLIF);
            case rwEXISTS: return Exists(false);
            default:
                // YEAR(x), MONTH(x) and the other date parts share one path. Their operator comes
                // from DatePartOf.
                if (DatePartOf(t.ReservedWord) != doUNDEFINED) return DatePart(DatePartOf(t.ReservedWord));
                // A reserved word may qualify a field name (user.name), never be one.
                if (NextIsType(tktDot)) return FieldReference();
                return nullptr;
        }
    }

    // COUNT(*) becomes a COUNTALL node with no argument. DISTINCT is accepted before or after the
    // '(', so COUNT DISTINCT (x) and COUNT(DISTINCT x) both set distinct.
    NodePtr Aggregate(TReservedWord word) {
        const TKTblDataOperator op = word == rwCOUNT ? doCOUNT
                                     : word == rwAVG ? doAVG
                                     : word == rwMAX ? doMAX
                                     : word == rwMIN ? doMIN
                                                     : doSUM;
        Advance();
        if (op == doCOUNT && IsType(tktLeftParenthesis)) {
            TToken next;
            // Only COUNT peeks here: the current token is '(' and the next must be a bare '*'
            // symbol. The two Advances below skip both.
            if (e_.FLex->LookNextToken(next) && next.TokenType == tktString && next.Text == "*" && !next.HasValue) {
                Advance();
                Advance();
                ExpectClose(2103);
                return std::make_unique<TKTblExprNodeAggregated>(doCOUNTALL);
            }
        }
        bool distinct = IsWord(rwDISTINCT);
        if (distinct) Advance();
        ExpectOpen(2104);
        if (IsWord(rwDISTINCT)) {
            distinct = true;
            Advance();
        }
        NodePtr argument = ExpectValue(2105, DataOperatorName(op));
        ExpectClose(2106);
        return std::make_unique<TKTblExprNodeAggregated>(op, distinct, std::move(argument));
    }

    // The table maps aliases onto one operator, such as CEIL and CEILING to doCEILING, or RAND and
    // RANDOM to doRANDOM. The scan visits every entry, and the words in it are distinct.
    NodePtr MathFunction(TReservedWord word) {
        static constexpr std::pair<TReservedWord, TKTblDataOperator> kOps[] = {
            {rwABS, doABS},       {rwCEIL, doCEILING},  {rwCEILING, doCEILING}, {rwFLOOR, doFLOOR},
            {rwMOD, doMOD},       {rwPOWER, doPOWER},   {rwPOW, doPOWER},       {rwRANDOM, doRANDOM},
            {rwRAND, doRANDOM},   {rwROUND, doROUND},   {rwSIGN, doSIGN},       {rwTRUNC, doTRUNCATE},
            {rwTRUNCATE, doTRUNCATE}, {rwHEX, doHEX}};
        TKTblDataOperator op = doUNDEFINED;
        for (const auto& [w, o] : kOps)
            if (w == word) op = o;
        const std::string_view name = DataOperatorName(op);
        Advance();
        auto node = std::make_unique<TKTblExprNodeArithmetic>(op);
        // RANDOM written without '(' is a call with no children. With a parenthesis it takes one
        // argument like the others.
        if (op == doRANDOM && !IsType(tktLeftParenthesis)) return node;
        ExpectOpen(78);
        node->Children.push_back(ExpectValue(79, name));
        // MOD and POWER need two arguments. ROUND, TRUNCATE and HEX take an optional second, so
        // ROUND(x, 2) has two children. For the rest, a comma is left for ExpectClose, which
        // raises 80.
        const bool two_required = op == doMOD || op == doPOWER;
        const bool two_allowed = two_required || op == doROUND || op == doTRUNCATE || op == doHEX;
        if (two_required && !IsType(tktComma)) RaiseExpected(81, ",");
        if (two_allowed && IsType(tktComma)) {
            Advance();
            node->Children.push_back(ExpectValue(two_required ? 82 : 83, name));
        }
        ExpectClose(80);
        return node;
    }

    // A missing argument raises 2096 with the function name and the token that was found instead.
    NodePtr TextFunction(TKTblDataOperator op, std::string_view name) {
        Advance();
        ExpectOpen(2094);
        NodePtr argument = Value();
        if (!argument) {
            const TToken& t = Cur();
            throw KTblException(2096, {name, t.DisplayText(), t.LineNum, t.ColumnNum});
        }
        ExpectClose(2095);
        return std::make_unique<TKTblExprNodeStringFunction>(op, std::move(argument));
    }

    // Accepts SUBSTRING(s, start[, len]) and SUBSTRING(s FROM start [FOR len]). The comma and the
    // word are interchangeable at each separator, so mixed forms also parse.
    NodePtr Substring() {
        Advance();
        ExpectOpen(2126);
        auto node = std::make_unique<TKTblExprNodeStringFunction>(doSUBSTRING, ExpectValue(2127, "SUBSTRING"));
        if (!IsType(tktComma) && !IsWord(rwFROM)) RaiseExpected(2128, ",' or 'from");
        Advance();
        node->Children.push_back(ExpectValue(2129, "SUBSTRING"));
        if (IsType(tktComma) || IsWord(rwFOR)) {
            Advance();
            node->Children.push_back(ExpectValue(2129, "SUBSTRING"));
        } else if (!IsType(tktRightParenthesis)) {
            RaiseExpected(2130, ")' or ',' or 'FOR");
        }
        ExpectClose(2131);
        return node;
    }

    // POS(sub, text) or POSITION(sub IN text). Because sub is parsed as a Value, the IN is not
    // read as an IN predicate.
    NodePtr Pos() {
        Advance();
        ExpectOpen(2132);
        NodePtr sub = ExpectValue(2134, "POS");
        if (!IsType(tktComma) && !IsWord(rwIN)) RaiseExpected(2135, ",' or 'IN");
        Advance();
        NodePtr text = ExpectValue(2136, "POS");
        ExpectClose(2133);
        return std::make_unique<TKTblExprNodeStringFunction>(doPOS, std::move(sub), std::move(text));
    }

    NodePtr Length() {
        Advance();
        ExpectOpen(2137);
        NodePtr argument = ExpectValue(2138, "LENGTH");
        ExpectClose(2139);
        return std::make_unique<TKTblExprNodeStringFunction>(doLENGTH, std::move(argument));
    }

    // TODATE(value, 'format') and TOSTRING(value (, | FROM) 'format').
    NodePtr DateFormatFunction(bool to_date) {
        // TOSTRING also accepts FROM as the separator; TODATE accepts only a comma.
        Advance();
        ExpectOpen(to_date ? 2142 : 2147);
        NodePtr argument = to_date ? ExpectValue(2141, "ToDate") : ExpectValue(2148, "TOSTRING");
        if (!IsType(tktComma) && (to_date || !IsWord(rwFROM))) RaiseExpected(to_date ? 2143 : 2149, ",");
        Advance();
        // The format must be a plain quoted string. A parameter or other valued token is rejected,
        // since the format is kept as text in the node.
        if (!IsType(tktQuotedString) || Cur().HasValue) Raise(2144);
        const std::string format = Cur().Text;
        Advance();
        ExpectClose(to_date ? 2145 : 2131);
        return std::make_unique<TKTblExprNodeDateFunction>(to_date ? doTODATE : doTOSTRING, std::move(argument), format);
    }

    // Returns doUNDEFINED for a word that is not a date part. WordPrimary relies on this to fall
    // through to other cases, and EXTRACT relies on it to reject bad parts.
    static TKTblDataOperator DatePartOf(TReservedWord word) {
        switch (word) {
            case rwYEAR: return doYEAR;
            case rwQUARTER: return doQUARTER;
            case rwMONTH: return doMONTH;
            case rwDAY: return doDAY;
            case rwWEEKDAY: return doWEEKDAY;
            case rwDAYOFWEEK: return doDAYOFWEEK;
            case rwDAYNAME: return doDAYNAME;
            case rwMONTHNAME: return doMONTHNAME;
            case rwHOUR: return doHOUR;
            case rwMINUTE: return doMINUTE;
            case rwSECOND: return doSECOND;
            case rwMSECOND: return doMSECOND;
            default: return doUNDEFINED;
        }
    }

    // Called with the cursor on the date-part word.
    NodePtr DatePart(TKTblDataOperator op) {
        Advance();
        ExpectOpen(71);
        return DatePartArgument(op);
    }

    // The value of a date part and the closing parenthesis.
    NodePtr DatePartArgument(TKTblDataOperator op) {
        // The error names the date part through its operator name.
        NodePtr argument = ExpectValue(73, DataOperatorName(op));
        ExpectClose(72);
        return std::make_unique<TKTblExprNodeDateFunction>(op, std::move(argument), "");
    }

    // EXTRACT(part FROM x) or EXTRACT(part, x). It builds the same node as the part's own function
    // form, such as YEAR(x).
    NodePtr Extract() {
        Advance();
        ExpectOpen(74);
        const TKTblDataOperator op = IsType(tktReservedWord) ? DatePartOf(Cur().ReservedWord) : doUNDEFINED;
        if (op == doUNDEFINED) RaiseArgument(73, "EXTRACT");
        Advance();
        if (!IsType(tktComma) && !IsWord(rwFROM)) Raise(75);
        Advance();
        return DatePartArgument(op);
    }

    // Accepts (), (table), (MEMORY table) and any of these with PASSWORD pw. A name may be plain,
    // quoted, bracketed or a reserved word. Table and password stay empty when absent.
    NodePtr LastAutoInc() {
        Advance();
        ExpectOpen(2155);
        bool in_memory = false;
        std::string table, password;
        auto is_name = [&] {
            return IsType(tktString) || IsType(tktQuotedString) || IsType(tktBracketedString) || IsType(tktReservedWord);
        };
        // MEMORY directly before ')' is taken as a table named MEMORY, not as the keyword.
        if (IsWord(rwMEMORY) && !NextIsType(tktRightParenthesis)) {
            in_memory = true;
            Advance();
            if (!is_name()) Raise(2152);
        }
        if (!IsType(tktRightParenthesis)) {
            if (!is_name()) Raise(2152);
            table = Cur().Text;
            Advance();
            if (IsWord(rwPASSWORD)) {
                Advance();
                if (!is_name()) Raise(2153);
                password = Cur().Text;
                Advance();
            }
        }
        ExpectClose(2154);
        return std::make_unique<TKTblExprNodeSystem>(table, password, in_memory);
    }

    // ISNULL(x) has one child and counts as a condition in IsBooleanForm. ISNULL(x, y) has two
    // children and serves as a value.
    NodePtr IsNullFunction() {
        Advance();
        ExpectOpen(69);
        auto node = std::make_unique<TKTblExprNodeIsNullFunction>(doISNULLFUNCTION, ExpectValue(66, "ISNULL"));
        if (IsType(tktComma)) {
            Advance();
            node->Children.push_back(ExpectValue(66, "ISNULL"));
        }
        ExpectClose(67);
        return node;
    }

    NodePtr Cast() {
        // If there is no '(' or no AS or comma after the argument, the cursor goes back to CAST
        // and nullptr is returned. The caller then reports the error.
        const std::int32_t start = Position();
        Advance();
        if (!IsType(tktLeftParenthesis)) {
            Restore(start);
            return nullptr;
        }
        Advance();
        NodePtr argument = Value();
        if (!argument || (!IsWord(rwAS) && !IsType(tktComma))) {
            Restore(start);
            return nullptr;
        }
        Advance();
        const TToken name = Cur();
        // A '(' where the type name should be gives ftUnknown, which the target list rejects with
        // 2115.
        const TFieldType type = name.TokenType == tktLeftParenthesis ? ftUnknown : FieldTypeOfSQLName(name.Text);
        static constexpr TFieldType kTargets[] = {ftString,   ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat,
                                                  ftCurrency, ftDate,     ftTime,    ftDateTime, ftWideString, ftLargeint};
        if (std::find(std::begin(kTargets), std::end(kTargets), type) == std::end(kTargets))
            throw KTblException(2115, {DataTypeName(type)});
        Advance();
        std::int32_t size = 0;
        // Only string types take a size. CAST(x AS VARCHAR(20)) gives size 20, and any other type
        // followed by '(' fails at the ExpectClose below. The size stays 0 when none is given.
        if (IsType(tktLeftParenthesis) && (type == ftString || type == ftWideString)) {
            Advance();
            if (!IsType(tktInt) || Cur().HasValue) Raise(2116);
            std::from_chars(Cur().Text.data(), Cur().Text.data() + Cur().Text.size(), size);
            Advance();
            ExpectClose(2116);
        }
        ExpectClose(2116);
        return std::make_unique<TKTblExprNodeCast>(std::move(argument), type, size);
    }

    // Children are laid out flat as [operand], WHEN value or condition, THEN value, ... [, ELSE
    // value], and the two flags say how to read them. CASE x WHEN 1 THEN 'a' ELSE 'b' END gives
    // [x, 1, 'a', 'b'] with both flags true. Without an operand, each WHEN takes a Boolean search
    // condition.
    NodePtr Case() {
        Advance();
        // Any token other than WHEN right after CASE is taken as the start of the operand.
        const bool has_operand = !IsWord(rwWHEN);
        std::vector<NodePtr> children;
        if (has_operand) children.push_back(ExpectValue(3007, "CASE"));
        if (!IsWord(rwWHEN)) RaiseExpected(3006, "WHEN");
        while (IsWord(rwWHEN)) {
            Advance();
            if (has_operand) {
                children.push_back(ExpectValue(3007, "CASE"));
            } else {
                NodePtr condition = Search(true);
                if (!condition) RaiseArgument(3007, "CASE");
                children.push_back(std::move(condition));
            }
            if (!IsWord(rwTHEN)) RaiseExpected(3006, "THEN");
            Advance();
            children.push_back(ExpectValue(3007, "CASE"));
        }
        const bool has_else = IsWord(rwELSE);
        if (has_else) {
            Advance();
            children.push_back(ExpectValue(3007, "CASE"));
        }
        if (!IsWord(rwEND)) RaiseExpected(3006, "END");
        Advance();
        auto node = std::make_unique<TKTblExprNodeCase>(doCASE, has_operand, has_else);
        node->Children = std::move(children);
        return node;
    }

    // Shares the CASE node type, with no operand and no ELSE. At least two arguments are required.
    // COALESCE takes any number of arguments; NULLIF stops after two, so a third comma fails at
    // ExpectClose with 3008.
    NodePtr CoalesceOrNullIf(bool null_if) {
        const std::string_view name = null_if ? "NULLIF" : "COALESCE";
        Advance();
        ExpectOpen(3009);
        auto node = std::make_unique<TKTblExprNodeCase>(null_if ? doNULLIF : doCOALESCE, false, false);
        node->Children.push_back(ExpectValue(3007, name));
        if (!IsType(tktComma)) RaiseExpected(3006, ",");
        while (IsType(tktComma) && (!null_if || node->Children.size() < 2)) {
            Advance();
            node->Children.push_back(ExpectValue(3007, name));
        }
        ExpectClose(3008);
        return node;
    }

    // From '(' SELECT to its ')': the sub-query's text rebuilt from its tokens (names in
    // brackets, strings quoted, parameters as :name), and the same with passwords as ***.
    std::pair<std::string, std::string> SubQueryText() {
        Advance();  // (
        std::string text, display;
        int depth = 1;
        bool glue = true;
        for (;;) {
            const TToken& t = Cur();
            if (t.TokenType == tktNone) Raise(2111);
            if (t.TokenType == tktLeftParenthesis) ++depth;
            if (t.TokenType == tktRightParenthesis && --depth == 0) break;
            std::string piece;
            if (!t.ParamName.empty()) piece = ":" + t.ParamName;
            else if (t.TokenType == tktBracketedString) piece = "[" + t.Text + "]";
            else if (t.TokenType == tktQuotedString) piece = QuoteSQLText(t.Text);
            else piece = t.Text;
            const bool dot = t.TokenType == tktDot;
            const std::string separator = glue || dot ? "" : " ";
            text += separator + piece;
            // Only display masks password tokens; text keeps them so that it can be run.
            display += separator + (t.IsPassword ? "'***'" : piece);
            glue = dot;
            Advance();
        }
        Advance();  // )
        return {text, display};
    }

    // The expression being parsed. Its Token and FLex cursor are the shared state that every rule
    // reads and moves.
    TKTblExpression& e_;
    // The current nesting level, changed only through Depth.
    int depth_ = 0;
};

// The whole text must be a Boolean-form condition. Empty input raises 1039 with the line number,
// and text where no condition starts raises 1040.
void TKTblExpression::ParseSearchExpression() {
    if (!GetCurrentToken()) throw KTblException(1039, {Token.LineNum});
    ExpressionGrammar grammar(*this);
    FRootNode = grammar.Search(true);
    if (!FRootNode) RaiseAtToken(1040, Token);
    // The conjuncts of an AND operand join the top-level AND, for ApplyFilterParts.
    if (FRootNode->Operator == doAND && dynamic_cast<TKTblExprNodeBoolean*>(FRootNode.get()) != nullptr) {
        std::vector<NodePtr> flat;
        for (NodePtr& conjunct : FRootNode->Children) {
            if (conjunct->Operator == doAND && dynamic_cast<TKTblExprNodeBoolean*>(conjunct.get()) != nullptr)
                for (NodePtr& inner : conjunct->Children) flat.push_back(std::move(inner));
            else
                flat.push_back(std::move(conjunct));
        }
        FRootNode->Children = std::move(flat);
    }
}

// Parses only the value grammar. Predicates are not taken here, so parsing stops before =, LIKE or
// IN.
void TKTblExpression::ParseValueExpr() {
    if (!GetCurrentToken()) throw KTblException(1039, {Token.LineNum});
    FRootNode = ExpressionGrammar(*this).Value();
}

}  // namespace kelo
