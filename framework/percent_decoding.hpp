#pragma once

#include <string>
#include <string_view>

namespace framework {

// Decodes the %XX escapes of a URL component. An escape that is not two hex digits
// stays as written; bytes that are not UTF-8 become U+FFFD, one per maximal
// ill-formed subpart.
std::string percent_decode_lossy(std::string_view text);

} // namespace framework
