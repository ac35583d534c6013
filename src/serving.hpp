#pragma once
// The documentation file handler.
#include "routing.hpp"

namespace forgedocs {

// The handler of "/{user}/{repo}/", bound to `sv` (for getfile) and to the
// fallback redirect.
Handler servefile(const Server& sv, Handler redirect);

// The file path a request names: the part of the matched path after the
// {repo} segment, decoded and trimmed, one leading "/" removed,
// "docs/index.html" when nothing is left.
std::string filepath(std::string_view matched_path);

}  // namespace forgedocs
