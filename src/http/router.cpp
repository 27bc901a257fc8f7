/*
 * Registers routes with the middleware chain already applied, matches "{name}" templates against
 * the decoded path, and dispatches each request. Serve redirects unclean paths, runs the first
 * route whose template and method both match, and otherwise answers 405 when some template matched
 * or 404 when none did.
 */
#include "http/router.hpp"

#include <algorithm>

#include "http/url.hpp"

namespace upload::http {

void Router::Handle(std::string path_template, std::vector<std::string> methods, Handler h) {
  // Middleware registered first runs outermost.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  routes_.push_back(Route{std::move(path_template), std::move(methods), std::move(h)});
}

bool Router::Match(std::string_view tmpl, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* vars) {
  std::size_t t = 0, p = 0;
  while (t < tmpl.size()) {
    if (tmpl[t] == '{') {
      std::size_t close = tmpl.find('}', t);
      std::string_view name = tmpl.substr(t + 1, close - t - 1);
      // A variable takes everything up to the next '/', so template "/f/{id}.txt" never matches
      // "/f/a.txt": id takes "a.txt" and the literal '.' then fails.
      std::size_t end = path.find('/', p);
      if (end == std::string_view::npos) end = path.size();
      if (end == p) return false;  // a variable needs at least one character
      if (vars) vars->emplace_back(name, path.substr(p, end - p));
      p = end;
      t = close + 1;
    } else {
      if (p >= path.size() || path[p] != tmpl[t]) return false;
      ++p;
      ++t;
    }
  }
  return p == path.size();
}

boost::asio::awaitable<void> Router::Serve(Response& w, Request& r) const {
  if (!IsCleanPath(r.path)) {
    std::string location = EscapePath(CleanPath(r.path));
    if (r.has_query) location += "?" + r.raw_query;
    w.status = 301;
    w.SetHeader("Location", std::move(location));
    co_return;
  }
  bool path_matched = false;
  for (const auto& route : routes_) {
    // Vars are collected only for the chosen route, after clearing, so a path-only match leaves no
    // stale values.
    if (!Match(route.tmpl, r.path, nullptr)) continue;
    path_matched = true;
    if (std::find(route.methods.begin(), route.methods.end(), r.method) == route.methods.end()) continue;
    r.vars.clear();
    Match(route.tmpl, r.path, &r.vars);
    co_await route.handler(w, r);
    co_return;
  }
  if (path_matched) {
    w.status = 405;
    co_return;
  }
  w.status = 404;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Write("404 page not found\n");
}

}  // namespace upload::http
