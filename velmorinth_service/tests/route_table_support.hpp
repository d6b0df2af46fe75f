// The service's route table as the route-table tests read it: the one listing
// of routes.hpp, and the path a client sends for a route under a prefix.
#pragma once

#include <string>
#include <vector>

#include "routes.hpp"

namespace velmorinth_service::testing {

inline std::vector<ListedRoute> service_routes() { return list_routes(service_route_modules()); }

// "/v1" + "/memory/:id" with every parameter replaced by `value`.
inline std::string served_path(const std::string& prefix, const std::string& path, const std::string& value) {
  std::string out = prefix;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == ':') {
      out += value;
      while (i < path.size() && path[i] != '/') ++i;
    } else {
      out += path[i++];
    }
  }
  return out;
}

// "GET /memory/:id": how the guide and failure messages name a route.
inline std::string route_name(const ListedRoute& r) {
  return std::string(http::method_name(r.method)) + " " + r.path;
}

}  // namespace velmorinth_service::testing
