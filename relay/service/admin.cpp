#include "relay/service/admin.h"

#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <tuple>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/protocol/json.h"
#include "relay/service/service.h"
#include "relay/store/crypto.h"

namespace kep::relayd {
namespace {

using Row = std::vector<std::string>;

// Columns padded to their widest cell (counted in code points), two spaces apart; every cell
// from outside is escaped so no terminal control sequence gets through.
void table(std::ostream& out, const Row& head, const std::vector<Row>& rows) {
  auto width = [](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += text::decodeRune(s, i).second) ++n;
    return n;
  };
  std::vector<Row> all;
  all.push_back(head);
  for (const auto& r : rows) {
    Row clean;
    for (const auto& cell : r) clean.push_back(text::printable(cell));
    all.push_back(std::move(clean));
  }
  std::vector<std::size_t> w(head.size(), 0);
  for (const auto& r : all) {
    for (std::size_t i = 0; i < r.size() && i < w.size(); ++i) w[i] = std::max(w[i], width(r[i]));
  }
  for (const auto& r : all) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(w[i] - width(r[i]) + 2, ' ');
    }
    out << line << "\n";
  }
}

std::string when(store::Millis ms) {
  if (ms <= 0) return "never";
  return text::rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::string list(const std::vector<std::string>& v) { return v.empty() ? "-" : text::join(v, ","); }

int failed(std::ostream& err, const Error& e) {
  err << "kep-relay: " << e.message() << "\n";
  return 1;
}

// New secrets for a repository's GitHub webhook, one per organization that registered it (a
// secret shared between organizations would let one's hook pass as the other's). Printed for
// the admin to paste into GitHub; machines of the organization read it as any registration.
int rotateHook(store::Store& store, const std::string& name, const AdminSettings& settings, std::ostream& out,
               std::ostream& err) {
  auto all = store.repos(0);
  if (!all) return failed(err, all.error());
  auto orgs = store.organizations();
  if (!orgs) return failed(err, orgs.error());
  int rotated = 0;
  for (const auto& r : *all) {
    if (text::lower(r.name) != text::lower(name)) continue;
    auto changed = store.rotateRepoSecret(r.org_id, r.name, crypto::randomHex(32));
    if (!changed) return failed(err, changed.error());
    if (!*changed) continue;
    std::string org = "-";
    for (const auto& o : *orgs) {
      if (o.id == r.org_id) org = o.name.empty() ? o.url_key : o.name;
    }
    const std::string url =
        (settings.public_url.empty() ? std::string("<public URL>") : settings.public_url) + "/webhooks/github/" + r.name;
    out << "New webhook secret for " << text::printable(r.name) << " (" << text::printable(org)
        << "): " << (*changed)->secret << "\n"
        << "Set it as the secret of the repository's webhook " << text::printable(url)
        << " on GitHub (Settings, Webhooks, Edit). From now on the old secret is refused; the hook shows as not\n"
        << "verified until GitHub's next ping (Recent Deliveries, Redeliver, or kep init).\n";
    ++rotated;
  }
  if (rotated == 0) return failed(err, errorf("no registered repository {}", text::quote(name)));
  return 0;
}

// Seals the stored Linear tokens with a new key. The relays must be stopped meanwhile: one
// still running would seal a refreshed token with the old key (the store refuses to overwrite
// a token that changed under it, so nothing is lost, but the rotation then fails).
int rotateKey(store::Store& store, const std::string& new_file_arg, const AdminSettings& settings, std::ostream& out,
              std::ostream& err) {
  if (settings.secret_key_file.empty() || !fs::exists(settings.secret_key_file)) {
    return failed(err, errorf("KEP_RELAY_SECRET_KEY_FILE {} does not exist: there is no key to rotate from",
                              text::quote(settings.secret_key_file)));
  }
  const std::string new_file = fs::absolute(new_file_arg);
  if (new_file == fs::absolute(settings.secret_key_file)) {
    return failed(err, errorf("{} is the key in use: name a new file (it is made when missing)", text::quote(new_file)));
  }
  auto old_key = crypto::Sealer::fromKeyFile(settings.secret_key_file);
  if (!old_key) return failed(err, old_key.error());
  const bool made = !fs::exists(new_file);
  auto new_key = crypto::Sealer::fromKeyFile(new_file);
  if (!new_key) return failed(err, new_key.error());
  auto n = store.resealTokens([&](const store::Organization& o) -> Result<std::pair<std::string, std::string>> {
    std::pair<std::string, std::string> sealed;
    for (auto [in, ctx, dst] : {std::tuple{&o.access_token, "access:", &sealed.first},
                                std::tuple{&o.refresh_token, "refresh:", &sealed.second}}) {
      if (in->empty()) continue;
      auto plain = old_key->open(*in, ctx + o.linear_id);
      if (!plain) {
        return failf("the key in {} cannot read the tokens stored for {}: is it the key the relays use?",
                     text::quote(settings.secret_key_file), text::quote(o.name.empty() ? o.linear_id : o.name));
      }
      auto again = new_key->seal(*plain, ctx + o.linear_id);
      if (!again) return fail(again.error());
      *dst = std::move(*again);
    }
    return sealed;
  });
  if (!n) {
    if (made) ::unlink(new_file.c_str());
    return failed(err, n.error());
  }
  out << "Sealed the Linear tokens of " << *n << (*n == 1 ? " organization" : " organizations") << " with the key in "
      << text::quote(new_file) << ".\n"
      << "Set KEP_RELAY_SECRET_KEY_FILE=" << new_file
      << " for every relay (copy the file to each, mode 0600) before starting them;\n"
      << "a relay given the old key now refuses to start. Keep the old file until they run, then delete it.\n";
  return 0;
}

}  // namespace

