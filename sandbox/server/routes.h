#pragma once

// Each file of routes adds its endpoints to the HTTP server.

namespace httplib {
class Server;
}

namespace kep::sandbox::server {

class Core;

void addGitHubRoutes(httplib::Server& http, Core& core);    // /github/...
void addControlRoutes(httplib::Server& http, Core& core);   // /sandbox/...
void addLinearDirectRoute(httplib::Server& http, Core& core);  // /linear/graphql (personal key or OAuth token)
void addLinearOAuthRoutes(httplib::Server& http, Core& core);  // /linear/oauth/...
void addLinearMcpRoutes(httplib::Server& http, Core& core);    // /linear/mcp (the tool server)

}  // namespace kep::sandbox::server
