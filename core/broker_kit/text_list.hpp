#pragma once

// The lists of texts in capability answers ("limitations", "protocols").

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

namespace core::broker_kit {

// A JSON array of strings in list order; an empty list gives [].
nlohmann::ordered_json encode_text_list(std::span<std::string_view const> texts);

} // namespace core::broker_kit
