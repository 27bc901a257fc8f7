#pragma once
// Path-template router: "{name}" matches one or more characters other than
// "/" of the decoded path; routes are tried in registration order.
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace upload::http {

using Middleware = std::function<Handler(Handler)>;

class Router {
 public:
  void Use(Middleware mw) { middleware_.push_back(std::move(mw)); }
  void Handle(std::string path_template, std::vector<std::string> methods, Handler h);

  // The request handler for the server: redirects unclean paths (301),
  // answers 404 and 405 itself, else runs the middleware and the route.
  boost::asio::awaitable<void> Serve(Response& w, Request& r) const;

  // True when tmpl matches the whole path; fills vars.
  static bool Match(std::string_view tmpl, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* vars);

 private:
  struct Route {
    std::string tmpl;
    std::vector<std::string> methods;
    Handler handler;  // wrapped by the middleware at registration
  };
  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
};

}  // namespace upload::http
