// INSERT, UPDATE and DELETE. UPDATE and DELETE carry the SELECT block that finds the rows they
// change, built from their own parts: the one target table and the WHERE condition.
#include "sql/KTblExcept.h"
#include "sql/KTblSQLCommand.h"

namespace kelo {

// ---- Shared by INSERT and UPDATE ----

void TKeloSQLAssignment::ParseTarget(std::int32_t name_native, std::int32_t memory_native,
                                     std::int32_t password_native) {
    // The three codes let INSERT and UPDATE each report their own errors. After MEMORY, a bad name
    // raises memory_native instead of name_native.
    if (At(rwMEMORY)) {
        IntoMemory = true;
        Advance();
        TableName = TakeTableName(memory_native);
    } else {
        TableName = TakeTableName(name_native);
    }
    if (At(rwPASSWORD)) {
        Advance();
        Password = TakePassword(password_native);
    }
}

std::string TKeloSQLAssignment::TargetSQL() const {
    // The password is masked, so the text this builds never contains it.
    return (IntoMemory ? "MEMORY " : "") + SQLName(TableName) + (Password.empty() ? "" : " PASSWORD '***'");
}

// ---- INSERT ----

TKeloSQLInsert::TKeloSQLInsert(TKeloLexer* lex) : TKeloSQLAssignment(lex) { Parse(); }

void TKeloSQLInsert::Parse() {
    Sync();
    Advance();  // INSERT
    // A statement ending right after INSERT or right after INTO raises 2073.
    if (AtEnd()) FailEnd(2073);
    if (!At(rwINTO)) Fail(2071);
    Advance();
    if (AtEnd()) FailEnd(2073);
    ParseTarget(2072, 2150, 2080);
    if (AtEnd()) FailEnd(2079);
    if (AtType(tktLeftParenthesis)) {
        do {
            Advance();  // ( or ,
            CheckNewName(FieldNames);
            FieldNames.push_back(TakeName(2156));
        } while (AtType(tktComma));
        if (!AtType(tktRightParenthesis)) Fail(2074);
        Advance();
        if (AtEnd()) FailEnd(2075);
    }
    // The token is copied before VALUES or SELECT, so a count mismatch is reported at the place
    // where the value source begins.
    const TToken start = Token;
    // Zero means the number of values is unknown; it stays zero when the SELECT list holds *
    // anywhere, and zero skips the count check below.
    std::size_t values = 0;
    if (At(rwVALUES)) {
        Advance();
        if (AtEnd()) FailEnd(2076);
        if (!AtType(tktLeftParenthesis)) Fail(2077);
        do {
            Advance();  // ( or ,
            // An empty position, as in "VALUES (1,,2)" or "VALUES ()", gives no expression and
            // raises 3011.
            ExpressionPtr value = AtType(tktRightParenthesis) || AtType(tktComma) ? nullptr : ParseValue();
            if (!value) Fail(3011);
            FieldValues.push_back(std::move(value));
        } while (AtType(tktComma));
        if (!AtType(tktRightParenthesis)) Fail(2074);
        Advance();
        values = FieldValues.size();
    } else if (At(rwSELECT)) {
        // The nested SELECT reads from the shared lexer FLex, and Sync is called after it before
        // this command reads on.
        InternalSelecter = std::make_unique<TKeloSQLSelect>(FLex);
        Sync();
        const TKeloSQLSelect& select = *InternalSelecter;
        // A SELECT with its own INTO cannot feed an INSERT. The error 2068 points at the INTO
        // position that ParseInto recorded.
        if (select.IntoLine != 0) throw KTblException(2068, {"INTO", select.IntoLine, select.IntoColumn});
        bool star = select.AllFields;
        for (const TKTblSelectListItem& item : select.SelectList) star = star || item.AllFields;
        if (!star) values = select.SelectList.size();
    } else {
        Fail(2081);
    }
    // A list of fields takes exactly one value each.
    if (!FieldNames.empty() && values != 0 && values != FieldNames.size())
        throw KTblException(3016, {values, FieldNames.size(), start.LineNum, start.ColumnNum});
}

std::string TKeloSQLInsert::ToSQL() const {
    std::string out = "INSERT INTO " + TargetSQL();
    if (!FieldNames.empty()) out += Parenthesised(" ", NamesSQL(FieldNames));
    // In the SELECT form, the nested SELECT's text follows the optional column list instead of
    // VALUES.
    if (InternalSelecter) return out + " " + InternalSelecter->ToSQL();
    std::vector<std::string> values;
    for (const ExpressionPtr& value : FieldValues) values.push_back(value->ToSQL());
    return out + Parenthesised(" VALUES ", Joined(values));
}

// ---- UPDATE ----

TKeloSQLUpdate::TKeloSQLUpdate(TKeloLexer* lex) : TKeloSQLAssignment(lex) { Parse(); }

void TKeloSQLUpdate::Parse() {
    Sync();
    Advance();  // UPDATE
    ParseTarget(2083, 2151, 2084);
    if (AtEnd()) FailEnd(2087);
    if (!At(rwSET)) Fail(2085);
    do {
        Advance();  // SET or ,
        if (AtEnd()) FailEnd(2087);
        // Each assigned field is checked against the fields assigned before it.
        CheckNewName(FieldNames);
        FieldNames.push_back(TakeName(1011));
        if (AtEnd()) FailEnd(2087);
        if (!AtSymbol("=")) Fail(2086);
        Advance();
        if (AtEnd()) FailEnd(2087);
        ExpressionPtr value = ParseValue();
        if (!value) Fail(3011);
        FieldValues.push_back(std::move(value));
    } while (AtType(tktComma));
    // The rows to change: the assigned fields of the target table, filtered by WHERE.
    auto select = std::make_unique<TKeloSQLSelect>();
    // Each assigned field becomes a plain field item with no table name.
    for (const std::string& name : FieldNames) {
        select->SelectList.emplace_back();
        select->SelectList.back().FieldName = name;
    }
    auto table = std::make_unique<TKTblTableReference>();
    table->TableName = TableName;
    table->InMemory = IntoMemory;
    table->Password = Password;
    select->FromTables.push_back(std::move(table));
    // WHERE is optional. Any other token left after the assignments raises 2088, expecting ",".
    if (At(rwWHERE)) {
        Advance();
        select->SearchCondition = ParseSearch();
    } else if (!AtEnd()) {
        FailExpected(2088, ",");
    }
    InternalSelecter = std::move(select);
}

std::string TKeloSQLUpdate::ToSQL() const {
    std::vector<std::string> assignments;
    // Parse fills FieldNames and FieldValues in pairs, so index i of each belongs to the same
    // assignment.
    for (std::size_t i = 0; i < FieldNames.size(); ++i)
        assignments.push_back(SQLName(FieldNames[i]) + " = " + FieldValues[i]->ToSQL());
    std::string out = "UPDATE " + TargetSQL() + " SET " + Joined(assignments);
    // Parse always sets InternalSelecter, so it is not tested for null here.
    if (InternalSelecter->SearchCondition) out += " WHERE " + InternalSelecter->SearchCondition->ToSQL();
    return out;
}

// ---- DELETE ----

TKeloSQLDelete::TKeloSQLDelete(TKeloLexer* lex) : TKeloSQLCommand(lex) { Parse(); }

void TKeloSQLDelete::Parse() {
    Sync();
    Advance();  // DELETE
    if (!At(rwFROM)) Fail(1014);
    Advance();
    // Rows are deleted from one table: a join or a list would make the target a derived result.
    if (AtType(tktLeftParenthesis)) Fail(3017);
    // ParsePrimaryReference reads one table reference and stops before any comma or join that
    // follows it.
    std::unique_ptr<TKTblTableReference> table = ParsePrimaryReference(1015, 1019);
    if (AtType(tktComma) || AtJoin()) Fail(3017);
    TableName = table->TableName;
    IntoMemory = table->InMemory;
    auto select = std::make_unique<TKeloSQLSelect>();
    // The row-finding SELECT takes every field of the target table.
    select->AllFields = true;
    select->FromTables.push_back(std::move(table));
    if (At(rwWHERE)) {
        Advance();
        select->SearchCondition = ParseSearch();
    }
    // FullDelete is true exactly when no WHERE condition was given.
    FullDelete = !select->SearchCondition;
    InternalSelecter = std::move(select);
}

std::string TKeloSQLDelete::ToSQL() const {
    // The table is written through the stored reference's own ToSQL, not rebuilt from TableName
    // and IntoMemory.
    std::string out = "DELETE FROM " + InternalSelecter->FromTables[0]->ToSQL();
    if (InternalSelecter->SearchCondition) out += " WHERE " + InternalSelecter->SearchCondition->ToSQL();
    return out;
}

}  // namespace kelo
