// CREATE, DROP and ALTER TABLE, CREATE and DROP INDEX. Constraints the engine cannot enforce
// (DEFAULT, CHECK, REFERENCES, UNIQUE columns, ...) are refused rather than skipped, so that no
// table is made without a rule its author asked for.
#include "base/AnsiText.h"
#include "sql/KTblExcept.h"
#include "sql/KTblSQLCommand.h"

namespace kelo {

namespace {

// BLOBCOMPRESSIONLEVEL names in the order of their values 1-4.
constexpr const char* kCompressionLevels[] = {"NONE", "FASTEST", "DEFAULT", "MAX"};

constexpr TTokenTypes kTableNameTypes = TokenTypes({tktString, tktBracketedString, tktReservedWord});

// Only these three types take a length: ParseColumn requires "(n)" after them and stores n in
// Length, and ElementsSQL writes that length back after the type name.
bool IsSizedType(TFieldType type) { return type == ftString || type == ftWideString || type == ftBytes; }

// Peek returns null past the end of the input, so a null token simply fails the test.
bool IsWord(const TToken* t, TReservedWord word) {
    return t != nullptr && t->TokenType == tktReservedWord && t->ReservedWord == word;
}

// Column constraints that this engine has no means to enforce.
bool IsUnsupportedConstraint(const TToken& t) {
    // Only reserved words can be refused here. A quoted or bracketed token spelling the same word
    // is never treated as a constraint.
    if (t.TokenType != tktReservedWord) return false;
    switch (t.ReservedWord) {
        case rwDEFAULT:
        case rwCHECK:
        case rwREFERENCES:
        case rwUNIQUE:
        case rwCONSTRAINT:
        case rwFOREIGN:
        case rwCOLLATE:
        case rwIDENTITY: return true;
        default: return false;
    }
}

}  // namespace

// ---- Table definitions ----

void TKeloDDLTableManipulation::ParseTableName(std::int32_t blank_native, std::int32_t name_native, bool defines) {
    // The caller has already matched TABLE, so it is skipped without a check; blank_native is
    // raised when nothing follows it.
    Advance();  // TABLE
    if (AtEnd()) throw KTblException(blank_native);
    // After MEMORY, a bad name reports 2152 instead of the caller's code, so every statement gives
    // the same error for a bad memory table name.
    if (At(rwMEMORY)) {
        IntoMemory = true;
        Advance();
        name_native = 2152;
    }
    // The defined-name check runs only when the statement defines the table: CREATE TABLE passes
    // true, while DROP and ALTER pass false.
    if (defines) CheckDefinedName();
    TableName = TakeTableName(name_native, kTableNameTypes);
}

void TKeloDDLTableManipulation::ExpectElementEnd(std::int32_t native) const {
    // Every element must stop at a comma or at the closing parenthesis. Anything left over, such
    // as a second type word, raises the caller's code.
    if (!AtType(tktComma) && !AtType(tktRightParenthesis)) Fail(native);
}

void TKeloDDLTableManipulation::ParseElements(ColumnMode mode) {
    if (!AtType(tktLeftParenthesis)) Fail(2004);
    do {
        Advance();  // ( or ,
        if (!ParseOption(mode)) ParseColumn(mode);
    } while (AtType(tktComma));
    Advance();  // )
}

bool TKeloDDLTableManipulation::ParseOption(ColumnMode mode) {
    // This check comes before the option switch, so a table-level UNIQUE, CHECK or CONSTRAINT
    // element is refused as unsupported (3014) instead of being handed to ParseColumn as a column
    // name.
    if (IsUnsupportedConstraint(Token)) Fail(3014);
    if (!AtType(tktReservedWord)) return false;
    switch (Token.ReservedWord) {
        case rwPASSWORD:
            Advance();
            Password = TakePassword(2016);
            ExpectElementEnd(2017);
            return true;
        case rwNEW:
            // NEW PASSWORD belongs to ALTER TABLE only. In CREATE TABLE, returning false makes NEW
            // a column name.
            if (mode == ColumnMode::Create) return false;
            Advance();
            if (!At(rwPASSWORD)) Fail(2046);
            Advance();
            NewPassword = TakePassword(2016);
            NewPasswordGiven = true;
            // NEW PASSWORD '' sets NewPasswordGiven but leaves NewEncrypted false; ElementsSQL
            // then writes the empty password as '' rather than masking it.
            NewEncrypted = !NewPassword.empty();
            ExpectElementEnd(2017);
            return true;
        case rwBLOB_COMPRESSION_LEVEL:
            Advance();
            if (!AtName(TokenTypes({tktString, tktReservedWord}))) Fail(2019);
            BlobCompressionLevel = 0;
            // The level is the 1-based position of the SameText match in kCompressionLevels, so
            // FASTEST gives 2. A word matching no entry leaves 0, which raises 2020.
            for (int level = 1; level <= 4; ++level)
                if (SameText(Token.Text, kCompressionLevels[level - 1])) BlobCompressionLevel = level;
            if (BlobCompressionLevel == 0) Fail(2020);
            Advance();
            ExpectElementEnd(2021);
            return true;
        case rwBLOB_BLOCK_SIZE:
            Advance();
            BlobBlockSize = TakeInteger(2023);
            ExpectElementEnd(2024);
            return true;
        case rwLAST_AUTOINC:
            Advance();
            LastAutoIncValue = TakeInteger(2026);
            ExpectElementEnd(2027);
            return true;
        case rwAUTOINDEXES:
        case rwNOAUTOINDEXES:
            // The two words share one branch and differ only in the flag. ElementsSQL writes only
            // the false case, as NOAUTOINDEXES.
            UseAutoIndexes = At(rwAUTOINDEXES);
            Advance();
            ExpectElementEnd(2044);
            return true;
        case rwPRIMARY:
            // PRIMARY without a following KEY falls through to ParseColumn, so a column may be
            // named PRIMARY.
            if (!IsWord(Peek(1), rwKEY)) return false;  // a column named PRIMARY
            ParsePrimaryKey(nullptr);
            ExpectElementEnd(2120);
            return true;
        default: return false;
    }
}

void TKeloDDLTableManipulation::ParsePrimaryKey(const std::string* column) {
    // A statement takes one primary key in total. A second one, whether written inline on a column
    // or as a table-level list, raises 3015. Callers have already seen PRIMARY KEY through Peek,
    // so the two unchecked skips below are sound.
    if (!PrimaryKey.empty()) Fail(3015);
    Advance();  // PRIMARY
    Advance();  // KEY
    // An inline "col PRIMARY KEY" passes its own column name and takes no list.
    if (column != nullptr) {
        PrimaryKey.push_back(*column);
        return;
    }
    if (!AtType(tktLeftParenthesis)) Fail(2118);
    do {
        Advance();  // ( or ,
        // Each name is checked against those collected so far before it is added.
        CheckNewName(PrimaryKey);
        PrimaryKey.push_back(TakeName(2119));
    } while (AtType(tktComma));
    // The names in this list have no ExpectElementEnd of their own, so the closing parenthesis is
    // tested here.
    if (!AtType(tktRightParenthesis)) Fail(2120);
    Advance();
}

void TKeloDDLTableManipulation::ParseColumn(ColumnMode mode) {
    if (!AtName()) Fail(2005);
    // A column named twice in one statement raises 3015, the same code as a second primary key.
    // The comparison uses SameText.
    for (const TKeloFieldDef& def : TKTFieldDefs)
        if (SameText(def.FieldName, Token.Text)) Fail(3015);
    // DROP names columns that already exist, so it skips the defined-name check.
    if (mode != ColumnMode::Drop) CheckDefinedName();
    TKeloFieldDef def;
    // In CREATE TABLE a column is nullable unless NOT NULL is given. In ALTER TABLE the state
    // stays undefined until NULL or NOT NULL appears, so ElementsSQL writes an explicit NULL only
    // when one was actually given there.
    def.Required = mode == ColumnMode::Create ? rtNotRequared : rtUndefined;
    def.FieldName = TakeName(2005);
    // A dropped column is its name alone, with no type or constraints.
    if (mode == ColumnMode::Drop) {
        ExpectElementEnd(2044);
        TKTFieldDefs.push_back(std::move(def));
        return;
    }
    // Only MODIFY may leave out the type, and only when the name is followed directly by the end
    // of the element, NULL, NOT NULL, PRIMARY KEY or a refused constraint. For example, "MODIFY (c
    // NOT NULL)" changes only the nullability of c. CREATE and ADD always need a type.
    const bool untyped = AtType(tktComma) || AtType(tktRightParenthesis) || At(rwNOT) || At(rwNULL) ||
                         (At(rwPRIMARY) && IsWord(Peek(1), rwKEY)) || IsUnsupportedConstraint(Token);
    if (mode != ColumnMode::Modify || !untyped) {
        // The type name accepts the same token types as a table name, reserved words included.
        if (!AtName(kTableNameTypes)) Fail(2006);
        def.FieldType = FieldTypeOfSQLName(Token.Text);
        if (def.FieldType == ftUnknown) Fail(2007);
        Advance();
        // For a sized type with "(20)", Length becomes 20. A missing "(" raises 2008 and a missing
        // ")" raises 2010.
        if (IsSizedType(def.FieldType)) {
            if (!AtType(tktLeftParenthesis)) Fail(2008);
            Advance();
            def.Length = TakeInteger(2009);
            if (!AtType(tktRightParenthesis)) Fail(2010);
            Advance();
        }
    }
    // NULL, NOT NULL and PRIMARY KEY may repeat in any order. The last NULL or NOT NULL wins, and
    // a second PRIMARY KEY fails inside ParsePrimaryKey.
    for (;;) {
        if (At(rwNOT)) {
            Advance();
            if (!At(rwNULL)) Fail(2011);
            Advance();
            def.Required = rtRequared;
        } else if (At(rwNULL)) {
            Advance();
            def.Required = rtNotRequared;
        } else if (At(rwPRIMARY) && IsWord(Peek(1), rwKEY)) {
            ParsePrimaryKey(&def.FieldName);
        } else if (IsUnsupportedConstraint(Token)) {
            Fail(3014);
        } else {
            break;
        }
    }
    ExpectElementEnd(2044);
    TKTFieldDefs.push_back(std::move(def));
}

std::string TKeloDDLTableManipulation::ElementsSQL(ColumnMode mode) const {
    std::vector<std::string> parts;
    for (const TKeloFieldDef& def : TKTFieldDefs) {
        std::string column = SQLName(def.FieldName);
        // A column whose FieldType FindSupportedFieldType does not find, such as a MODIFY column
        // given without a type, is written by name only.
        if (const TSupportedFieldType* type = FindSupportedFieldType(def.FieldType)) {
            column += std::string(" ") + type->SqlName;
            if (IsSizedType(def.FieldType)) column += Parenthesised("", std::to_string(def.Length));
        }
        if (def.Required == rtRequared) column += " NOT NULL";
        else if (def.Required == rtNotRequared && mode != ColumnMode::Create) column += " NULL";
        parts.push_back(std::move(column));
    }
    // Options are written only when they differ from their unset value: a compression level above
    // 0, a block size above 0, any last auto-increment value of 0 or more, and auto indexes turned
    // off. Passwords are always masked as '***', so this text never carries the password itself.
    if (!PrimaryKey.empty()) parts.push_back(Parenthesised("PRIMARY KEY ", NamesSQL(PrimaryKey)));
    if (!Password.empty()) parts.emplace_back("PASSWORD '***'");
    if (NewPasswordGiven) parts.push_back(std::string("NEW PASSWORD ") + (NewPassword.empty() ? "''" : "'***'"));
    if (BlobCompressionLevel > 0)
        parts.push_back(std::string("BLOBCOMPRESSIONLEVEL ") + kCompressionLevels[BlobCompressionLevel - 1]);
    if (BlobBlockSize > 0) parts.push_back("BLOBBLOCKSIZE " + std::to_string(BlobBlockSize));
    if (LastAutoIncValue >= 0) parts.push_back("LASTAUTOINC " + std::to_string(LastAutoIncValue));
    if (!UseAutoIndexes) parts.emplace_back("NOAUTOINDEXES");
    return Parenthesised("", Joined(parts));
}

TKeloDDLCreateTable::TKeloDDLCreateTable(TKeloLexer* lex) : TKeloDDLTableManipulation(lex) { Parse(); }

void TKeloDDLCreateTable::Parse() {
    Sync();
    Advance();  // CREATE
    ParseTableName(1004, 2003, true);
    ParseElements(ColumnMode::Create);
    // Every primary key name must be a declared column, compared with SameText; an unknown name
    // raises 2048 with that name. The check runs after all elements are read, so a table-level
    // PRIMARY KEY list may come before its columns.
    for (const std::string& key : PrimaryKey) {
        bool found = false;
        for (const TKeloFieldDef& def : TKTFieldDefs) found = found || SameText(def.FieldName, key);
        if (!found) throw KTblException(2048, {key});
    }
}

std::string TKeloDDLCreateTable::ToSQL() const {
    return "CREATE TABLE " + std::string(IntoMemory ? "MEMORY " : "") + SQLName(TableName) + " " +
           ElementsSQL(ColumnMode::Create);
}

TKeloDDLDropTable::TKeloDDLDropTable(TKeloLexer* lex) : TKeloDDLTableManipulation(lex) { Parse(); }

void TKeloDDLDropTable::Parse() {
    Sync();
    Advance();  // DROP
    ParseTableName(2037, 2003, false);
    // Nothing may follow the table name of DROP TABLE.
    ExpectEnd(2015);
}

std::string TKeloDDLDropTable::ToSQL() const {
    return "DROP TABLE " + std::string(IntoMemory ? "MEMORY " : "") + SQLName(TableName);
}

TKeloDDLAlterTable::TKeloDDLAlterTable(TKeloLexer* lex) : TKeloDDLTableManipulation(lex) { Parse(); }

void TKeloDDLAlterTable::Parse() {
    Sync();
    Advance();  // ALTER
    ParseTableName(2039, 2038, false);
    // The same code 2042 covers a statement that ends before the action and one that ends before
    // the element list.
    if (AtEnd()) FailEnd(2042);
    if (At(rwADD)) AlterType = atAdd;
    else if (At(rwDROP)) AlterType = atDrop;
    else if (At(rwMODIFY)) AlterType = atModify;
    else Fail(AtType(tktReservedWord) ? 2040 : 2041);
    Advance();
    if (AtEnd()) FailEnd(2042);
    ParseElements(AlterType == atAdd ? ColumnMode::Add : AlterType == atDrop ? ColumnMode::Drop : ColumnMode::Modify);
}

std::string TKeloDDLAlterTable::ToSQL() const {
    // kTypes is indexed by AlterType, so it assumes atAdd, atDrop and atModify are 0, 1 and 2 in
    // that order.
    static constexpr const char* kTypes[] = {"ADD", "DROP", "MODIFY"};
    const ColumnMode mode = AlterType == atAdd ? ColumnMode::Add : AlterType == atDrop ? ColumnMode::Drop : ColumnMode::Modify;
    return "ALTER TABLE " + std::string(IntoMemory ? "MEMORY " : "") + SQLName(TableName) + " " + kTypes[AlterType] +
           " " + ElementsSQL(mode);
}

// ---- Indexes ----

TKeloDDLCreateIndex::TKeloDDLCreateIndex(TKeloLexer* lex) : TKeloSQLCommand(lex) { Parse(); }

void TKeloDDLCreateIndex::Parse() {
    Sync();
    Advance();  // CREATE
    if (At(rwUNIQUE)) {
        Unique = true;
        Advance();
    }
    if (!At(rwINDEX)) Fail(2052);
    Advance();
    if (AtEnd()) throw KTblException(2051);
    CheckDefinedName();
    // The index name is read through TakeTableName, so it takes that function's default token
    // types.
    IndexName = TakeTableName(2053);
    if (AtEnd()) FailEnd(2058);
    if (!At(rwON)) Fail(2054);
    Advance();
    // As with tables, MEMORY changes the error for a bad table name, here to 2160.
    if (At(rwMEMORY)) {
        IntoMemory = true;
        Advance();
        TableName = TakeTableName(2160);
    } else {
        TableName = TakeTableName(2055);
    }
    if (AtEnd()) FailEnd(2058);
    if (!AtType(tktLeftParenthesis)) Fail(2056);
    NameList fields;
    do {
        Advance();  // ( or ,
        // PASSWORD may appear at any position in the field list and is not a field. In a do-while,
        // continue jumps to the comma test, so the list goes on after it.
        if (At(rwPASSWORD)) {
            Advance();
            Password = TakePassword(2059);
            continue;
        }
        CheckNewName(fields);
        TKeloIndexField field;
        field.FieldName = TakeName(2057);
        fields.push_back(field.FieldName);
        // ASC or DESC and CASE or NOCASE may follow a field in any order, and the last of each
        // pair wins.
        for (;; Advance()) {
            if (At(rwASC)) field.desc = false;
            else if (At(rwDESC)) field.desc = true;
            else if (At(rwNOCASE)) field.nocase = true;
            else if (At(rwCASE)) field.nocase = false;
            else break;
        }
        TKTIndexFields.push_back(std::move(field));
    } while (AtType(tktComma));
    if (!AtType(tktRightParenthesis)) Fail(3018);
    // A list holding only PASSWORD has no fields and raises 2057.
    if (TKTIndexFields.empty()) Fail(2057);
    Advance();
    ExpectEnd(2050);
}

std::string TKeloDDLCreateIndex::ToSQL() const {
    std::vector<std::string> parts;
    for (const TKeloIndexField& field : TKTIndexFields)
        parts.push_back(SQLName(field.FieldName) + (field.desc ? " DESC" : "") + (field.nocase ? " NOCASE" : ""));
    if (!Password.empty()) parts.emplace_back("PASSWORD '***'");
    return std::string("CREATE ") + (Unique ? "UNIQUE " : "") + "INDEX " + SQLName(IndexName) + " ON " +
           (IntoMemory ? "MEMORY " : "") + SQLName(TableName) + Parenthesised(" ", Joined(parts));
}

TKeloDDLDropIndex::TKeloDDLDropIndex(TKeloLexer* lex) : TKeloSQLCommand(lex) { Parse(); }

void TKeloDDLDropIndex::Parse() {
    Sync();
    Advance();  // DROP
    Advance();  // INDEX
    if (AtEnd()) FailEnd(2060);
    if (At(rwMEMORY)) {
        IntoMemory = true;
        Advance();
        if (AtEnd()) FailEnd(2161);
    }
    TableName = TakeTableName(2031);
    // The index is named as table.index. A missing dot raises 2064, expecting ".".
    if (!AtType(tktDot)) FailExpected(2064, ".");
    Advance();
    if (AtEnd()) FailEnd(2065);
    IndexName = TakeName(2053);
    // The optional PASSWORD comes after the index name, and nothing may follow it.
    if (At(rwPASSWORD)) {
        Advance();
        if (AtEnd()) FailEnd(2063);
        Password = TakePassword(2066);
    }
    ExpectEnd(2061);
}

std::string TKeloDDLDropIndex::ToSQL() const {
    return "DROP INDEX " + std::string(IntoMemory ? "MEMORY " : "") + SQLName(TableName) + "." + SQLName(IndexName) +
           (Password.empty() ? "" : " PASSWORD '***'");
}

}  // namespace kelo
