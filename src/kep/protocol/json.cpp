#include "kep/protocol/json.h"

#include <algorithm>
#include <limits>

#include "kep/base/text.h"

namespace kep::protocol {

using nlohmann::json;

namespace {

// How a JSON value's kind reads in an error.
const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "text";
    case json::value_t::boolean: return "true or false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "an unknown value";
  }
}

// Reads the members of one object. Each accessor looks its member up (exact name first, then
// without regard to case), leaves the target alone when the member is absent or null, and
// records the first type mismatch; result() reports it.
class Fields {
 public:
  Fields(const json& j, const char* record) : j_(j), record_(record) {
    if (!j.is_object() && !j.is_null()) {
      err_ = errorf("decoding {}: want an object, got {}", record_, kindName(j));
    }
  }

  void text(const char* name, std::string& out) {
    const json* v = find(name);
    if (!v) return;
    if (!v->is_string()) return mismatch(name, *v, "text");
    out = v->get_ref<const std::string&>();
  }

  void boolean(const char* name, bool& out) {
    const json* v = find(name);
    if (!v) return;
    if (!v->is_boolean()) return mismatch(name, *v, "true or false");
    out = v->get<bool>();
  }

  void integer(const char* name, long long& out) {
    const json* v = find(name);
    if (!v) return;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<long long>();
      return;
    }
    if (v->is_number_unsigned()) {
      auto u = v->get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        return fault(fmt::format("member {} is out of range", text::quote(name)));
      }
      out = static_cast<long long>(u);
      return;
    }
    mismatch(name, *v, "a whole number");
  }

  void time(const char* name, Time& out) {
    const json* v = find(name);
    if (!v) return;
    if (!v->is_string()) return mismatch(name, *v, "an RFC 3339 time");
    const auto& s = v->get_ref<const std::string&>();
    // Our clock counts nanoseconds in 64 bits: from 1677-09-21 to 2262-04-11. Earlier times are
    // what a zero time looks like on the wire ("0001-01-01T00:00:00Z"), so they read as our
    // zero; later ones are refused. The text is screened before parsing (parsing a far year
    // would overflow) and the result again, in UTC, so a time reads back the way it was written.
    auto number = [&](size_t at, size_t n) -> int {
      if (s.size() < at + n) return -1;
      int x = 0;
      for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        x = x * 10 + (s[i] - '0');
      }
      return x;
    };
    auto out_of_range = [&] {
      fault(fmt::format("member {}: time {} is out of range", text::quote(name), text::quote(s)));
    };
    int year = number(0, 4), month = number(5, 2);
    if (year >= 0 && (year < 1677 || (year == 1677 && month < 10))) {
      out = Time{};
      return;
    }
    if (year > 2262 || (year == 2262 && month >= 4)) return out_of_range();
    auto t = text::parseRFC3339(s);
    if (!t) return fault(fmt::format("member {}: {}", text::quote(name), t.error().message()));
    static const Time earliest = text::parseRFC3339("1677-10-01T00:00:00Z").value();
    static const Time latest = text::parseRFC3339("2262-04-01T00:00:00Z").value();
    if (*t < earliest) {
      out = Time{};
      return;
    }
    if (*t >= latest) return out_of_range();
    out = *t;
  }

  void texts(const char* name, std::vector<std::string>& out) {
    const json* v = find(name);
    if (!v) return;
    if (!v->is_array()) return mismatch(name, *v, "a list of texts");
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_string()) return mismatch(name, item, "a list of texts");
      out.push_back(item.get<std::string>());
    }
  }

  template <class T>
  void list(const char* name, std::vector<T>& out) {
    const json* v = find(name);
    if (!v) return;
    if (!v->is_array()) return mismatch(name, *v, "a list");
    out.clear();
    for (const auto& item : *v) {
      T elem{};
      if (auto r = fromJSON(item, elem); !r) return nested(name, r.error());
      out.push_back(std::move(elem));
    }
  }

  template <class T>
  void object(const char* name, std::optional<T>& out) {
    const json* v = find(name);
    if (!v) return;
    T elem{};
    if (auto r = fromJSON(*v, elem); !r) return nested(name, r.error());
    out = std::move(elem);
  }

  Result<void> result() const {
    if (err_) return fail(*err_);
    return {};
  }

 private:
  const json* find(const char* name) const {
    if (err_ || !j_.is_object()) return nullptr;
    const json* hit = nullptr;
    auto exact = j_.find(name);
    if (exact != j_.end()) {
      hit = &*exact;
    } else {
      std::string want = text::lower(name);
      for (auto it = j_.begin(); it != j_.end(); ++it) {
        if (text::lower(it.key()) == want) {
          hit = &*it;
          break;
        }
      }
    }
    if (hit && hit->is_null()) return nullptr;
    return hit;
  }

  void mismatch(const char* name, const json& v, const char* want) {
    fault(fmt::format("member {} is {}, want {}", text::quote(name), kindName(v), want));
  }

  void fault(const std::string& what) {
    if (!err_) err_ = errorf("decoding {}: {}", record_, what);
  }

  void nested(const char* name, const Error& inner) {
    if (!err_) err_ = errorf("decoding {}: member {}: {}", record_, text::quote(name), inner.message());
  }

  const json& j_;
  const char* record_;
  std::optional<Error> err_;
};

