// Running the relay for real and keeping it healthy: the shipped systemd unit and guide,
// `kep-relay check`, rotating the key and a repository's webhook secret, access that ends by
// itself, the device sign-in limit and the purge.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "pg_database.h"
#include "relay/service/admin.h"
#include "relay/service/service.h"
#include "support/paths.h"
#include "world.h"

// The process environment, which withEnv copies for the child relay.
extern char** environ;

namespace kep::relayd::testing {
extern const char* const kRelayProgram;

namespace {

// Reads a file from the source tree; a file that cannot be opened gives an empty string, which is
// why callers assert the body is not empty.
std::string readSource(const std::string& rel) {
  std::ifstream in(std::string(kep::testing::paths::kSourceDir) + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A unit file as systemd reads it: sections of KEY=VALUE lines, comments and blank lines
// skipped, a key given twice keeping every value.
using Unit = std::map<std::string, std::multimap<std::string, std::string>>;
// Keys found before the first section header land under the section "". Example: "PrivateTmp =
// true" inside [Service] becomes u["Service"] holding ("PrivateTmp", "true"). A line without '='
// is dropped.
Unit parseUnit(const std::string& body) {
  Unit u;
  std::string section;
  for (auto line : text::split(body, "\n")) {
    std::string_view l = text::trim(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[' && l.back() == ']') {
      section = std::string(l.substr(1, l.size() - 2));
      continue;
    }
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    u[section].emplace(std::string(text::trim(l.substr(0, eq))), std::string(text::trim(l.substr(eq + 1))));
  }
  return u;
}

// Gives "" both for an absent key and for a key set to nothing.
std::string one(const Unit& u, const std::string& section, const std::string& key) {
  auto s = u.find(section);
  if (s == u.end()) return {};
  auto [a, b] = s->second.equal_range(key);
  // A multimap keeps values with equal keys in insertion order, so the element just before
  // equal_range's end is the value given last.
  return a == b ? std::string() : std::prev(b)->second;  // the last one wins, as in systemd
}

// Copies the test's environment minus every KEP_RELAY_ and LINEAR_ variable, then adds `extra`
// after it.
std::vector<std::string> withEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Nothing of the test's own environment decides what the relay reads.
    std::string_view v(*e);
    if (v.starts_with("KEP_RELAY_") || v.starts_with("LINEAR_")) continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST(Deploy, TheSystemdUnitRunsTheRelayHardenedWithItsSettingsFromAFile) {
  const std::string body = readSource("deploy/kep-relay.service");
  ASSERT_FALSE(body.empty());
  const Unit u = parseUnit(body);
  const std::string exec = one(u, "Service", "ExecStart");
  // Only "serve" follows the program, so every setting has to come from the environment file.
  ASSERT_TRUE(exec.ends_with("/kep-relay serve")) << exec;  // no setting, and no secret, in argv
  const std::string user = one(u, "Service", "User");
  EXPECT_FALSE(user.empty());
  EXPECT_NE(user, "root");
  EXPECT_EQ(one(u, "Service", "ProtectSystem"), "strict");
  EXPECT_EQ(one(u, "Service", "PrivateTmp"), "true");
  EXPECT_EQ(one(u, "Service", "NoNewPrivileges"), "true");
  EXPECT_EQ(one(u, "Service", "ProtectHome"), "true");
  EXPECT_FALSE(one(u, "Service", "EnvironmentFile").empty());
  EXPECT_FALSE(one(u, "Install", "WantedBy").empty());
  // The data folder is the one place it may write.
  const std::string env = one(u, "Service", "Environment");
  ASSERT_TRUE(env.starts_with("KEP_RELAY_DATA_DIR=")) << env;
  // The data directory named in Environment is the only ReadWritePaths entry, since
  // ProtectSystem=strict makes everything else read-only.
  EXPECT_EQ(one(u, "Service", "ReadWritePaths"), env.substr(std::string("KEP_RELAY_DATA_DIR=").size()));
  // StateDirectory is relative to /var/lib, so it has to name that same folder.
  EXPECT_EQ("/var/lib/" + one(u, "Service", "StateDirectory"), one(u, "Service", "ReadWritePaths"));

  kep::testing::TempDir dir;
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0 && ::access("/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed: the unit was only parsed";
  }
  // As systemd reads it, with the program where this build put it: no warning at all (an
  // unknown key or a bad value is only a warning to systemd, and a silent hole in the
  // hardening).
  std::string local = body;
  // Points every ExecStart at this build's relay, so the verify step finds an executable; each
  // search starts over from the beginning of the text.
  for (auto at = local.find("/usr/local/bin/kep-relay"); at != std::string::npos; at = local.find("/usr/local/bin/kep-relay")) {
    local.replace(at, std::strlen("/usr/local/bin/kep-relay"), kRelayProgram);
  }
  const std::string file = dir.write("kep-relay.service", local);
  shell::Options o;
  o.allow_exit = true;
  o.timeout = std::chrono::seconds(60);
  auto r = shell::Run(Context::background(), "systemd-analyze", {"verify", file}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Any output at all, even a warning with exit 0, fails: systemd only warns about an unknown key
  // or a bad value.
  EXPECT_EQ(r.out + r.err, "");

  // The check sees a fault: a mistyped value is reported.
  local.replace(local.find("PrivateTmp=true"), std::strlen("PrivateTmp=true"), "PrivateTmp=ture");
  auto bad = shell::Run(Context::background(), "systemd-analyze", {"verify", dir.write("kep-relay.service", local)}, o);
  EXPECT_NE((bad.out + bad.err).find("Failed to parse boolean value, ignoring: ture"), std::string::npos)
      << bad.out << bad.err;
}

// Every setting the relay reads is in the guide, with the default the code has.
TEST(Deploy, TheGuideNamesEverySettingWithItsDefault) {
  const std::string guide = readSource("docs/relay.md");
  ASSERT_FALSE(guide.empty());
  std::map<std::string, std::string> rows;  // setting → the guide's default cell
  for (auto line : text::split(guide, "\n")) {
    if (!line.starts_with("| `")) continue;
    // Splitting on '|' leaves cells[0] empty before the leading pipe: "| `A`, `B` | x | `d` |"
    // gives the names in cells[1] and the default in cells[3], and records both A and B with
    // "`d`".
    auto cells = text::split(line, "|");
    if (cells.size() < 4) continue;
    std::string_view names = text::trim(cells[1]);
    for (auto name : text::split(names, ",")) {
      std::string n(text::trim(name));
      // Only names wrapped in backticks count; the size check rules out a bare pair of backticks.
      if (n.size() > 2 && n.front() == '`' && n.back() == '`') rows[n.substr(1, n.size() - 2)] = std::string(text::trim(cells[3]));
    }
  }
  const std::string code = readSource("relay/config/settings.cpp");
  std::set<std::string> known;
  // Every quoted "KEP_RELAY_…" or "LINEAR_…" name (capitals and underscores).
  for (std::size_t at = code.find('"'); at != std::string::npos; at = code.find('"', at + 1)) {
    std::size_t end = at + 1;
    while (end < code.size() && (std::isupper(static_cast<unsigned char>(code[end])) || code[end] == '_')) ++end;
    const std::string name = code.substr(at + 1, end - at - 1);
    const bool named = (name.starts_with("KEP_RELAY_") && name.size() > std::strlen("KEP_RELAY_")) ||
                       (name.starts_with("LINEAR_") && name.size() > std::strlen("LINEAR_"));
    if (end < code.size() && code[end] == '"' && named) {
      known.insert(name);
      at = end;
    }
  }
  // A floor on the count, so the scan above cannot silently find nothing and pass every check
  // below.
  ASSERT_GE(known.size(), 18u) << "the settings are no longer read as quoted names in settings.cpp";
  for (const auto& k : known) EXPECT_TRUE(rows.contains(k)) << k << " is not in docs/relay.md's settings table";

  // A default-constructed Config holds the defaults that the code applies.
  const config::Config d;
  // Parses the first backticked word of a cell: "`25s` (…)" is read as "25s". Cells of two
  // characters or less give nullopt.
  auto dur = [](const std::string& cell) {
    return cell.size() > 2 ? config::parseDuration(cell.substr(1, cell.find('`', 1) - 1)) : std::nullopt;
  };
  EXPECT_EQ(dur(rows["KEP_RELAY_POLL_HOLD"]), d.poll_hold);
  EXPECT_EQ(dur(rows["KEP_RELAY_LEASE_TTL"]), d.lease_ttl);
  EXPECT_EQ(dur(rows["KEP_RELAY_HEADER_TIMEOUT"]), d.header_timeout);
  const std::map<std::string, std::string> said = {
      {"KEP_RELAY_LISTEN", d.listen_host + ":" + std::to_string(d.listen_port)},
      {"KEP_RELAY_PLANNED_STATUS", d.planned_status},
      {"KEP_RELAY_METRICS_ALLOW", d.metrics_allow},
      {"KEP_RELAY_LINEAR_URL", d.linear_url},
      {"KEP_RELAY_LINEAR_API_URL", d.linear_api_url},
      {"KEP_RELAY_LINEAR_MCP_URL", d.linear_mcp_url},
      {"KEP_RELAY_MACHINE_TOKEN_TTL",
       std::to_string(std::chrono::duration_cast<std::chrono::days>(d.machine_token_ttl).count())},
  };
  // The cell must begin with the default in backticks; anything after it, such as an explanation,
  // is allowed.
  for (const auto& [k, v] : said) EXPECT_TRUE(rows[k].starts_with("`" + v + "`")) << k << ": " << rows[k];
  // And the README points at the guide.
  EXPECT_NE(readSource("README.md").find("(docs/relay.md)"), std::string::npos);
}

class Operate : public RelayWorld {
 protected:
  // `kep-relay check` with the world's settings, changed by `extra`.
  shell::Output check(const std::vector<std::string>& extra) {
    // Runs `kep-relay check` as its own process against this world's database, key file and fake
    // Linear; the cases add their changes in `extra`.
    std::vector<std::string> env = {"KEP_RELAY_PUBLIC_URL=https://relay.example.test",
                                    "KEP_RELAY_DATA_DIR=" + cfg_.data_dir,
                                    "KEP_RELAY_DATABASE=sqlite:" + cfg_.sqlite_path,
                                    "KEP_RELAY_SECRET_KEY_FILE=" + cfg_.secret_key_file,
                                    "LINEAR_CLIENT_ID=" + std::string(FakeLinear::kClientId),
                                    "LINEAR_CLIENT_SECRET=" + std::string(FakeLinear::kClientSecret),
                                    "LINEAR_WEBHOOK_SECRET=w",
                                    "KEP_RELAY_LINEAR_URL=" + linear_->url(),
                                    "KEP_RELAY_LINEAR_API_URL=" + linear_->url()};
    env.insert(env.end(), extra.begin(), extra.end());
    shell::Options o;
    o.env = withEnv(env);
    o.allow_exit = true;
    o.timeout = std::chrono::seconds(120);
    return shell::Run(Context::background(), kRelayProgram, {"check"}, o);
  }
  // Runs an admin command in-process against the running relay's store and captures both streams;
  // the return value is the command's exit code.
  int admin(const std::vector<std::string>& args, std::string* out, std::string* err,
            const AdminSettings& s = {}) {
    std::ostringstream o, e;
    int code = relayd::admin(relay_->service().store(), args, o, e, s);
    *out = o.str();
    *err = e.str();
    return code;
  }
};

// Each line starts with its check's name, in this order.
std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> v;
  for (auto l : text::split(out, "\n")) {
    if (!l.empty()) v.emplace_back(l);
  }
  return v;
}

TEST_F(Operate, CheckPrintsOneLinePerCheckAndFailsWhenAnyFails) {
  install(bob());  // a sealed token in the database, for the key to read
  const std::string other_key = *dir_ / "other.key";
  {
    // A key file other than the one that sealed the tokens in the database.
    std::ofstream(other_key) << std::string(64, 'a') << "\n";
    ::chmod(other_key.c_str(), 0600);
  }
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> problems;  // the checks that fail, by their line's start
  };
  // Each case lists every check expected to fail. Linear out of reach fails both Linear checks; a
  // database that cannot open also fails the secret key check, since that check needs the stored
  // tokens.
  const std::vector<Case> cases = {
      {"all good", {}, {}},
      {"a wrong client secret", {"LINEAR_CLIENT_SECRET=not-it"}, {"Linear token endpoint: "}},
      {"another key", {"KEP_RELAY_SECRET_KEY_FILE=" + other_key}, {"Secret key: "}},
      {"no key file beside sealed tokens", {"KEP_RELAY_SECRET_KEY_FILE=" + (*dir_ / "missing.key")}, {"Secret key: "}},
      {"Linear out of reach", {"KEP_RELAY_LINEAR_API_URL=http://127.0.0.1:1"}, {"Linear token endpoint: ", "Linear GraphQL: "}},
      {"a plain-http public URL", {"KEP_RELAY_PUBLIC_URL=http://relay.example.test"}, {"Public URL: "}},
      // Its folder is a file: nothing can create the database there.
      {"a database that cannot open", {"KEP_RELAY_DATABASE=sqlite:" + (*dir_ / "other.key/relay.sqlite")},
       {"Database: ", "Secret key: "}},
  };
  const std::vector<std::string> order = {"Settings: ", "Public URL: ", "Database: ", "Secret key: ",
                                          "Linear token endpoint: ", "Linear GraphQL: "};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.env);
    auto lines = linesOf(r.out);
    // Every run prints all six lines in the same order, whether or not a check fails.
    ASSERT_EQ(lines.size(), order.size()) << r.out << r.err;
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_TRUE(lines[i].starts_with(order[i])) << lines[i];
    if (c.problems.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      // Schema version 6 is what the SQLite store reports; the key check counts the one
      // organization installed above.
      EXPECT_NE(r.out.find("Database: SQLite \"" + cfg_.sqlite_path + "\" answers (schema version 6)"), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("reads the stored tokens (1 organization)"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("accepts the client id and secret"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      // The summary says "1 problem … needs" for one failure and "N problems … need" for more.
      EXPECT_EQ(r.err, c.problems.size() == 1 ? "kep-relay: 1 problem above needs fixing before the relay can serve\n"
                                              : "kep-relay: " + std::to_string(c.problems.size()) +
                                                    " problems above need fixing before the relay can serve\n");
    }
    // No secret is ever printed.
    EXPECT_EQ(r.out.find(FakeLinear::kClientSecret), std::string::npos);
    EXPECT_EQ(r.out.find("not-it"), std::string::npos);
  }
  // The check made nothing: no key file where none was.
  EXPECT_FALSE(fs::exists(*dir_ / "missing.key"));

  // Settings that do not load are the check's lines.
  auto bad = check({"KEP_RELAY_POLL_HOLD=forever"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "Settings: KEP_RELAY_POLL_HOLD: \"forever\" is not a duration (like 25s, 5m or 24h)\n");
}

TEST_F(Operate, RotateHookGivesTheRepositoryANewSecretAndRefusesTheOldOne) {
  install(bob());
  const std::string token = signIn(bob());
  Reply reg = call("POST", "/v1/repos", token, R"({"repo":"acme/app","teams":["VEL"]})");
  ASSERT_EQ(reg.status, 200);
  // The registration answer carries the repository's webhook secret; a GitHub ping signed with it
  // marks the repository verified.
  const std::string old_secret = reg.body["secret"];
  const json ping = {{"zen", "Keep it simple."}, {"hook_id", 1}, {"repository", {{"full_name", "acme/app"}}}};
  ASSERT_EQ(githubHook("acme/app", old_secret, "ping", "d-1", ping).status, 200);
  // A POST with only the repository name reads the current entry back, here with verified true.
  ASSERT_EQ(call("POST", "/v1/repos", token, R"({"repo":"acme/app"})").body["verified"], true);

  std::string out, err;
  AdminSettings s;
  s.public_url = "https://relay.example.test";
  // The repository name matches regardless of case; the new secret and the webhook URL built from
  // public_url are printed for the operator.
  ASSERT_EQ(admin({"rotate-hook", "ACME/App"}, &out, &err, s), 0) << err;
  // What kep init and kep check read: the new secret, not verified until GitHub's next ping.
  Reply now = call("POST", "/v1/repos", token, R"({"repo":"acme/app"})");
  const std::string new_secret = now.body["secret"];
  EXPECT_NE(new_secret, old_secret);
  EXPECT_EQ(new_secret.size(), 64u);
  // A new secret clears verified until GitHub pings with it.
  EXPECT_EQ(now.body["verified"], false);
  EXPECT_NE(out.find("New webhook secret for acme/app (Acme): " + new_secret + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("https://relay.example.test/webhooks/github/acme/app"), std::string::npos) << out;

  // After rotation the old secret's signature is refused with 401 and does not mark the repository
  // verified.
  EXPECT_EQ(githubHook("acme/app", old_secret, "ping", "d-2", ping).status, 401);
  EXPECT_EQ(call("POST", "/v1/repos", token, R"({"repo":"acme/app"})").body["verified"], false);
  EXPECT_EQ(githubHook("acme/app", new_secret, "ping", "d-3", ping).status, 200);
  EXPECT_EQ(call("POST", "/v1/repos", token, R"({"repo":"acme/app"})").body["verified"], true);

  // An unknown repository exits 1 with one line; a missing argument exits 2.
  EXPECT_EQ(admin({"rotate-hook", "acme/nothing"}, &out, &err), 1);
  EXPECT_EQ(err, "kep-relay: no registered repository \"acme/nothing\"\n");
  EXPECT_EQ(admin({"rotate-hook"}, &out, &err), 2);
}

// Rotation reseals both organizations' Linear tokens with a new key, and refuses, changing
// nothing, whenever the current key cannot open them.
TEST_F(Operate, RotateKeySealsEveryTokenWithTheNewKeyAndTheOldKeyIsRefused) {
  install(bob());
  install(eve());
  const std::string old_key = cfg_.secret_key_file;
  std::string out, err;
  AdminSettings s{old_key, ""};
  // Refused without changing anything: the key in use, a key that is not the one in use.
  EXPECT_EQ(admin({"rotate-key", old_key}, &out, &err, s), 1);
  EXPECT_NE(err.find("is the key in use"), std::string::npos) << err;
  const std::string wrong = *dir_ / "wrong.key";
  {
    std::ofstream(wrong) << std::string(64, 'b') << "\n";
    ::chmod(wrong.c_str(), 0600);
  }
  // With the wrong current key no token opens, so the rotation fails, and the new key file it made
  // is removed again.
  EXPECT_EQ(admin({"rotate-key", *dir_ / "unused.key"}, &out, &err, AdminSettings{wrong, ""}), 1);
  EXPECT_NE(err.find("cannot read the tokens stored for"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(*dir_ / "unused.key"));  // a key made for a failed rotation goes again
  // A current key file that does not exist fails too.
  EXPECT_EQ(admin({"rotate-key", *dir_ / "x.key"}, &out, &err, AdminSettings{*dir_ / "absent.key", ""}), 1);

  const std::string new_key = *dir_ / "keys/secret-2.key";
  ASSERT_EQ(admin({"rotate-key", new_key}, &out, &err, s), 0) << err;
  EXPECT_NE(out.find("Sealed the Linear tokens of 2 organizations"), std::string::npos) << out;
  struct stat st{};
  ASSERT_EQ(::stat(new_key.c_str(), &st), 0);
  // The new key file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The new key opens the very tokens Linear handed out; the old one opens none.
  auto fresh = crypto::Sealer::fromKeyFile(new_key);
  auto stale = crypto::Sealer::fromKeyFile(old_key);
  ASSERT_TRUE(fresh && stale);
  auto orgs = relay_->service().store().organizations();
  ASSERT_TRUE(orgs.has_value());
  ASSERT_EQ(orgs->size(), 2u);
  const auto handed = linear_->appTokens();
  for (const auto& o : *orgs) {
    // Each token is opened with the label it must have been sealed under, its kind followed by the
    // organization's Linear id.
    auto a = fresh->open(o.access_token, "access:" + o.linear_id);
    ASSERT_TRUE(a.has_value()) << o.name;
    // The opened access token has to be one that the fake Linear really handed out, so its plain
    // value came through the reseal unchanged.
    EXPECT_NE(std::find(handed.begin(), handed.end(), *a), handed.end());
    EXPECT_TRUE(fresh->open(o.refresh_token, "refresh:" + o.linear_id).has_value());
    EXPECT_FALSE(stale->open(o.access_token, "access:" + o.linear_id).has_value());
  }

  // A relay given the old key refuses to start, with its one line; the new key starts it.
  stop();
  // The relay reads the stored tokens at start, so a stale key stops it with that message.
  auto refused = Relay::start(cfg_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("cannot read the Linear tokens stored for"), std::string::npos);
  cfg_.secret_key_file = new_key;
  start();
  // And the tokens work for Linear calls (a GraphQL call with the stored token).
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30));
  auto answer = relay_->service().tokens().graphql(ctx, (*orgs)[0].id, "query { viewer { id } }", json::object());
  cancel();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // A status other than 401 shows Linear accepted the token opened with the new key.
  EXPECT_NE(answer->status, 401);
}

TEST_F(Operate, AMachineTokenUnusedLongerThanItsLifetimeEndsForGood) {
  stop();
  // A 1-second lifetime makes the token expire during the wait below.
  cfg_.machine_token_ttl = std::chrono::seconds(1);
  start();
  install(bob());
  const std::string token = signIn(bob());
  ASSERT_TRUE(waitUntil([&] { return call("GET", "/v1/me", token).status == 401; }, std::chrono::seconds(30)));
  // It ended for good: revoked (its leases with it), even for a relay that allows longer.
  stop();
  cfg_.machine_token_ttl = std::chrono::days(90);
  start();
  Reply r = call("GET", "/v1/me", token);
  EXPECT_EQ(r.status, 401);
  auto live = relay_->service().store().machines(0, false);
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->empty());
  // A machine in use keeps working.
  const std::string fresh = signIn(bob());
  EXPECT_EQ(call("GET", "/v1/me", fresh).status, 200);
}

TEST_F(Operate, SomeoneWhoLeftTheLinearWorkspaceIsSuspendedOnTheirNextRequest) {
  install(bob());
  const std::string b = signIn(bob());
  const std::string a = signIn(ann());
  ASSERT_EQ(call("GET", "/v1/me", b).status, 200);
  // A held poll of Bob's ends too.
  std::thread held([&] { EXPECT_EQ(call("GET", "/v1/events?after=999999999999999", b).status, 403); });
  // A User update with active false, for Bob's Linear id, suspends him; ann's requests keep
  // working.
  ASSERT_EQ(linearHook(linearEnvelope("User", "update", {{"createdAt", "2026-01-01T00:00:01.000Z"}, {"data", {{"id", "u-bob"}, {"active", false},
                                                                   {"email", "bob@acme.test"}}}}))
                .status,
            200);
  held.join();
  EXPECT_EQ(call("GET", "/v1/me", b).status, 403);
  EXPECT_EQ(call("GET", "/v1/me", a).status, 200);
  // An update that leaves someone active changes nothing; a removal suspends.
  ASSERT_EQ(linearHook(linearEnvelope("User", "update", {{"createdAt", "2026-01-01T00:00:02.000Z"}, {"data", {{"id", "u-ann"}, {"active", true}}}})).status, 200);
  EXPECT_EQ(call("GET", "/v1/me", a).status, 200);
  ASSERT_EQ(linearHook(linearEnvelope("User", "remove", {{"createdAt", "2026-01-01T00:00:03.000Z"}, {"data", {{"id", "u-ann"}}}})).status, 200);
  EXPECT_EQ(call("GET", "/v1/me", a).status, 403);
  // Coming back is the admin's decision, not a webhook's.
  ASSERT_EQ(linearHook(linearEnvelope("User", "update", {{"createdAt", "2026-01-01T00:00:04.000Z"}, {"data", {{"id", "u-bob"}, {"active", true}}}})).status, 200);
  EXPECT_EQ(call("GET", "/v1/me", b).status, 403);
  std::string out, err;
  ASSERT_EQ(admin({"unsuspend", "bob@acme.test"}, &out, &err), 0) << err;
  EXPECT_EQ(call("GET", "/v1/me", b).status, 200);
}

TEST_F(Operate, StartingSignInsIsLimitedPerAddress) {
  int allowed = 0;
  Reply last;
  // Device sign-ins are started from one address until the first refusal; the loop stops there.
  for (int i = 0; i < 40; ++i) {
    last = call("POST", "/v1/device", "");
    if (last.status != 200) break;
    ++allowed;
  }
  // 30 are allowed, and the 31st gets 429 with a Retry-After of 1 to 61 seconds.
  EXPECT_EQ(allowed, 30);
  EXPECT_EQ(last.status, 429);
  auto retry = last.headers.find("Retry-After");
  ASSERT_NE(retry, last.headers.end());
  auto secs = text::parseInt(retry->second);
  ASSERT_TRUE(secs.has_value());
  EXPECT_GE(*secs, 1);
  EXPECT_LE(*secs, 61);
}

TEST_F(Operate, WhatOutlivedItsUseIsPurgedWhenTheRelayStarts) {
  install(bob());
  const std::string token = signIn(bob());
  store::Store& st = relay_->service().store();
  // Times in milliseconds; day is 86,400,000.
  const store::Millis now = service::nowMillis(), day = 24LL * 3600 * 1000;
  auto me = st.machines(0, false);
  ASSERT_TRUE(me.has_value() && me->size() == 1);
  const store::Id machine = (*me)[0].machine.id;
  // A device code made two days ago that expired 15 minutes (900000ms) after that.
  ASSERT_TRUE(st.createDeviceCode("old-hash", "BCDFGHJK", now - 2 * day, now - 2 * day + 900000).has_value());
  // A delivery 8 days old, and below two events, one 31 days old and one from now.
  ASSERT_TRUE(st.addDelivery(store::Delivery{"old-delivery", "linear", "Issue", "update", "ignored", 0, now - 8 * day})
                  .has_value());
  auto old_event = st.appendEvent((*me)[0].machine.org_id, machine, "merged", R"({"kind":"merged"})", now - 31 * day);
  auto new_event = st.appendEvent((*me)[0].machine.org_id, machine, "merged", R"({"kind":"merged"})", now);
  ASSERT_TRUE(old_event && new_event);
  // The purge runs when the relay starts, so a restart triggers it.
  stop();
  start();
  store::Store& again = relay_->service().store();
  // The events go last.
  EXPECT_TRUE(waitUntil([&] {
    auto evs = again.eventsAfter(machine, 0, 100);
    return evs && evs->size() == 1;
  }));
  auto dev = again.deviceByHash("old-hash");
  ASSERT_TRUE(dev.has_value());
  // The lookup worked (outer has_value) and found no device code (the inner optional is empty).
  EXPECT_FALSE(dev->has_value());
  auto ds = again.deliveries(0, 100);
  ASSERT_TRUE(ds.has_value());
  EXPECT_TRUE(std::none_of(ds->begin(), ds->end(), [](const store::Delivery& d) { return d.identity == "old-delivery"; }));
  auto evs = again.eventsAfter(machine, 0, 100);
  ASSERT_TRUE(evs.has_value());
  ASSERT_EQ(evs->size(), 1u);
  EXPECT_EQ((*evs)[0].id, *new_event);
  // The machine that is still in use survives the purge.
  EXPECT_EQ(call("GET", "/v1/me", token).status, 200);
}

// The store's new queries, on both databases.
class OperateStore : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    // newTestStore may skip the test, for instance when no PostgreSQL is at hand, or fail it; in
    // either case nothing more is set up.
    newTestStore(GetParam(), dir_ / "relay.sqlite", &url_, &st_);
    if (IsSkipped() || HasFatalFailure()) return;
    // Two organizations, so each test can check that changes stay inside one of them.
    for (auto [lid, name] : {std::pair{"o-acme", "Acme"}, std::pair{"o-globex", "Globex"}}) {
      auto o = st_->upsertOrganization(lid, name, text::lower(name), 1);
      ASSERT_TRUE(o.has_value());
      orgs_.push_back(o->id);
    }
  }
  kep::testing::TempDir dir_;
  std::string url_;
  std::unique_ptr<store::Store> st_;
  std::vector<store::Id> orgs_;
};

TEST_P(OperateStore, SchemaVersionAndWebhookSecretsPerOrganization) {
  auto v = st_->schemaVersion();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 6);
  store::RepoChange ch;
  ch.name = "acme/app";
  ch.teams = {"VEL"};
  ASSERT_TRUE(st_->upsertRepo(orgs_[0], ch, "secret-a", 1).has_value());
  ASSERT_TRUE(st_->upsertRepo(orgs_[1], ch, "secret-b", 1).has_value());
  auto r = st_->repo(orgs_[0], "acme/app");
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(st_->setRepoVerified((*r)->id).has_value());
  // The rotation matches the name regardless of case, clears verified and keeps the teams.
  auto rotated = st_->rotateRepoSecret(orgs_[0], "ACME/APP", "secret-c");
  ASSERT_TRUE(rotated.has_value());
  ASSERT_TRUE(rotated->has_value());
  EXPECT_EQ((*rotated)->secret, "secret-c");
  EXPECT_FALSE((*rotated)->verified);
  EXPECT_EQ((*rotated)->teams, std::vector<std::string>{"VEL"});
  // The same repository name in the other organization keeps its own secret.
  EXPECT_EQ((*st_->repo(orgs_[1], "acme/app"))->secret, "secret-b");  // the other organization's is its own
  // An unknown repository is no error: the result holds an empty optional.
  auto none = st_->rotateRepoSecret(orgs_[0], "acme/other", "x");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_P(OperateStore, ResealingChangesEveryTokenOrNone) {
  ASSERT_TRUE(st_->saveInstall(orgs_[0], "app-a", "sealed-a", "refresh-a", 10, 1).has_value());
  ASSERT_TRUE(st_->saveInstall(orgs_[1], "app-b", "sealed-b", "refresh-b", 10, 1).has_value());
  // A failure on the second organization leaves the first as it was.
  auto failed = st_->resealTokens([&](const store::Organization& o) -> Result<std::pair<std::string, std::string>> {
    if (o.id == orgs_[1]) return failf("no");
    return std::pair{"new-" + o.access_token, "new-" + o.refresh_token};
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ((*st_->organization(orgs_[0]))->access_token, "sealed-a");
  // A token refreshed while resealing is not overwritten: the whole change fails.
  auto raced = st_->resealTokens([&](const store::Organization& o) -> Result<std::pair<std::string, std::string>> {
    // On PostgreSQL, another connection saves new tokens for the second organization while the
    // reseal runs; the reseal fails and the concurrent refresh is kept.
    if (o.id == orgs_[1] && GetParam() == Db::PostgreSQL) {
      // Another instance's refresh, committed on another connection meanwhile.
      auto other = store::openPostgres(url_);
      if (!other) return fail(other.error());
      (void)(*other)->saveTokens(orgs_[1], "refreshed", "refreshed-r", 20);
    }
    // SQLite has no second writer here, so the second organization just gets new values, and the
    // count is 2.
    if (o.id == orgs_[1] && GetParam() == Db::SQLite) return std::pair{std::string("x"), std::string("y")};
    return std::pair{"new-" + o.access_token, "new-" + o.refresh_token};
  });
  if (GetParam() == Db::PostgreSQL) {
    EXPECT_FALSE(raced.has_value());
    EXPECT_EQ((*st_->organization(orgs_[0]))->access_token, "sealed-a");
    EXPECT_EQ((*st_->organization(orgs_[1]))->access_token, "refreshed");
  } else {
    ASSERT_TRUE(raced.has_value()) << raced.error().message();
    EXPECT_EQ(*raced, 2);
    EXPECT_EQ((*st_->organization(orgs_[0]))->access_token, "new-sealed-a");
    EXPECT_EQ((*st_->organization(orgs_[1]))->refresh_token, "y");
  }
  // An organization without tokens is left alone and not counted.
  ASSERT_TRUE(st_->markUninstalled(orgs_[0]).has_value());
  auto n = st_->resealTokens([](const store::Organization& o) -> Result<std::pair<std::string, std::string>> {
    return std::pair{"z-" + o.access_token, "z-" + o.refresh_token};
  });
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ((*st_->organization(orgs_[0]))->access_token, "");
}

TEST_P(OperateStore, ALinearUserIsSuspendedInTheirOwnOrganizationOnly) {
  auto bob = st_->upsertPerson(orgs_[0], "u-bob", "Bob", "bob@acme.test", "", 1);
  auto bob_elsewhere = st_->upsertPerson(orgs_[1], "u-bob", "Bob", "bob@acme.test", "", 1);
  ASSERT_TRUE(bob && bob_elsewhere);
  auto before = st_->authEpoch();
  // The same Linear user id exists in both organizations, but only the one in the named
  // organization is suspended, and the count says 1.
  auto n = st_->suspendLinearUser(orgs_[0], "u-bob");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE((*st_->person(bob->id))->suspended);
  EXPECT_FALSE((*st_->person(bob_elsewhere->id))->suspended);
  // The auth epoch rises on a suspension, which is what makes held polls check again.
  EXPECT_GT(*st_->authEpoch(), *before);  // held polls check again
  // An unknown Linear user suspends no one and gives 0.
  EXPECT_EQ(*st_->suspendLinearUser(orgs_[0], "u-nobody"), 0);
}

// Each database gets a readable name in the test names, such as Databases/OperateStore.…/SQLite.
INSTANTIATE_TEST_SUITE_P(Databases, OperateStore, ::testing::Values(Db::SQLite, Db::PostgreSQL),
                         [](const auto& p) { return p.param == Db::SQLite ? "SQLite" : "PostgreSQL"; });

}  // namespace
}  // namespace kep::relayd::testing
