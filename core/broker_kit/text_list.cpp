/*
 * Builds a JSON array from the texts, starting from array() because a default JSON value would
 * serialise as null.
 */
#include "core/broker_kit/text_list.hpp"

namespace core::broker_kit {

nlohmann::ordered_json encode_text_list(std::span<std::string_view const> texts)
{
    auto list = nlohmann::ordered_json::array();
    for (auto text : texts)
        list.push_back(text);
    return list;
}

} // namespace core::broker_kit
