/*
 * Turns export and share failures into error records and their JSON. One table row per code
 * supplies the wire word and a text for each family. Builders map a bare code, an ended wait or a
 * refused id to an ExportError, which carries its own message. A ShareError carries no message, so
 * its text is looked up only when it is encoded.
 */
#include "core/native_export/export_error.hpp"

#include "core/broker_kit/code_table.hpp"
#include "core/native_export/export_ids.hpp"

#include <array>

namespace core::exporting {

namespace {

struct CodeTexts {
    std::string_view word;
    std::string_view exporting;
    std::string_view sharing;
};

// Rows stand in the numeric order of ExportErrorCode: busy is 2, so its row is the third.
constexpr std::array<CodeTexts, 7> code_texts { {
    { "unsupported", "当前设备的受保护文件导出尚未启用", "当前设备的系统分享候选尚未启用" },
    { "invalidRequest", export_invalid_request_message, "本次分享参数无效或会话已失效" },
    { "busy", "导出操作仍在处理中，请稍后核对状态", "原文件或分享操作仍在处理中；没有新增分享" },
    { "expired", "本次导出已过期，请核对文件是否已经导出", "本次分享已过期；不表示外部应用没有收到数据" },
    { "cancelled", "本地导出操作已取消；不撤回可能已导出的文件", "已停止本地分享；不撤回可能已交付的数据" },
    { "invalidResponse", "无法验证系统导出回执，请核对文件", "无法核验系统分享回执；可能已交付的数据不能撤回" },
    { "unavailable", "系统导出服务当前不可用", "系统分享服务当前不可用" },
} };
// Compares only the count (6 + 1 = 7); two swapped rows would still compile, so a new code needs
// its row at the matching position.
static_assert(code_texts.size() == static_cast<std::size_t>(ExportErrorCode::unavailable) + 1,
    "one row per error code");

// A host's own refusal reaches here unchanged; a code outside the table reads as an invalid request.
CodeTexts const& texts_of(ExportErrorCode code)
{
    return broker_kit::row_of(code_texts, code, ExportErrorCode::invalidRequest);
}

} // namespace

std::string_view export_error_code_name(ExportErrorCode code) { return texts_of(code).word; }
std::string_view export_error_message(ExportErrorCode code) { return texts_of(code).exporting; }
std::string_view share_error_message(ExportErrorCode code) { return texts_of(code).sharing; }

ExportError export_error(ExportErrorCode code, bool may_have_exported)
{
    return ExportError { export_error_message(code), code, may_have_exported };
}

ExportError export_error_of(mobile_wait::WaitStatus status)
{
    switch (status) {
    case mobile_wait::WaitStatus::busy:
        return export_error(ExportErrorCode::busy);
    case mobile_wait::WaitStatus::stopped:
        return export_error(ExportErrorCode::cancelled);
    case mobile_wait::WaitStatus::expired:
        return export_error(ExportErrorCode::expired);
    // Both share the closing return, so a wait that is still live also reads as unavailable.
    case mobile_wait::WaitStatus::closed:
    case mobile_wait::WaitStatus::live:
        break;
    }
    return export_error(ExportErrorCode::unavailable);
}

ExportError export_error_of(mobile_wait::IdRefusal const& refusal)
{
    // Keeps the refusal's own text instead of the table's. The number is cast unchecked, so
    // refusals must use this enum's numbering: code 1 becomes invalidRequest.
    return ExportError { refusal.message, static_cast<ExportErrorCode>(refusal.code), false };
}

nlohmann::ordered_json encode_export_error(ExportError const& error)
{
    return { { "code", export_error_code_name(error.code) }, { "message", error.message },
        { "mayHaveExported", error.may_have_exported } };
}

nlohmann::ordered_json encode_share_error(ShareError const& error)
{
    nlohmann::ordered_json json { { "version", 1 }, { "family", share_family_name },
        { "code", export_error_code_name(error.code) }, { "message", share_error_message(error.code) } };
    // Without a recorded key both ids are written as null, so the fields are present either way.
    // ordered_json keeps insertion order, which puts these three fields after the message.
    json["operationId"] = error.key ? nlohmann::ordered_json(mobile_wait::canonical_text(error.key->operation_id)) : nullptr;
    json["generation"] = error.key ? nlohmann::ordered_json(mobile_wait::canonical_text(error.key->generation)) : nullptr;
    json["mayHaveShared"] = error.may_have_shared;
    return json;
}

} // namespace core::exporting
