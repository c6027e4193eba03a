#include "relay/web/pages.h"

#include <fmt/format.h>

namespace kep::relayd::web {

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += "&#xFFFD;";
        else out += c;
    }
  }
  return out;
}

std::string page(std::string_view title, std::string_view body_html) {
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{} · kep relay</title>
<style>
body {{ font: 16px/1.5 system-ui, sans-serif; max-width: 34em; margin: 3em auto; padding: 0 1em; color: #222; }}
h1 {{ font-size: 1.4em; }}
.code {{ font: bold 1.6em ui-monospace, monospace; letter-spacing: .1em; }}
form {{ display: inline-block; margin-right: 1em; }}
button {{ font-size: 1em; padding: .5em 1.4em; }}
.note {{ color: #555; }}
</style>
</head>
<body>
{}
</body>
</html>
)",
                     escape(title), body_html);
}

std::string landing(std::string_view public_url) {
  return page("kep relay",
              fmt::format("<h1>kep relay</h1>\n<p>This is a kep relay: it hands Linear issues delegated to the kep "
                          "app to the machines that build them.</p>\n<p>To sign a machine in, set "
                          "<code>KEP_RELAY_URL={}</code> and run <code>kep login</code>, then open the page it "
                          "shows.</p>\n<p class=\"note\">Admins install the Linear app once at "
                          "<a href=\"/linear/install\">/linear/install</a>.</p>",
                          escape(public_url)));
}

std::string deviceForm(std::string_view message) {
  return page("Sign in a machine",
              fmt::format("<h1>Sign in a machine</h1>\n{}<form method=\"get\" action=\"/device\">\n"
                          "<p>Enter the code <code>kep login</code> showed:</p>\n"
                          "<p><input name=\"code\" autocomplete=\"off\" autofocus> <button>Continue</button></p>\n"
                          "</form>",
                          message.empty() ? std::string() : "<p>" + escape(message) + "</p>\n"));
}

std::string deviceApprove(const Approval& a) {
  std::string who = fmt::format("<p>Signed in with Linear as <b>{}</b> ({}) in <b>{}</b>.</p>\n", escape(a.person_name),
                                escape(a.person_email), escape(a.org_name));
  if (!a.installed) {
    return page("Sign in a machine",
                fmt::format("<h1>Sign in a machine</h1>\n<p class=\"code\">{}</p>\n{}<p>The kep app is not installed "
                            "in {} yet, so no machine can sign in there. An admin of the workspace must open "
                            "<a href=\"{}\">/linear/install</a> first; then reload this page.</p>",
                            escape(a.user_code), who, escape(a.org_name), escape(a.install_url)));
  }
  auto button = [&](std::string_view decision, std::string_view label) {
    return fmt::format("<form method=\"post\" action=\"/device\">\n<input type=\"hidden\" name=\"code\" value=\"{}\">\n"
                       "<input type=\"hidden\" name=\"csrf\" value=\"{}\">\n<input type=\"hidden\" name=\"decision\" "
                       "value=\"{}\">\n<button>{}</button>\n</form>\n",
                       escape(a.user_code), escape(a.csrf), decision, label);
  };
  return page("Sign in a machine",
              fmt::format("<h1>Sign in a machine</h1>\n<p>A machine asks to sign in to kep with this code:</p>\n"
                          "<p class=\"code\">{}</p>\n{}<p>Approve only if it is the code your terminal shows.</p>\n{}{}",
                          escape(a.user_code), who, button("approve", "Approve"), button("deny", "Deny")));
}

std::string message(std::string_view title, std::string_view text) {
  return page(title, fmt::format("<h1>{}</h1>\n<p>{}</p>", escape(title), escape(text)));
}

}  // namespace kep::relayd::web