ordered_json textList(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class T>
ordered_json recordList(const std::vector<T>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& item : v) a.push_back(toJSON(item));
  return a;
}

void putIfSet(ordered_json& j, const char* name, const std::string& v) {
  if (!v.empty()) j[name] = v;
}

void putIfSet(ordered_json& j, const char* name, const std::vector<std::string>& v) {
  if (!v.empty()) j[name] = textList(v);
}

}  // namespace

Result<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // The library's message starts with "[json.exception.parse_error.101] parse error at ...".
    std::string_view msg = e.what();
    if (auto p = msg.find("] "); p != std::string_view::npos) msg.remove_prefix(p + 2);
    return failf("parsing JSON: {}", msg);
  } catch (const std::exception& e) {
    return failf("parsing JSON: {}", e.what());
  }
}

// ---- DeviceStart

ordered_json toJSON(const DeviceStart& v) {
  ordered_json j = ordered_json::object();
  j["deviceCode"] = v.DeviceCode;
  j["userCode"] = v.UserCode;
  j["verificationUrl"] = v.VerificationURL;
  j["interval"] = v.IntervalSeconds;
  j["expiresIn"] = v.ExpiresIn;
  return j;
}

Result<void> fromJSON(const json& j, DeviceStart& out) {
  Fields f(j, "DeviceStart");
  f.text("deviceCode", out.DeviceCode);
  f.text("userCode", out.UserCode);
  f.text("verificationUrl", out.VerificationURL);
  f.integer("interval", out.IntervalSeconds);
  f.integer("expiresIn", out.ExpiresIn);
  return f.result();
}

// ---- Me

ordered_json toJSON(const Me& v) {
  ordered_json j = ordered_json::object();
  j["userId"] = v.UserID;
  j["tenant"] = v.Tenant;
  j["email"] = v.Email;
  j["linearId"] = v.LinearID;
  j["linearName"] = v.LinearName;
  j["linearUrl"] = v.LinearURL;
  j["machine"] = v.Machine;
  putIfSet(j, "teams", v.Teams);
  return j;
}

Result<void> fromJSON(const json& j, Me& out) {
  Fields f(j, "Me");
  f.text("userId", out.UserID);
  f.text("tenant", out.Tenant);
  f.text("email", out.Email);
  f.text("linearId", out.LinearID);
  f.text("linearName", out.LinearName);
  f.text("linearUrl", out.LinearURL);
  f.text("machine", out.Machine);
  f.texts("teams", out.Teams);
  return f.result();
}

// ---- DeviceToken

ordered_json toJSON(const DeviceToken& v) {
  ordered_json j = ordered_json::object();
  j["status"] = v.Status;
  putIfSet(j, "token", v.Token);
  if (v.Me) j["me"] = toJSON(*v.Me);
  return j;
}

Result<void> fromJSON(const json& j, DeviceToken& out) {
  Fields f(j, "DeviceToken");
  f.text("status", out.Status);
  f.text("token", out.Token);
  f.object("me", out.Me);
  return f.result();
}

// ---- Hello

ordered_json toJSON(const Hello& v) {
  ordered_json j = ordered_json::object();
  j["repo"] = v.Repo;
  j["machine"] = v.Machine;
  j["version"] = v.Version;
  putIfSet(j, "teamKey", v.TeamKey);
  return j;
}

