#include "kep/teamsetup/teamsetup.h"

#include "kep/base/text.h"

namespace kep::teamsetup {

std::string Summary(const protocol::TeamSetup& setup) {
  const std::string& name = setup.Team.empty() ? setup.TeamID : setup.Team;
  std::string line;
  if (!setup.Missing.empty() || !setup.Error.empty()) {
    line = fmt::format("✗ {} is missing {}", name, text::join(setup.Missing, ", "));
  } else {
    line = fmt::format("✓ {} has every state and label kep needs", name);
  }
  if (!setup.Created.empty()) line += fmt::format(" (created {})", text::join(setup.Created, ", "));
  if (!setup.Error.empty()) line += ": " + setup.Error;
  return line;
}

}  // namespace kep::teamsetup
