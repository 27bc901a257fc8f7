#pragma once
// What a handler sees of one HTTP request and how it answers. Kept free of
// Beast so that handlers and their tests compile quickly.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/reader.hpp"

namespace upload::http {

// Read-only access to the request's header fields (names case-insensitive).
class HeaderView {
 public:
  virtual ~HeaderView() = default;
  // First value of the field, or "" when absent.
  virtual std::string_view Get(std::string_view name) const = 0;
  virtual bool Has(std::string_view name) const = 0;
};

class Request {
 public:
  std::string method;     // as sent, case preserved
  std::string target;     // raw request target
  std::string path;       // percent-decoded path of the target
  std::string raw_path;   // path as sent (escaped)
  std::string raw_query;  // text after "?", as sent
  bool has_query = false; // the target held a "?"
  int version = 11;       // 10 or 11

  // Route variables of the matched route, in template order (a handful at most).
  std::vector<std::pair<std::string, std::string>> vars;
  // Form values: body pairs first, then query pairs.
  std::map<std::string, std::vector<std::string>, std::less<>> form;

  const HeaderView* headers = nullptr;
  Reader* body = nullptr;

  std::string_view Header(std::string_view name) const { return headers ? headers->Get(name) : std::string_view{}; }
  bool HasHeader(std::string_view name) const { return headers && headers->Has(name); }
  // Route variable, "" when missing.
  const std::string& Var(std::string_view name) const {
    static const std::string empty;
    for (const auto& [k, v] : vars) {
      if (k == name) return v;
    }
    return empty;
  }
  // First form value, "" when missing.
  const std::string& FormValue(std::string_view name) const {
    static const std::string empty;
    auto it = form.find(name);
    return it == form.end() || it->second.empty() ? empty : it->second.front();
  }
  Reader& Body() { return *body; }
};

// The answer is built in memory and sent by the server once the handler
// returns, with Date and Content-Length added. Content-Type defaults to
// "text/plain; charset=utf-8" for a non-empty body.
class Response {
 public:
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void Write(std::string_view bytes) { body.append(bytes); }
};

using Handler = std::function<boost::asio::awaitable<void>(Response&, Request&)>;

}  // namespace upload::http