Result<void> fromJSON(const json& j, Hello& out) {
  Fields f(j, "Hello");
  f.text("repo", out.Repo);
  f.text("machine", out.Machine);
  f.text("version", out.Version);
  f.text("teamKey", out.TeamKey);
  return f.result();
}

// ---- RepoInfo

ordered_json toJSON(const RepoInfo& v) {
  ordered_json j = ordered_json::object();
  j["repo"] = v.Repo;
  j["alias"] = v.Alias;
  j["description"] = v.Description;
  j["teams"] = textList(v.Teams);
  j["defaultFor"] = textList(v.DefaultFor);
  return j;
}

Result<void> fromJSON(const json& j, RepoInfo& out) {
  Fields f(j, "RepoInfo");
  f.text("repo", out.Repo);
  f.text("alias", out.Alias);
  f.text("description", out.Description);
  f.texts("teams", out.Teams);
  f.texts("defaultFor", out.DefaultFor);
  return f.result();
}

// ---- Event, Events

ordered_json toJSON(const Event& v) {
  ordered_json j = ordered_json::object();
  j["id"] = static_cast<long long>(v.ID);
  j["kind"] = v.Kind;
  putIfSet(j, "issue", v.Issue);
  putIfSet(j, "issueId", v.IssueID);
  putIfSet(j, "agentSessionId", v.AgentSessionID);
  putIfSet(j, "projectId", v.ProjectID);
  putIfSet(j, "text", v.Text);
  putIfSet(j, "signal", v.Signal);
  putIfSet(j, "branch", v.Branch);
  putIfSet(j, "repo", v.Repo);
  if (!v.Repos.empty()) j["repos"] = recordList(v.Repos);
  j["at"] = text::rfc3339(v.At);
  return j;
}

Result<void> fromJSON(const json& j, Event& out) {
  Fields f(j, "Event");
  long long id = out.ID;
  f.integer("id", id);
  out.ID = id;
  f.text("kind", out.Kind);
  f.text("issue", out.Issue);
  f.text("issueId", out.IssueID);
  f.text("agentSessionId", out.AgentSessionID);
  f.text("projectId", out.ProjectID);
  f.text("text", out.Text);
  f.text("signal", out.Signal);
  f.text("branch", out.Branch);
  f.text("repo", out.Repo);
  f.list("repos", out.Repos);
  f.time("at", out.At);
  return f.result();
}

ordered_json toJSON(const Events& v) {
  ordered_json j = ordered_json::object();
  j["events"] = recordList(v.Events);
  return j;
}

Result<void> fromJSON(const json& j, Events& out) {
  Fields f(j, "Events");
  f.list("events", out.Events);
  return f.result();
}

// ---- Lease

ordered_json toJSON(const Lease& v) {
  ordered_json j = ordered_json::object();
  j["ref"] = v.Ref;
  j["granted"] = v.Granted;
  putIfSet(j, "holder", v.Holder);
  putIfSet(j, "reason", v.Reason);
  return j;
}

Result<void> fromJSON(const json& j, Lease& out) {
  Fields f(j, "Lease");
  f.text("ref", out.Ref);
  f.boolean("granted", out.Granted);
  f.text("holder", out.Holder);
  f.text("reason", out.Reason);
  return f.result();
}

// ---- Dispatch

ordered_json toJSON(const Dispatch& v) {
  ordered_json j = ordered_json::object();
  j["ref"] = v.Ref;
  putIfSet(j, "repo", v.Repo);
  j["status"] = v.Status;
  putIfSet(j, "message", v.Message);
  return j;
}

Result<void> fromJSON(const json& j, Dispatch& out) {
  Fields f(j, "Dispatch");
  f.text("ref", out.Ref);
  f.text("repo", out.Repo);
  f.text("status", out.Status);
  f.text("message", out.Message);
  return f.result();
}

// ---- Repos, RepoRegistration, RepoHook

ordered_json toJSON(const Repos& v) {
  ordered_json j = ordered_json::object();
  j["repos"] = recordList(v.Repos);
  return j;
}

Result<void> fromJSON(const json& j, Repos& out) {
  Fields f(j, "Repos");
  f.list("repos", out.Repos);
  return f.result();
}

