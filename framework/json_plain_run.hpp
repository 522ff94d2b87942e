#pragma once

// The scan that lets a reader skip the body of a long JSON string: how many bytes
// from the start are ones a JSON string holds as they are and that every JSON
// reader treats alike, whatever surrounds them (printable ASCII and DEL, but no
// quote and no backslash).

#include <cstddef>
#include <string_view>

namespace framework {

std::size_t plain_json_run(std::string_view text);

} // namespace framework
