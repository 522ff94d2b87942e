/*
 * Copies the texts in order into a JSON array; an empty span gives [], not null.
 */
#include "core/handoff/text_list.hpp"

namespace core::handoff {

nlohmann::ordered_json encode_text_list(std::span<std::string_view const> texts)
{
    auto list = nlohmann::ordered_json::array();
    for (auto text : texts)
        list.push_back(text);
    return list;
}

} // namespace core::handoff
