// Router: a route table matched by method and path, with "{name}" wildcards
// that stand for exactly one path segment. Segments are percent-decoded one
// by one, so an encoded "/" (%2F) stays inside its segment.
//
// A route for GET also answers HEAD. The table is built before serving and
// read-only afterwards (safe to share across connection threads).
#pragma once

#include <string>
#include <vector>

#include "core/httpx/http.h"

namespace httpx {

class Router {
 public:
  // pattern: "/api/sessions/{id}/turns"; method: "GET", "POST", ...
  void Handle(std::string method, std::string_view pattern, Handler handler);

  // Finds the route of the request and fills req.params. nullptr when no
  // route matches the method and path (or the path has an invalid escape).
  const Handler* Match(Request& req) const;

  // Splits an encoded path into decoded segments ("/a/b%2Fc" -> {"a","b/c"}).
  // nullopt when an escape is invalid.
  static std::optional<std::vector<std::string>> Segments(std::string_view path);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> parts;  // literal segment, or "{name}"
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace httpx
