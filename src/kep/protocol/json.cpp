#include "kep/protocol/json.h"

#include <algorithm>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kep/base/json_read.h"
#include "kep/base/text.h"

namespace kep::protocol {

using nlohmann::json;

namespace {

// How a JSON value's kind reads in a decoding error.
const char* kindName(const json& v) {
  static constexpr jsonread::KindWords kWords{
      "null", "an object", "a list", "text", "true or false", "a number", "an unknown value"};
  return jsonread::kindName(v, kWords);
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

  // Any whole-number member reads through a long long, the widest the wire carries.
  template <std::integral I>
  void integer(const char* name, I& out) {
    long long x = static_cast<long long>(out);
    wholeNumber(name, x);
    out = static_cast<I>(x);
  }

  // Decoding reads a member the same way whether or not encoding leaves it out when empty.
  void textIfSet(const char* name, std::string& out) { text(name, out); }
  void textsIfSet(const char* name, std::vector<std::string>& out) { texts(name, out); }
  template <class T>
  void listIfSet(const char* name, std::vector<T>& out) {
    list(name, out);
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
    // The text itself stays out of the error: it is outside data.
    if (!t) return fault(fmt::format("member {}: not an RFC 3339 time", text::quote(name)));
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
  void wholeNumber(const char* name, long long& out) {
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

// Writes the members of one object in the order they are visited. The *IfSet members are left
// out when empty; the others are always written.
class Writer {
 public:
  void text(const char* name, const std::string& v) { j_[name] = v; }
  void textIfSet(const char* name, const std::string& v) {
    if (!v.empty()) j_[name] = v;
  }
  void boolean(const char* name, bool v) { j_[name] = v; }
  template <std::integral I>
  void integer(const char* name, I v) {
    j_[name] = static_cast<long long>(v);
  }
  void time(const char* name, const Time& v) { j_[name] = text::rfc3339(v); }
  void texts(const char* name, const std::vector<std::string>& v) {
    ordered_json a = ordered_json::array();
    for (const auto& s : v) a.push_back(s);
    j_[name] = std::move(a);
  }
  void textsIfSet(const char* name, const std::vector<std::string>& v) {
    if (!v.empty()) texts(name, v);
  }
  template <class T>
  void list(const char* name, const std::vector<T>& v) {
    ordered_json a = ordered_json::array();
    for (const auto& item : v) a.push_back(toJSON(item));
    j_[name] = std::move(a);
  }
  template <class T>
  void listIfSet(const char* name, const std::vector<T>& v) {
    if (!v.empty()) list(name, v);
  }
  template <class T>
  void object(const char* name, const std::optional<T>& v) {
    if (v) j_[name] = toJSON(*v);
  }

  ordered_json take() { return std::move(j_); }

 private:
  ordered_json j_ = ordered_json::object();
};

// Each record lists its members once, in wire order; members(Writer&, const R&) encodes and
// members(Fields&, R&) decodes.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <class R>
ordered_json encodeRecord(const R& r) {
  Writer w;
  members(w, r);
  return w.take();
}

template <class R>
Result<void> decodeRecord(const json& j, R& out, const char* record) {
  Fields f(j, record);
  members(f, out);
  return f.result();
}

// ---- DeviceStart, Me, DeviceToken, Hello

template <class V, RecordOf<DeviceStart> R>
void members(V& v, R& r) {
  v.text("deviceCode", r.DeviceCode);
  v.text("userCode", r.UserCode);
  v.text("verificationUrl", r.VerificationURL);
  v.integer("interval", r.IntervalSeconds);
  v.integer("expiresIn", r.ExpiresIn);
}

template <class V, RecordOf<Me> R>
void members(V& v, R& r) {
  v.text("userId", r.UserID);
  v.text("tenant", r.Tenant);
  v.text("email", r.Email);
  v.text("linearId", r.LinearID);
  v.text("linearName", r.LinearName);
  v.text("linearUrl", r.LinearURL);
  v.text("machine", r.Machine);
  v.textsIfSet("teams", r.Teams);
}

template <class V, RecordOf<DeviceToken> R>
void members(V& v, R& r) {
  v.text("status", r.Status);
  v.textIfSet("token", r.Token);
  v.object("me", r.Me);
}

template <class V, RecordOf<Hello> R>
void members(V& v, R& r) {
  v.text("repo", r.Repo);
  v.text("machine", r.Machine);
  v.text("version", r.Version);
  v.textIfSet("teamKey", r.TeamKey);
}

// ---- RepoInfo, Event, Events

template <class V, RecordOf<RepoInfo> R>
void members(V& v, R& r) {
  v.text("repo", r.Repo);
  v.text("alias", r.Alias);
  v.text("description", r.Description);
  v.texts("teams", r.Teams);
  v.texts("defaultFor", r.DefaultFor);
}

template <class V, RecordOf<Event> R>
void members(V& v, R& r) {
  v.integer("id", r.ID);
  v.text("kind", r.Kind);
  v.textIfSet("issue", r.Issue);
  v.textIfSet("issueId", r.IssueID);
  v.textIfSet("agentSessionId", r.AgentSessionID);
  v.textIfSet("projectId", r.ProjectID);
  v.textIfSet("text", r.Text);
  v.textIfSet("signal", r.Signal);
  v.textIfSet("branch", r.Branch);
  v.textIfSet("repo", r.Repo);
  v.listIfSet("repos", r.Repos);
  v.time("at", r.At);
}

template <class V, RecordOf<Events> R>
void members(V& v, R& r) {
  v.list("events", r.Events);
}

// ---- Lease, Dispatch

template <class V, RecordOf<Lease> R>
void members(V& v, R& r) {
  v.text("ref", r.Ref);
  v.boolean("granted", r.Granted);
  v.textIfSet("holder", r.Holder);
  v.textIfSet("reason", r.Reason);
}

template <class V, RecordOf<Dispatch> R>
void members(V& v, R& r) {
  v.text("ref", r.Ref);
  v.textIfSet("repo", r.Repo);
  v.text("status", r.Status);
  v.textIfSet("message", r.Message);
}

// ---- Repos, RepoRegistration, RepoHook

template <class V, RecordOf<Repos> R>
void members(V& v, R& r) {
  v.list("repos", r.Repos);
}

template <class V, RecordOf<RepoRegistration> R>
void members(V& v, R& r) {
  v.text("repo", r.Repo);
  v.textIfSet("alias", r.Alias);
  v.textIfSet("description", r.Description);
  v.textsIfSet("teams", r.Teams);
  v.textsIfSet("defaultFor", r.DefaultFor);
}

template <class V, RecordOf<RepoHook> R>
void members(V& v, R& r) {
  v.text("url", r.URL);
  v.text("secret", r.Secret);
  v.boolean("verified", r.Verified);
  v.text("repo", r.Repo);
  v.text("alias", r.Alias);
  v.text("description", r.Description);
  v.texts("teams", r.Teams);
  v.texts("defaultFor", r.DefaultFor);
  v.textIfSet("label", r.Label);
}

// ---- SetupRequest, TeamSetup, SetupResponse

template <class V, RecordOf<SetupRequest> R>
void members(V& v, R& r) {
  v.texts("teamIds", r.TeamIDs);
}

template <class V, RecordOf<TeamSetup> R>
void members(V& v, R& r) {
  v.text("team", r.Team);
  v.text("teamId", r.TeamID);
  v.texts("created", r.Created);
  v.texts("missing", r.Missing);
  v.textIfSet("error", r.Error);
  v.textsIfSet("states", r.States);
}

template <class V, RecordOf<SetupResponse> R>
void members(V& v, R& r) {
  v.list("teams", r.Teams);
}

// ---- JobStatus, Status

template <class V, RecordOf<JobStatus> R>
void members(V& v, R& r) {
  v.text("ref", r.Ref);
  v.text("kind", r.Kind);
  v.text("status", r.Status);
  v.textIfSet("stage", r.Stage);
  v.textsIfSet("blockedBy", r.BlockedBy);
  v.textIfSet("note", r.Note);
  v.time("updatedAt", r.UpdatedAt);
}

template <class V, RecordOf<Status> R>
void members(V& v, R& r) {
  v.list("jobs", r.Jobs);
}

}  // namespace

Result<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return failf("parsing JSON: {}", jsonread::plainMessage(std::string_view(e.what())));
  }
}

// Encoders and decoders, each through the record's members() list above.
#define KEP_PROTOCOL_RECORD(T)                                   \
  ordered_json toJSON(const T& v) { return encodeRecord(v); }   \
  Result<void> fromJSON(const json& j, T& out) { return decodeRecord(j, out, #T); }

KEP_PROTOCOL_RECORD(DeviceStart)
KEP_PROTOCOL_RECORD(Me)
KEP_PROTOCOL_RECORD(DeviceToken)
KEP_PROTOCOL_RECORD(Hello)
KEP_PROTOCOL_RECORD(RepoInfo)
KEP_PROTOCOL_RECORD(Event)
KEP_PROTOCOL_RECORD(Events)
KEP_PROTOCOL_RECORD(Lease)
KEP_PROTOCOL_RECORD(Dispatch)
KEP_PROTOCOL_RECORD(Repos)
KEP_PROTOCOL_RECORD(RepoRegistration)
KEP_PROTOCOL_RECORD(RepoHook)
KEP_PROTOCOL_RECORD(SetupRequest)
KEP_PROTOCOL_RECORD(TeamSetup)
KEP_PROTOCOL_RECORD(SetupResponse)
KEP_PROTOCOL_RECORD(JobStatus)
KEP_PROTOCOL_RECORD(Status)

#undef KEP_PROTOCOL_RECORD

}  // namespace kep::protocol
