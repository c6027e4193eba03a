/*
 * Keeps the agent's memory as JSON files under one folder: issues/<identifier>.json holds a fired
 * list of markers, sessions/<uuid>.json holds one conversation, and calls/<name>.json holds one
 * call record. Each name is checked before it becomes a path. Folders are created on the first
 * write with mode 0700, and files are written atomically with mode 0600. On reads, a missing,
 * unreadable or non-object file counts as absent, not as an error.
 */
#include "sandbox/agent/memory.h"

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "sandbox/agent/args.h"

namespace kep::sandbox::agent {
namespace {

// Any read or parse failure, or JSON that is not an object, gives nullopt, and each caller folds
// that into its own default.
std::optional<nlohmann::json> readJson(const std::string& path) {
  auto data = fs::readFile(path);
  if (!data) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

Memory::Memory(std::string dir) : dir_(std::move(dir)) {}

// Issue identifiers come from prompts and the environment: only plain ones become file names.
std::string Memory::issueFile(const std::string& issue) const {
  // An empty result tells callers the identifier cannot be used as a file name.
  if (!text::isPlainIdentifier(issue)) return {};
  // Lower-cased so that VEL-12 and vel-12 share issues/vel-12.json.
  return fs::join(fs::join(dir_, "issues"), text::lower(issue) + ".json");
}

bool Memory::fired(const std::string& issue, const std::string& marker) const {
  const std::string path = issueFile(issue);
  // An identifier that cannot name a file counts as never fired.
  if (path.empty()) return false;
  auto j = readJson(path);
  if (!j) return false;
  auto it = j->find("fired");
  if (it == j->end() || !it->is_array()) return false;
  for (const auto& m : *it) {
    if (m.is_string() && m.get<std::string>() == marker) return true;
  }
  return false;
}

Result<void> Memory::fire(const std::string& issue, const std::string& marker) const {
  const std::string path = issueFile(issue);
  if (path.empty()) return failf("issue {} is not a plain identifier", text::quote(issue));
  // A missing or unreadable file starts as an empty object, and a fired member that is not an
  // array is replaced by an empty one. Firing the same marker twice appends it twice; fired still
  // reports true.
  nlohmann::json j = readJson(path).value_or(nlohmann::json::object());
  if (!j.contains("fired") || !j["fired"].is_array()) j["fired"] = nlohmann::json::array();
  j["fired"].push_back(marker);
  if (auto mk = fs::mkdirAll(fs::join(dir_, "issues"), 0700); !mk) return mk;
  return fs::writeFileAtomic(path, j.dump(2), 0600);
}

std::optional<nlohmann::json> Memory::session(const std::string& id) const {
  // An id that is not a UUID reads as no session rather than as an error.
  if (!isUUID(id)) return std::nullopt;
  return readJson(fs::join(fs::join(dir_, "sessions"), id + ".json"));
}

Result<void> Memory::saveSession(const std::string& id, const nlohmann::json& record) const {
  if (!isUUID(id)) return failf("conversation id {} is not a UUID", text::quote(id));
  if (auto mk = fs::mkdirAll(fs::join(dir_, "sessions"), 0700); !mk) return mk;
  return fs::writeFileAtomic(fs::join(fs::join(dir_, "sessions"), id + ".json"), record.dump(2), 0600);
}

Result<void> Memory::saveCall(const std::string& name, const nlohmann::json& record) const {
  if (!text::isPlainIdentifier(name)) return failf("call name {} is not plain", text::quote(name));
  if (auto mk = fs::mkdirAll(fs::join(dir_, "calls"), 0700); !mk) return mk;
  // The replace handler substitutes invalid UTF-8 in the record instead of letting dump throw.
  return fs::writeFileAtomic(fs::join(fs::join(dir_, "calls"), name + ".json"),
                             record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

}  // namespace kep::sandbox::agent
