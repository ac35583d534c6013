#pragma once
// SHA-1, only for the object ids of the contents answers: localforge names a
// file by the id Git gives the same bytes (a "blob" object), so that the ids
// it reports match `git hash-object` of the checkout.
#include <string>
#include <string_view>

namespace localforge {

// The lower-case hexadecimal SHA-1 digest of `data`.
std::string sha1_hex(std::string_view data);

// The Git object id of a blob holding `data`: SHA-1 of "blob SIZE\0" + data.
std::string git_blob_id(std::string_view data);

}  // namespace localforge
