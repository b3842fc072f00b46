/*
 * Splits route patterns and request paths at "/" in the same way and compares them segment by
 * segment. Match tries the routes in the order Handle added them and the first fit wins, so a
 * literal route must be added before a wildcard route that also fits its path.
 */
#include "core/httpx/router.h"

namespace httpx {

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  Route r{std::move(method), {}, std::move(handler)};
  std::string_view p = pattern;
  // Only one leading slash goes; a trailing one leaves an empty last part, so "/a/" becomes {"a",
  // ""} and differs from "/a".
  if (p.starts_with('/')) p.remove_prefix(1);
  while (true) {
    size_t slash = p.find('/');
    r.parts.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  routes_.push_back(std::move(r));
}

std::optional<std::vector<std::string>> Router::Segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    auto seg = PercentDecode(path.substr(0, slash));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

const Handler* Router::Match(Request& req) const {
  auto segs = Segments(req.path);
  if (!segs) return nullptr;
  const bool head = req.method == "HEAD";
  for (const Route& r : routes_) {
    if (r.method != req.method && !(head && r.method == "GET")) continue;
    if (r.parts.size() != segs->size()) continue;
    bool ok = true;
    for (size_t i = 0; i < r.parts.size() && ok; i++) {
      const std::string& part = r.parts[i];
      // A bare "{}" has no name and is compared as a literal.
      bool wild = part.size() > 2 && part.front() == '{' && part.back() == '}';
      if (wild) {
        ok = !(*segs)[i].empty();
      } else {
        ok = part == (*segs)[i];
      }
    }
    if (!ok) continue;
    // Filled only once the whole route fits, so a rejected route leaves no values behind.
    req.params.clear();
    for (size_t i = 0; i < r.parts.size(); i++) {
      const std::string& part = r.parts[i];
      if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
        req.params[part.substr(1, part.size() - 2)] = (*segs)[i];
      }
    }
    // Points into routes_, so a later Handle call can invalidate it.
    return &r.handler;
  }
  return nullptr;
}

}  // namespace httpx
