#pragma once
// Reads one JSON document and fills text fields of a record by member name.
// The whole document is validated; members that are not asked for are
// skipped without converting their values (numbers of any size, any depth).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace fd::json {

// A member of the top-level object to be read as text. It matches a member
// of exactly that name, or else one that equals it without regard to letter
// case; when several members match, the last one wins. A string value is
// stored decoded (a byte that is not valid UTF-8 reads as U+FFFD); null or
// absence leaves the field as it is; any other value is an error.
struct TextField {
  std::string_view name;
  std::string* value;
};

// A member read as a number, exact name only: its text as written is stored
// when the value is a number; any other value leaves it unset.
struct NumberField {
  std::string_view name;
  std::optional<std::string>* value;
};

// Reads `doc`. A top-level null sets nothing and succeeds; a top-level value
// that is not an object or null fails; malformed JSON fails. Error texts
// never contain the document. On failure no field is changed.
Result<void> read_fields(std::string_view doc, std::span<const TextField> texts,
                         std::span<const NumberField> numbers = {});

// A member read as text without a copy (see read_fields_in_place): `value`
// is set to the member's string value, escapes decoded, as it lies in the
// parsed buffer. Matching, null and errors as for TextField; bytes that are
// not valid UTF-8 are left as they are (meant for text such as Base64 that is
// decoded further, where such a byte fails either way).
struct ViewField {
  std::string_view name;
  std::string_view* value;
};

// As read_fields, but parses `doc` in place: its bytes are overwritten and
// views point into it, valid while `doc` is neither changed nor resized (its
// capacity may first be grown by a few bytes, which the parser needs). The
// large member of an answer is thus never copied; Base64 in it can be decoded
// straight back into the same buffer, e.g.
//   std::string_view content;
//   read_fields_in_place(body, texts, std::array{ViewField{"content", &content}});
//   auto n = base64::decode(content, body.data());   // then body.resize(*n)
// (decoding writes behind what it reads, so the output may start before the
// input in the same buffer). `texts` and `views` share one set of names.
Result<void> read_fields_in_place(std::string& doc, std::span<const TextField> texts,
                                  std::span<const ViewField> views, std::span<const NumberField> numbers = {});

}  // namespace fd::json
