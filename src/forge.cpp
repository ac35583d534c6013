#include "forge.hpp"

#include "config.hpp"
#include "logging.hpp"
#include "platform/base64.hpp"
#include "platform/http/client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "routing.hpp"

#include <charconv>

namespace forgedocs {

std::string endpoint(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string text;
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (arg != args.end()) text += *arg++;
      ++i;
    } else {
      text += format[i];
    }
  }
  return fd::url::join_path(API_URL, {"api/v1", text});
}

fd::Result<std::string> decodeanswer(std::string body) {
  // The JSON text is parsed in place and its Base64 decoded back into the
  // same buffer, so a file costs its answer's size in memory and no more.
  struct {
    std::string Encoding;
    std::string_view Content;
  } response;
  std::optional<std::string> size;
  const fd::json::TextField texts[] = {{"encoding", &response.Encoding}};
  const fd::json::ViewField views[] = {{"content", &response.Content}};
  const fd::json::NumberField numbers[] = {{"size", &size}};
  if (auto ok = fd::json::read_fields_in_place(body, texts, views, numbers); !ok) return std::unexpected(ok.error());

  if (response.Encoding != "base64") return fd::fail(fd::format("expected base64 encoding, found %q", {response.Encoding}));

  auto n = fd::base64::decode(response.Content, body.data());
  if (!n) return std::unexpected(n.error());
  body.resize(*n);

  // A forge answers a file over its size limit with empty content and the
  // true size; serving that as an empty page would report a failure as
  // success.
  if (size) {
    long long expected = 0;
    auto [ptr, ec] = std::from_chars(size->data(), size->data() + size->size(), expected);
    if (ec == std::errc() && ptr == size->data() + size->size() && expected != static_cast<long long>(body.size()))
      return fd::fail(fd::format("response content has %d bytes, expected %d", {body.size(), expected}));
  }
  return body;
}

asio::awaitable<fd::Result<std::string>> Server::getfile(std::string user, std::string repo, std::string path) const {
  std::string url = endpoint("/repos/%s/%s/contents/%s",
                             {fd::url::escape_segment(user), fd::url::escape_segment(repo), fd::url::escape_segment(path)});
  // Empty only when API_URL does not parse, which start-up rules out; a URL
  // joined from a base that parses is well-formed.
  if (url.empty()) co_return fd::fail("parse \"\": empty url");

  fd::http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Accept", "application/json"}, {"Authorization", API_TOKEN}};

  log::printf("GET %q", {fd::url::redact(url)});

  auto res = co_await fd::http::fetch(std::move(req));
  if (!res) co_return std::unexpected(res.error());
  if (res->status != 200)
    co_return fd::fail(fd::format("response had unexpected status %d - %s", {res->status, res->body}));
  co_return decodeanswer(std::move(res->body));
}

}  // namespace forgedocs
