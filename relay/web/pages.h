#pragma once

#include <string>
#include <string_view>

// The relay's few HTML pages. Every text that came from outside goes through escape(); the
// pages carry no script, and their forms post back to the relay with a CSRF field.
namespace kep::relayd::web {

std::string escape(std::string_view s);

// The headers every page is sent with (Content-Security-Policy and friends), as name/value
// pairs separated by '\n' ("Name: value").
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// A whole page around an already escaped body.
std::string page(std::string_view title, std::string_view body_html);

std::string landing(std::string_view public_url);
// Asks for the code shown by `kep login`.
std::string deviceForm(std::string_view message);

struct Approval {
  std::string user_code;  // "ABCD-EFGH"
  std::string person_name, person_email, org_name;
  std::string csrf;
  bool installed = false;
  std::string install_url;
};
std::string deviceApprove(const Approval& a);
std::string message(std::string_view title, std::string_view text);

}  // namespace kep::relayd::web