ordered_json toJSON(const RepoRegistration& v) {
  ordered_json j = ordered_json::object();
  j["repo"] = v.Repo;
  putIfSet(j, "alias", v.Alias);
  putIfSet(j, "description", v.Description);
  putIfSet(j, "teams", v.Teams);
  putIfSet(j, "defaultFor", v.DefaultFor);
  return j;
}

Result<void> fromJSON(const json& j, RepoRegistration& out) {
  Fields f(j, "RepoRegistration");
  f.text("repo", out.Repo);
  f.text("alias", out.Alias);
  f.text("description", out.Description);
  f.texts("teams", out.Teams);
  f.texts("defaultFor", out.DefaultFor);
  return f.result();
}

ordered_json toJSON(const RepoHook& v) {
  ordered_json j = ordered_json::object();
  j["url"] = v.URL;
  j["secret"] = v.Secret;
  j["verified"] = v.Verified;
  j["repo"] = v.Repo;
  j["alias"] = v.Alias;
  j["description"] = v.Description;
  j["teams"] = textList(v.Teams);
  j["defaultFor"] = textList(v.DefaultFor);
  putIfSet(j, "label", v.Label);
  return j;
}

Result<void> fromJSON(const json& j, RepoHook& out) {
  Fields f(j, "RepoHook");
  f.text("url", out.URL);
  f.text("secret", out.Secret);
  f.boolean("verified", out.Verified);
  f.text("repo", out.Repo);
  f.text("alias", out.Alias);
  f.text("description", out.Description);
  f.texts("teams", out.Teams);
  f.texts("defaultFor", out.DefaultFor);
  f.text("label", out.Label);
  return f.result();
}

// ---- SetupRequest, TeamSetup, SetupResponse

ordered_json toJSON(const SetupRequest& v) {
  ordered_json j = ordered_json::object();
  j["teamIds"] = textList(v.TeamIDs);
  return j;
}

Result<void> fromJSON(const json& j, SetupRequest& out) {
  Fields f(j, "SetupRequest");
  f.texts("teamIds", out.TeamIDs);
  return f.result();
}

ordered_json toJSON(const TeamSetup& v) {
  ordered_json j = ordered_json::object();
  j["team"] = v.Team;
  j["teamId"] = v.TeamID;
  j["created"] = textList(v.Created);
  j["missing"] = textList(v.Missing);
  putIfSet(j, "error", v.Error);
  putIfSet(j, "states", v.States);
  return j;
}

Result<void> fromJSON(const json& j, TeamSetup& out) {
  Fields f(j, "TeamSetup");
  f.text("team", out.Team);
  f.text("teamId", out.TeamID);
  f.texts("created", out.Created);
  f.texts("missing", out.Missing);
  f.text("error", out.Error);
  f.texts("states", out.States);
  return f.result();
}

ordered_json toJSON(const SetupResponse& v) {
  ordered_json j = ordered_json::object();
  j["teams"] = recordList(v.Teams);
  return j;
}

Result<void> fromJSON(const json& j, SetupResponse& out) {
  Fields f(j, "SetupResponse");
  f.list("teams", out.Teams);
  return f.result();
}

// ---- JobStatus, Status

ordered_json toJSON(const JobStatus& v) {
  ordered_json j = ordered_json::object();
  j["ref"] = v.Ref;
  j["kind"] = v.Kind;
  j["status"] = v.Status;
  putIfSet(j, "stage", v.Stage);
  putIfSet(j, "blockedBy", v.BlockedBy);
  putIfSet(j, "note", v.Note);
  j["updatedAt"] = text::rfc3339(v.UpdatedAt);
  return j;
}

Result<void> fromJSON(const json& j, JobStatus& out) {
  Fields f(j, "JobStatus");
  f.text("ref", out.Ref);
  f.text("kind", out.Kind);
  f.text("status", out.Status);
  f.text("stage", out.Stage);
  f.texts("blockedBy", out.BlockedBy);
  f.text("note", out.Note);
  f.time("updatedAt", out.UpdatedAt);
  return f.result();
}

ordered_json toJSON(const Status& v) {
  ordered_json j = ordered_json::object();
  j["jobs"] = recordList(v.Jobs);
  return j;
}

Result<void> fromJSON(const json& j, Status& out) {
  Fields f(j, "Status");
  f.list("jobs", out.Jobs);
  return f.result();
}

}  // namespace kep::protocol
