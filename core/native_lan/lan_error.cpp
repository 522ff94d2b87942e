/*
 * Turns a LAN error code into its wire word and fixed message through one table indexed by the
 * code's value, and encodes the pair as a JSON object.
 */
#include "core/native_lan/lan_error.hpp"

#include <array>
#include <cstddef>

namespace core::lan {

namespace {

struct CodeText {
    std::string_view word;
    std::string_view message;
};

// Indexed by the code, in the enum's order.
constexpr std::array<CodeText, 14> code_texts { {
    { "UNSUPPORTED_PLATFORM", "此平台的原生局域网候选暂不可用或尚未启用；真实设备尚未验收" },
    { "FOREGROUND_REQUIRED", "请在 Quillarium 主窗口前台操作" },
    { "INVALID_ADDRESS", "请输入同一局域网的 RFC1918 IPv4 地址，可附端口" },
    { "NETWORK_UNAVAILABLE", "未找到可用的本地 IPv4 网络接口" },
    { "NETWORK_CHANGED", "网络已变化，请重新发现设备" },
    { "LOCAL_NETWORK_DENIED", "系统拒绝本地网络访问，请检查应用权限" },
    { "BUSY", "已有发现会话，请先取消" },
    { "INVALID_OPERATION", "发现会话无效或已过期，请重新发现" },
    { "INVALID_TICKET", "设备票据无效、已使用或已过期，请重新发现" },
    { "CANCELLED", "本地网络操作已取消" },
    { "TIMEOUT", "本地网络操作超时；未自动重试" },
    { "INVALID_CAPABILITIES", "设备能力响应无效或超出大小限制" },
    { "HTTP_REJECTED", "能力读取失败；重定向与非成功响应已拒绝" },
    // No message of its own: the family's generic one.
    { "STATE_UNAVAILABLE", "本地设备操作失败；未自动重试" },
} };
// The last code is 13, so the table must hold 14 rows. A code inserted before it shifts that value
// and stops the build, but two swapped rows would still compile and give codes the wrong texts.
static_assert(code_texts.size() == static_cast<std::size_t>(LanErrorCode::STATE_UNAVAILABLE) + 1);

CodeText const& text_of(LanErrorCode code) { return code_texts.at(static_cast<std::size_t>(code)); }

} // namespace

std::string_view lan_error_code_word(LanErrorCode code) { return text_of(code).word; }

// The message is a view into the static table, so a LanError can be copied and kept without owning
// any text.
LanError lan_error(LanErrorCode code) { return LanError { code, text_of(code).message }; }

nlohmann::ordered_json encode_lan_error(LanError const& error)
{
    nlohmann::ordered_json out;
    out["code"] = lan_error_code_word(error.code);
    out["message"] = error.message;
    return out;
}

} // namespace core::lan
