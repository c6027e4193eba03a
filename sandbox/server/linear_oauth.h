#pragma once

// Linear's OAuth 2.0 as the relay meets it: the authorize page (approving at once, as for a
// person already signed in to Linear), the token endpoint (authorization codes with PKCE,
// rotating refresh tokens) and revocation; and the access tokens it issues, which the GraphQL
// endpoint accepts.

#include <map>
#include <optional>
#include <string>

#include "sandbox/server/model.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kep::sandbox::server {

class Core;

// The grant behind "Authorization: Bearer <access token>"; on failure a 401 in Linear's
// GraphQL error shape is already written (unknown, revoked or expired token).
std::optional<OAuthGrant> oauthCaller(Core& core, const httplib::Request& req, httplib::Response& res);

// An application/x-www-form-urlencoded body (or query) as name → value.
std::map<std::string, std::string> parseForm(std::string_view text);

// S256 of a PKCE verifier: base64url (no padding) of its SHA-256.
std::string pkceChallenge(std::string_view verifier);

}  // namespace kep::sandbox::server