int admin(store::Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
          const AdminSettings& settings) {
  if (args.empty()) {
    err << kAdminUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  auto usage = [&] {
    err << kAdminUsage;
    return 2;
  };
  if (cmd == "machines" && args.size() == 1) {
    auto ms = store.machines(0, false);
    if (!ms) return failed(err, ms.error());
    auto leases = store.leases(0);
    if (!leases) return failed(err, leases.error());
    std::vector<Row> rows;
    for (const auto& mv : *ms) {
      const auto n = std::count_if(leases->begin(), leases->end(),
                                   [&](const store::LeaseView& l) { return l.machine_id == mv.machine.id; });
      std::string name = std::to_string(mv.machine.id) + (mv.machine.name.empty() ? "" : " " + mv.machine.name);
      rows.push_back({name, mv.person_email, mv.machine.repo.empty() ? "-" : mv.machine.repo,
                      mv.machine.version.empty() ? "-" : mv.machine.version, when(mv.machine.last_seen),
                      std::to_string(n)});
    }
    table(out, {"MACHINE", "PERSON", "REPO", "VERSION", "LAST SEEN", "LEASES"}, rows);
    return 0;
  }
  if (cmd == "revoke" && args.size() == 2) {
    auto ms = store.machines(0, false);
    if (!ms) return failed(err, ms.error());
    std::vector<store::Id> hits;
    auto id = text::parseInt(args[1]);
    for (const auto& mv : *ms) {
      if ((id && mv.machine.id == *id) || (!id && mv.machine.name == args[1])) hits.push_back(mv.machine.id);
    }
    if (hits.empty()) return failed(err, errorf("no signed-in machine {}", text::quote(args[1])));
    if (hits.size() > 1) {
      std::vector<std::string> ids;
      for (auto h : hits) ids.push_back(std::to_string(h));
      return failed(err, errorf("{} names {} machines (ids {}): revoke one by its id", text::quote(args[1]), hits.size(),
                                text::join(ids, ", ")));
    }
    auto r = store.revokeMachine(hits[0], service::nowMillis());
    if (!r) return failed(err, r.error());
    out << "Revoked machine " << hits[0] << "; its leases are released.\n";
    return 0;
  }
  if ((cmd == "suspend" || cmd == "unsuspend") && args.size() == 2) {
    auto n = store.setSuspended(args[1], cmd == "suspend");
    if (!n) return failed(err, n.error());
    if (*n == 0) return failed(err, errorf("nobody signed in with {}", text::quote(args[1])));
    out << (cmd == "suspend" ? "Suspended " : "Restored ") << text::printable(args[1]) << ".\n";
    return 0;
  }
  if (cmd == "leases" && args.size() == 1) {
    auto ls = store.leases(0);
    if (!ls) return failed(err, ls.error());
    std::vector<Row> rows;
    for (const auto& l : *ls) {
      rows.push_back({l.ref, std::to_string(l.machine_id) + (l.machine_name.empty() ? "" : " " + l.machine_name),
                      l.person_email, when(l.granted_at)});
    }
    table(out, {"REF", "MACHINE", "PERSON", "SINCE"}, rows);
    return 0;
  }
  if (cmd == "release" && args.size() == 2) {
    auto n = store.forceRelease(args[1]);
    if (!n) return failed(err, n.error());
    if (*n == 0) return failed(err, errorf("no lease {}", text::quote(args[1])));
    out << "Released " << text::printable(args[1]) << ".\n";
    return 0;
  }
  if (cmd == "events") {
    store::Id machine = 0;
    long long last = 20;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (i + 1 >= args.size()) return usage();
      auto v = text::parseInt(args[i + 1]);
      if (!v || *v <= 0) return usage();
      if (args[i] == "--machine") machine = *v;
      else if (args[i] == "--last") last = std::min<long long>(*v, 10000);
      else return usage();
      ++i;
    }
    auto evs = store.lastEvents(machine, static_cast<int>(last));
    if (!evs) return failed(err, evs.error());
    std::vector<Row> rows;
    for (const auto& e : *evs) {
      std::string what;
      if (auto ev = protocol::decode<protocol::Event>(e.body)) {
        what = !ev->Issue.empty() ? ev->Issue : !ev->ProjectID.empty() ? ev->ProjectID : ev->Branch;
      }
      rows.push_back({std::to_string(e.id), e.kind, std::to_string(e.machine_id), what.empty() ? "-" : what, when(e.at)});
    }
    table(out, {"ID", "KIND", "MACHINE", "ABOUT", "AT"}, rows);
    return 0;
  }
  if (cmd == "deliveries") {
    long long last = 50;
    if (args.size() == 3 && args[1] == "--last") {
      auto v = text::parseInt(args[2]);
      if (!v || *v <= 0) return usage();
      last = std::min<long long>(*v, 10000);
    } else if (args.size() != 1) {
      return usage();
    }
    auto ds = store.deliveries(0, static_cast<int>(last));
    if (!ds) return failed(err, ds.error());
    auto orgs = store.organizations();
    if (!orgs) return failed(err, orgs.error());
    auto orgName = [&](store::Id id) -> std::string {
      for (const auto& o : *orgs) {
        if (o.id == id) return o.name.empty() ? o.url_key : o.name;
      }
      return "-";
    };
    std::vector<Row> rows;
    // Oldest first, as a log reads.
    for (auto it = ds->rbegin(); it != ds->rend(); ++it) {
      rows.push_back({when(it->received_at), it->source, it->kind.empty() ? "-" : it->kind,
                      it->action.empty() ? "-" : it->action, orgName(it->org_id), it->outcome});
    }
    table(out, {"RECEIVED", "FROM", "TYPE", "ACTION", "ORGANIZATION", "OUTCOME"}, rows);
    return 0;
  }
  if (cmd == "rotate-hook" && args.size() == 2) return rotateHook(store, args[1], settings, out, err);
  if (cmd == "rotate-key" && args.size() == 2) return rotateKey(store, args[1], settings, out, err);
  if (cmd == "repos" && args.size() == 1) {
    auto rs = store.repos(0);
    if (!rs) return failed(err, rs.error());
    std::vector<Row> rows;
    for (const auto& r : *rs) {
      rows.push_back({r.name, r.alias.empty() ? "-" : r.alias, list(r.teams), list(r.default_for),
                      r.verified ? "yes" : "no"});
    }
    table(out, {"REPO", "ALIAS", "TEAMS", "DEFAULT FOR", "VERIFIED"}, rows);
    return 0;
  }
  return usage();
}

}  // namespace kep::relayd
