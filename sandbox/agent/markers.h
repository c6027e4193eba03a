#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kep::sandbox::agent {

// A bracketed tag in an issue's title or description that steers the stand-in down another
// road: "[ask]", or "[ask:developer]" to aim it at one stage.
struct Marker {
  std::string name;
  std::string stage;  // empty: the marker's own default stages
};

// Every marker in the text, in order of appearance.
std::vector<Marker> parseMarkers(std::string_view text);

// The text with every marker removed (titles of slice issues, plan text).
std::string stripMarkers(std::string_view text);

// Does a marker called `name` apply to `stage`? An unqualified marker applies to the stages
// in `defaults` (every stage when that list is empty).
bool applies(const std::vector<Marker>& markers, std::string_view name, std::string_view stage,
             const std::vector<std::string_view>& defaults = {});

}  // namespace kep::sandbox::agent
