#include "kep/scaffold/registration.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kep/base/text.h"

namespace kep::scaffold {

namespace {

bool sameRepo(const std::string& a, const std::string& b) { return text::lower(a) == text::lower(b); }

bool holds(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool blank(const std::string& s) { return text::trim(s).empty(); }

const std::string& firstNonBlank(std::initializer_list<const std::string*> sources) {
  static const std::string none;
  for (const auto* s : sources)
    if (!blank(*s)) return *s;
  return none;
}

DefaultChange& changeFor(std::vector<DefaultChange>& changes, const protocol::RepoInfo& info) {
  for (auto& c : changes)
    if (c.Info.Repo == info.Repo) return c;
  changes.push_back({info, {}, {}});
  return changes.back();
}

}  // namespace

std::optional<protocol::RepoInfo> registryEntry(const std::vector<protocol::RepoInfo>& registry,
                                                const std::string& repo) {
  std::optional<protocol::RepoInfo> found;
  for (const auto& r : registry)
    if (sameRepo(r.Repo, repo)) found = r;
  return found;
}

std::vector<std::string> preselectedTeams(const std::optional<protocol::RepoInfo>& entry, const Answers& a) {
  if (entry && !entry->Teams.empty()) return entry->Teams;
  if (!a.Teams.empty()) return a.Teams;
  if (!a.LinearTeamKey.empty()) return {a.LinearTeamKey};
  return {};
}

std::vector<std::string> parseTeamKeys(std::string_view typed) {
  std::vector<std::string> keys;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) keys.push_back(std::move(cur));
    cur.clear();
  };
  for (char c : typed) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      cur += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  flush();
  return keys;
}

std::string defaultAlias(const std::optional<protocol::RepoInfo>& entry, const Answers& a) {
  static const std::string none;
  const auto slash = a.GitHubRepo.find('/');
  const std::string name = slash == std::string::npos ? std::string() : text::lower(a.GitHubRepo.substr(slash + 1));
  return firstNonBlank({entry ? &entry->Alias : &none, &a.Alias, &name});
}

std::string defaultRepoDescription(const std::optional<protocol::RepoInfo>& entry, const Answers& a) {
  static const std::string none;
  return firstNonBlank({entry ? &entry->Description : &none, &a.RepoDescription});
}

protocol::RepoRegistration DefaultChange::Registration() const {
  protocol::RepoRegistration reg;
  reg.Repo = Info.Repo;
  reg.Teams = Info.Teams;
  reg.DefaultFor = Make;
  for (const auto& k : Info.DefaultFor)
    if (!holds(Drop, k) && !holds(reg.DefaultFor, k)) reg.DefaultFor.push_back(k);
  return reg;
}

std::vector<DefaultChange> settleDefaults(const std::vector<protocol::RepoInfo>& registry,
                                          const std::optional<protocol::RepoInfo>& entry,
                                          protocol::RepoRegistration& reg,
                                          const std::function<size_t(const DefaultQuestion&)>& choose) {
  std::vector<DefaultChange> changes;
  for (const auto& key : reg.Teams) {
    std::vector<const protocol::RepoInfo*> others;
    for (const auto& r : registry)
      if (!sameRepo(r.Repo, reg.Repo) && holds(r.Teams, key)) others.push_back(&r);
    if (others.empty()) {
      if (!holds(reg.DefaultFor, key)) reg.DefaultFor.push_back(key);
      continue;
    }

    DefaultQuestion q;
    q.Key = key;
    q.Text = fmt::format("{} has several repos. Which one builds its issues without a repo label?", key);
    q.Options.push_back(reg.Repo + " (this one)");
    for (const auto* o : others) q.Options.push_back(o->Repo);
    q.Options.push_back("None: " + key + "'s issues must carry a repo label");
    const size_t none = q.Options.size() - 1;
    q.Preselected = none;
    if (entry && holds(entry->DefaultFor, key)) q.Preselected = 0;
    for (size_t i = 0; i < others.size(); ++i)
      if (holds(others[i]->DefaultFor, key)) q.Preselected = i + 1;

    size_t choice = choose(q);
    if (choice > none) choice = none;
    if (choice == 0) {
      if (!holds(reg.DefaultFor, key)) reg.DefaultFor.push_back(key);
    } else if (choice < none) {
      const auto& other = *others[choice - 1];
      if (!holds(other.DefaultFor, key)) changeFor(changes, other).Make.push_back(key);
    } else {
      for (const auto* o : others)
        if (holds(o->DefaultFor, key)) changeFor(changes, *o).Drop.push_back(key);
    }
  }
  return changes;
}

}  // namespace kep::scaffold
