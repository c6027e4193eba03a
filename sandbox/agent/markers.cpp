/*
 * Finds bracketed markers with one shared RE2 pattern. parseMarkers lists them in order, and
 * stripMarkers deletes them and tidies the spacing left behind. applies decides whether any listed
 * marker of a given name covers a stage.
 */
#include "sandbox/agent/markers.h"

#include <algorithm>

#include <re2/re2.h>

#include "kep/base/text.h"

namespace kep::sandbox::agent {
namespace {

const RE2& markerPattern() {
  // A name is lowercase letters and hyphens that starts and ends with a letter, so it is at least
  // two characters long. An optional :stage of lowercase letters follows. "[ask:developer]" gives
  // name ask and stage developer, while "[a]" and "[ask-]" do not match.
  static const RE2 kMarker(R"(\[([a-z][a-z-]*[a-z])(?::([a-z]+))?\])");
  return kMarker;
}

}  // namespace

std::vector<Marker> parseMarkers(std::string_view text) {
  std::vector<Marker> out;
  re2::StringPiece input(text.data(), text.size());
  std::string name, stage;
  while (RE2::FindAndConsume(&input, markerPattern(), &name, &stage)) {
    out.push_back({name, stage});
    // Cleared so that each marker starts with an empty stage.
    stage.clear();
  }
  return out;
}

std::string stripMarkers(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, markerPattern(), "");
  std::string collapsed;
  for (char c : out) {
    // Removing the marker from "Fix [ask] login" leaves two blanks, so runs of spaces collapse to
    // one before trimming, giving "Fix login". Tabs and newlines are kept as they are.
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += c;
  }
  return std::string(text::trim(collapsed));
}

bool applies(const std::vector<Marker>& markers, std::string_view name, std::string_view stage,
             const std::vector<std::string_view>& defaults) {
  for (const auto& m : markers) {
    if (m.name != name) continue;
    // A qualified marker matches only its own stage. A non-matching one does not end the search,
    // since a later marker of the same name may still apply.
    if (!m.stage.empty()) {
      if (m.stage == stage) return true;
      continue;
    }
    // An unqualified marker matches any stage in defaults, or every stage when defaults is empty.
    if (defaults.empty() || std::find(defaults.begin(), defaults.end(), stage) != defaults.end()) return true;
  }
  return false;
}

}  // namespace kep::sandbox::agent
