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
// never contain the document.
Result<void> read_fields(std::string_view doc, std::span<const TextField> texts,
                         std::span<const NumberField> numbers = {});

}  // namespace fd::json
