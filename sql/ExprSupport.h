// Helpers the expression node files share: truth values and copies of child values.
#pragma once

#include "sql/KTblCommon.h"

namespace kelo {

enum class Truth { False, True, Unknown };

// A null value is UNKNOWN; any other is converted to Boolean.
Truth TruthOf(const TKTblDataValue& value);
void SetTruth(TKTblDataValue& out, Truth truth);
// value converted to type (a copy).
TKTblDataValue ConvertedCopy(const TKTblDataValue& value, TFieldType type);
// Stores n as an integer kind; outside the kind's range raises 3002 naming op.
class TKTblExprNode;
// The declared size of a result that joins the children's texts (||, +, MIN, MAX).
std::int32_t JoinedTextSize(TKTblExprNode& node);
void SetIntegerResult(TKTblDataValue& out, TFieldType type, std::int64_t n, std::string_view op);

}  // namespace kelo
