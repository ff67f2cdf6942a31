// MemoryRows: a row source over rows kept in memory (named, typed fields; one row current), for
// tests, fuzz targets and benchmarks of expressions before any table stands behind them.
#pragma once

#include <string>
#include <vector>

#include "base/AnsiText.h"
#include "sql/KTblExprNode.h"

namespace kelo {

class MemoryRows : public ExprRowSource {
public:
    struct Field {
        std::string name;
        TFieldType type;
        std::int32_t size = 0;
    };
    // Fields answer to their name, qualified by table or not.
    MemoryRows(std::string table, std::vector<Field> fields) : table_(std::move(table)), fields_(std::move(fields)) {}

    std::vector<std::int32_t> FieldExists(std::string_view field_name, std::string_view table_name, bool,
                                          bool) const override {
        std::vector<std::int32_t> found;
        if (!table_name.empty() && !SameText(table_name, table_)) return found;
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (SameText(fields_[i].name, field_name)) found.push_back(static_cast<std::int32_t>(i));
        return found;
    }
    std::string GetFieldName(std::int32_t no) const override { return fields_[no].name; }
    TFieldType GetFieldType(std::int32_t no) const override { return fields_[no].type; }
    std::int32_t GetFieldSize(std::int32_t no) const override { return fields_[no].size; }
    void GetFieldValue(TKTblDataValue& out, std::int32_t no) const override { out = rows[current][no]; }

    std::vector<std::vector<TKTblDataValue>> rows;
    std::size_t current = 0;

private:
    std::string table_;
    std::vector<Field> fields_;
};

}  // namespace kelo
