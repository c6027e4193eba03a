#include "kep/cli/options.h"

namespace kep::cli {

GlobalOptions parseGlobalOptions(const std::vector<std::string>& args) {
  GlobalOptions o;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the command word (or a lone "-")
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      o.complaint = "bad flag syntax: " + s;
      return o;
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      o.help = true;
      return o;
    }
    // What most programs answer to --version; the same as the `version` command.
    if (name == "version" && !has_value) {
      o.rest = {"version"};
      return o;
    }
    if (name != "home") {
      o.complaint = "flag provided but not defined: -" + name;
      return o;
    }
    if (!has_value) {
      if (i >= args.size()) {
        o.complaint = "flag needs an argument: -" + name;
        return o;
      }
      value = args[i++];
    }
    o.home = value;
  }
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

}  // namespace kep::cli
