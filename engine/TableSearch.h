// TableSearchTarget: the filter language's SearchTarget over a bare table, its data manager's
// records tested one by one (no index serves). Constants are read with the engine locale; text
// compares through the engine collation. A memo's text is read for LIKE; for a lone record image
// its physical record is found by a scan for the image's identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/Collation.h"
#include "engine/DataManager.h"
#include "engine/SearchParser.h"

namespace kelo {

// The data manager must stay open while the target is used.
class TableSearchTarget : public SearchTarget {
public:
    explicit TableSearchTarget(TKeloDataManager& data_manager);

    std::int32_t GetFieldNo(const std::string& field_name, bool exception_allowed) override;
    // The value buffer is a record slot. Null tests (an empty text with soEQ or soNEQ, soIsNull,
    // soIsNotNull) become soEQ or soNEQ with every null flag set, for fields of any type; the
    // sequence, never null, keeps soIsNull and soIsNotNull. A text that does not read as a value
    // of the field's type raises.
    void PrepareValueBuffer(std::int32_t field_no, TSearchOperator& search_op, const std::string& value,
                            std::vector<std::byte>& value_buffer) override;
    // A null sorts below every value, so less-than conditions are met by nulls; a null never
    // meets like or not like.
    bool IsRecordMatches(const TSearchOperation& search_operation, TFilterOptions filter_options,
                         const std::byte* record_buffer) override;
    void GetMatchedRecords(const TSearchOperation& search_operation, TFilterOptions filter_options,
                           TBitsArray& record_bits) override;
    std::int32_t RecordCount() override;

private:
    // A field's header and the offset of its value in a slot.
    struct Place {
        const FieldHeaderType& field;
        std::int32_t offset;
    };
    Place PlaceOf(std::int32_t field_no) const;
    int CompareField(const TSearchOperation& op, bool case_insensitive, const std::byte* record) const;
    bool LikeField(const TSearchOperation& op, bool case_insensitive, const std::byte* record, std::int32_t rec_pos);
    std::optional<std::string> MemoText(std::int32_t field_no, const std::byte* record, std::int32_t rec_pos);
    // IsRecordMatches of the physical record rec_pos (-1: not known).
    bool Matches(const TSearchOperation& op, TFilterOptions filter_options, const std::byte* record_buffer,
                 std::int32_t rec_pos);

    TKeloDataManager& dm_;
    Collation collation_;
};

}  // namespace kelo
