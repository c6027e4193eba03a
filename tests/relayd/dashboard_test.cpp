// The dashboard people of an organization look at: who may see it, what it shows after
// machines report and webhooks arrive, that outside text cannot become markup, the link an
// agent session gets to its job, and the page as a real browser renders it.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "kep/base/text.h"
#include "relay/service/service.h"
#include "world.h"

namespace kep::relayd::testing {
namespace {

bool has(const std::string& body, const std::string& what) { return body.find(what) != std::string::npos; }

class Dashboard : public InstalledWorld {
 protected:
  void report(const std::string& token, const json& jobs) {
    Reply r = call("POST", "/v1/status", token, json{{"jobs", jobs}}.dump());
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  static json job(const std::string& ref, const std::string& status, const std::string& stage = "",
                  const std::string& note = "", std::vector<std::string> blocked = {}) {
    json j = {{"ref", ref}, {"kind", "issue"}, {"status", status}, {"updatedAt", text::rfc3339(std::chrono::system_clock::now())}};
    if (!stage.empty()) j["stage"] = stage;
    if (!note.empty()) j["note"] = note;
    if (!blocked.empty()) j["blockedBy"] = blocked;
    return j;
  }
};

TEST_F(Dashboard, OnlySignedInPeopleOfAServedWorkspaceWhoAreNotSuspendedSeeIt) {
  std::string token = onlineMachine(bob(), "acme/app", "box-secret-name");
  report(token, json::array({job("VEL-7", "running", "build", "secret-note")}));
  signIn(ann());  // Ann's person exists, to be suspended
  ASSERT_EQ(*relay_->service().store().setSuspended("ann@acme.test", true), 1);

  struct Case {
    const char* who;
    std::optional<LinearUser> user;
    int status;
  };
  const Case cases[] = {
      {"nobody signed in", std::nullopt, 302},
      {"a person of another workspace", eve(), 403},
      {"a suspended person", ann(), 403},
      {"a person of the workspace", bob(), 200},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/dashboard", "/dashboard/jobs/VEL-7"}) {
      SCOPED_TRACE(std::string(c.who) + " " + path);
      Page p = pageAs(c.user, path);
      EXPECT_EQ(p.status, c.status) << p.body;
      const bool shown = c.status == 200;
      EXPECT_EQ(has(p.body, "secret-note"), shown);
      if (path == "/dashboard") {
        EXPECT_EQ(has(p.body, "box-secret-name"), shown);
      }
      if (!c.user) {
        // Straight to Linear's sign-in, which comes back to the page asked for.
        EXPECT_TRUE(text::startsWith(p.header("Location"), linear_->url() + "/oauth/authorize?")) << p.header("Location");
      }
      if (shown) {
        EXPECT_TRUE(text::startsWith(p.url, base_ + path)) << p.url;
      }
    }
  }
  // A session cookie the relay never handed out is nobody's.
  Browser forged;
  forged.cookies[base_.substr(7)]["kep_relay_session"] = std::string(64, 'a');
  Page p = forged.get(base_ + "/dashboard", false);
  EXPECT_EQ(p.status, 302);
  EXPECT_FALSE(has(p.body, "box-secret-name"));
}

TEST_F(Dashboard, ShowsMachinesJobsLeasesAndDeliveriesWithEveryOutsideTextEscaped) {
  const std::string hostile = "<script>alert(\"x\")</script> & 'quoted'";
  const std::string escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;quoted&#39;";
  std::string a = onlineMachine(bob(), "acme/app", "box-a");
  // Another repository's machine, so the delegation below goes to box-a.
  std::string b = onlineMachine(ann(), "acme/api", "ann's <img src=x onerror=alert(1)>", "API");
  report(a, json::array({job("VEL-1", "running", "build", hostile, {"VEL-2"}), job("VEL-2", "blocked", "plan")}));
  report(b, json::array({job("<b>VEL-9</b>", "done")}));
  // A delegation that arrives by webhook: a lease and a delivery.
  linear_->addIssue("i-3", "VEL-3", "VEL");
  ASSERT_EQ(linearHook(sessionCreated("s-3", "i-3", "VEL-3", "VEL")).status, 200);

  Page p = pageAs(bob(), "/dashboard");
  ASSERT_EQ(p.status, 200) << p.body;
  const std::string& h = p.body;
  // Readable on a phone, refreshing itself, under the relay's content policy.
  EXPECT_TRUE(has(h, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
  EXPECT_TRUE(has(h, "<meta http-equiv=\"refresh\" content=\"10\">"));
  EXPECT_FALSE(has(h, "<script"));
  EXPECT_TRUE(has(p.header("Content-Security-Policy"), "default-src 'none'"));
  // Machines: name, person, repository, version, running jobs.
  for (const char* want : {"box-a", "bob@acme.test", "ann@acme.test", "acme/app", "acme/api", "1.0.0", "online"}) {
    EXPECT_TRUE(has(h, want)) << want;
  }
  EXPECT_TRUE(has(h, "ann&#39;s &lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_FALSE(has(h, "<img"));
  // Jobs, each ref linked to its Linear issue and to its own page.
  const std::string linear = linear_->url() + "/acme/issue/";
  EXPECT_TRUE(has(h, "<a href=\"" + linear + "VEL-1\">VEL-1</a>")) << h;
  EXPECT_TRUE(has(h, "<a href=\"" + linear + "VEL-2\">VEL-2</a>"));  // also as VEL-1's blocker
  EXPECT_TRUE(has(h, "href=\"/dashboard/jobs/VEL-1\""));
  EXPECT_TRUE(has(h, escaped)) << h;
  EXPECT_TRUE(has(h, "&lt;b&gt;VEL-9&lt;/b&gt;"));
  EXPECT_TRUE(has(h, "href=\"/dashboard/jobs/%3Cb%3EVEL-9%3C%2Fb%3E\""));
  EXPECT_FALSE(has(h, "<b>VEL-9"));
  for (const char* want : {"running", "build", "blocked", "plan", "done", "Jobs (3)"}) EXPECT_TRUE(has(h, want)) << want;
  // The lease the delegation took, and the delivery with what it became.
  EXPECT_TRUE(has(h, "Leases (1)"));
  EXPECT_TRUE(has(h, "<a href=\"" + linear + "VEL-3\">VEL-3</a>"));
  EXPECT_TRUE(has(h, "box-a (bob@acme.test)"));
  EXPECT_TRUE(has(h, "AgentSessionEvent created"));
  EXPECT_TRUE(has(h, "delegated VEL-3 to box-a (acme/app)"));
  EXPECT_TRUE(has(h, "is <b class=\"on\">installed</b> in Acme"));

  // One job's page: that job only, escaped, and who holds its lease.
  Page one = pageAs(bob(), "/dashboard/jobs/VEL-1");
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(has(one.body, escaped));
  EXPECT_FALSE(has(one.body, "plan"));
  EXPECT_TRUE(has(one.body, "Nobody holds it."));
  Page held = pageAs(bob(), "/dashboard/jobs/VEL-3");
  EXPECT_TRUE(has(held.body, "No machine has reported VEL-3 yet"));
  EXPECT_TRUE(has(held.body, "Held by box-a (bob@acme.test)"));
  // Asked by a browser already signed in: the test's HTTP client decodes a redirect's Location,
  // which a browser does not, so this page is not reached through the sign-in.
  Browser signed_in;
  linear_->signIn(signed_in, bob());
  ASSERT_EQ(signed_in.get(base_ + "/dashboard").status, 200);
  Page odd = signed_in.get(base_ + "/dashboard/jobs/%3Cb%3EVEL-9%3C%2Fb%3E");
  EXPECT_TRUE(has(odd.body, "&lt;b&gt;VEL-9&lt;/b&gt;")) << odd.url << "\n" << odd.body;
  EXPECT_FALSE(has(odd.body, "<b>VEL-9"));

  // After an uninstall the people of the workspace still see it, with the state said.
  ASSERT_EQ(linearHook(linearEnvelope("OAuthApp", "revoked", {{"data", {{"id", "x"}}}})).status, 200);
  Page after = pageAs(bob(), "/dashboard");
  EXPECT_TRUE(has(after.body, "<b class=\"bad\">not installed</b>"));
  EXPECT_TRUE(has(after.body, base_ + "/linear/install"));
}

TEST_F(Dashboard, ARoutedSessionLinksToItsJobsPage) {
  std::string a = onlineMachine(bob(), "acme/app", "box-a");
  linear_->addIssue("i-1", "VEL-1", "VEL");
  ASSERT_EQ(linearHook(sessionCreated("s-1", "i-1", "VEL-1", "VEL")).status, 200);
  // A session nothing can build gets no link: there is no job.
  linear_->addIssue("i-2", "ZZZ-2", "ZZZ");
  ASSERT_EQ(linearHook(sessionCreated("s-2", "i-2", "ZZZ-2", "ZZZ")).status, 200);
  std::vector<json> ups;
  ASSERT_TRUE(waitUntil([&] {
    ups = linear_->sessionUpdates();
    return !ups.empty() && linear_->activities().size() >= 1;
  }));
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["id"], "s-1");
  const json urls = ups[0]["input"]["externalUrls"];
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0]["url"], base_ + "/dashboard/jobs/VEL-1");
  EXPECT_FALSE(urls[0].value("label", "").empty());
  // The link leads to the job's page once its person signs in.
  Page p = pageAs(bob(), "/dashboard/jobs/VEL-1");
  EXPECT_EQ(p.status, 200);
  EXPECT_TRUE(has(p.body, "Held by box-a"));
}

// Runs chromium headless on url doing `what` (--dump-dom, or --screenshot=FILE); its stdout
// (the DOM after load, for --dump-dom). Bounded: killed after 120 s.
std::optional<std::string> renderInChromium(const std::string& url, const std::string& profile,
                                            const std::string& what = "--dump-dom") {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    close(out[0]);
    close(out[1]);
    alarm(120);  // survives exec: SIGALRM ends a chromium that hangs
    const std::string user_dir = "--user-data-dir=" + profile;
    execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
          "--disable-dev-shm-usage", "--window-size=412,915", user_dir.c_str(), "--virtual-time-budget=5000",
          what.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string dom;
  char buf[8192];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) dom.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return dom;
}

TEST_F(Dashboard, ARealBrowserSignsInThroughLinearAndRendersTheMachinesAndJobs) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (/usr/bin/chromium): apt-get install chromium";
  std::string a = onlineMachine(bob(), "acme/app", "box-chromium");
  report(a, json::array({job("VEL-42", "running", "review", "<i>hostile</i> note")}));
  // Chromium has no Linear cookie: the stand-in signs in whoever signIn names.
  linear_->signIn(bob());
  auto dom = renderInChromium(base_ + "/dashboard", *dir_ / "chromium");
  ASSERT_TRUE(dom.has_value()) << "chromium failed";
  // The DOM as chromium built it, after following Linear's sign-in back to the dashboard.
  EXPECT_TRUE(has(*dom, "box-chromium")) << *dom;
  EXPECT_TRUE(has(*dom, ">VEL-42</a>"));
  EXPECT_TRUE(has(*dom, "href=\"" + linear_->url() + "/acme/issue/VEL-42\""));
  EXPECT_TRUE(has(*dom, "&lt;i&gt;hostile&lt;/i&gt; note"));
  EXPECT_FALSE(has(*dom, "<i>hostile"));

  // What a person sees on a phone, kept for whoever reads the test run (the profile is still
  // signed in). KEP_TEST_ARTIFACTS names the folder; the test's working folder otherwise.
  const char* kept = std::getenv("KEP_TEST_ARTIFACTS");
  const std::filesystem::path folder = kept && *kept ? std::filesystem::path(kept) : std::filesystem::current_path();
  std::filesystem::create_directories(folder);
  const std::filesystem::path shot = folder / "dashboard.png";
  std::filesystem::remove(shot);
  ASSERT_TRUE(renderInChromium(base_ + "/dashboard", *dir_ / "chromium", "--screenshot=" + shot.string()).has_value());
  std::ifstream png(shot, std::ios::binary);
  std::string magic(8, '\0');
  png.read(magic.data(), 8);
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8)) << shot;
  EXPECT_GT(std::filesystem::file_size(shot), 5000u) << "a blank page is a few hundred bytes";
  std::printf("dashboard screenshot: %s\n", shot.c_str());
}

}  // namespace
}  // namespace kep::relayd::testing
