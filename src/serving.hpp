#pragma once
// The documentation file handler.
#include "routing.hpp"

namespace forgedocs {

// The handler of "/{user}/{repo}/", bound to `sv` (for getfile) and to the
// fallback redirect.
Handler servefile(const Server& sv, Handler redirect);

// Makes servefile set "Content-Type" from the file path's extension where
// it knows it (the system's list under a built-in table of web types).
void typebyextension(const std::string& system_list = "/etc/mime.types");

// The file path a request names: the part of the matched path after the
// {repo} segment, decoded and trimmed, one leading "/" removed,
// "docs/index.html" when nothing is left.
std::string filepath(std::string_view matched_path);

}  // namespace forgedocs
