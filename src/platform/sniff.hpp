#pragma once
// Content sniffing after the MIME Sniffing Standard, over at most the first
// 512 bytes of a body.
#include <string_view>

namespace fd {

std::string_view sniff_content_type(std::string_view data);

}  // namespace fd
