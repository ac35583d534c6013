/*
 * Edits and looks up header fields in a list searched from the front, ignoring the case of names,
 * and reads a request's path values and headers as views into its own storage.
 */
#include <boost/beast/http/fields.hpp>

#include "platform/http/server.hpp"
#include "platform/ascii.hpp"

namespace fd::http {

namespace {
}  // namespace

void Header::set(std::string_view name, std::string value) {
  for (auto& f : fields_) {
    if (iequals(f.first, name)) {
      f.second = std::move(value);
      // Drop any further fields of the same name.
      std::erase_if(fields_, [&](const auto& g) { return &g != &f && iequals(g.first, name); });
      // The erase can invalidate the loop's iterators, so the loop must end here.
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// Null means absent; an empty value still gives a pointer, which later changes to the list can
// invalidate.
const std::string* Header::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return &f.second;
  return nullptr;
}

// Names match case-sensitively here, and an absent name looks the same as an empty value.
std::string_view Request::path_value(std::string_view name) const {
  for (const auto& v : values)
    if (v.first == name) return v.second;
  return {};
}

std::string_view Request::header(std::string_view name) const {
  if (!fields) return {};
  auto it = fields->find(boost::beast::string_view(name.data(), name.size()));
  if (it == fields->end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

}  // namespace fd::http
