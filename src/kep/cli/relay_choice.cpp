#include "kep/cli/relay_choice.h"

#include "kep/base/text.h"

namespace kep::cli {

RelayChoice chooseRelay(std::string_view env_url, std::string_view built_in, std::string_view remembered,
                        bool has_token) {
  RelayChoice c;
  if (!env_url.empty()) {
    c.url = env_url;
    if (has_token && !remembered.empty() && remembered != env_url) c.signed_in = remembered;
  } else if (!remembered.empty()) {
    c.url = remembered;
  } else {
    c.url = built_in;
  }
  c.record = has_token && remembered.empty() && !c.url.empty();
  return c;
}

Error otherRelayError(const RelayChoice& choice) {
  // A URL may carry a password; neither it nor a control character reaches the terminal.
  auto shown = [](const std::string& url) { return text::printable(text::redactURL(url)); };
  return errorf("KEP_RELAY_URL names {}, but this machine is signed in to {}: run `kep login` to sign in to {}, "
                "or unset KEP_RELAY_URL",
                shown(choice.url), shown(choice.signed_in), shown(choice.url));
}

}  // namespace kep::cli
