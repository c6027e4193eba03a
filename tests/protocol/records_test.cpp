#include "kep/protocol/json.h"

#include <gtest/gtest.h>

#include "kep/base/text.h"

using namespace std::chrono_literals;

namespace kep::protocol {
namespace {

Time at(std::string_view s) { return text::parseRFC3339(s).value(); }

TEST(Encode, OmitsEmptyMembersAndKeepsDeclarationOrder) {
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"bare job status", encode(JobStatus{.Ref = "VEL-1", .Kind = "issue", .Status = "queued", .UpdatedAt = at("2026-12-15T06:30:08Z")}),
       R"({"ref":"VEL-1","kind":"issue","status":"queued","updatedAt":"2026-12-15T06:30:08Z"})"},
      {"full job status",
       encode(JobStatus{.Ref = "VEL-2", .Kind = "issue", .Status = "waiting_deps", .Stage = "developer",
                        .BlockedBy = {"VEL-1", "APP-3"}, .Note = "waits", .UpdatedAt = at("2026-12-15T06:30:08.25Z")}),
       R"({"ref":"VEL-2","kind":"issue","status":"waiting_deps","stage":"developer","blockedBy":["VEL-1","APP-3"],"note":"waits","updatedAt":"2026-12-15T06:30:08.25Z"})"},
      {"status with no jobs", encode(Status{}), R"({"jobs":[]})"},
      {"hello without team", encode(Hello{.Repo = "o/app", .Machine = "devbox:app", .Version = "abc1234"}),
       R"({"repo":"o/app","machine":"devbox:app","version":"abc1234"})"},
      {"hello with team", encode(Hello{.Repo = "o/app", .Machine = ":app", .Version = "v", .TeamKey = "VEL"}),
       R"({"repo":"o/app","machine":":app","version":"v","teamKey":"VEL"})"},
      {"me without teams", encode(Me{.Email = "a@b"}),
       R"({"userId":"","tenant":"","email":"a@b","linearId":"","linearName":"","linearUrl":"","machine":""})"},
      {"registration lookup", encode(RepoRegistration{.Repo = "o/app"}), R"({"repo":"o/app"})"},
      {"registration", encode(RepoRegistration{.Repo = "o/app", .Alias = "app", .Teams = {"VEL"}}),
       R"({"repo":"o/app","alias":"app","teams":["VEL"]})"},
      {"repo info writes empty lists", encode(RepoInfo{.Repo = "o/app"}),
       R"({"repo":"o/app","alias":"","description":"","teams":[],"defaultFor":[]})"},
      {"setup request", encode(SetupRequest{.TeamIDs = {"t1", "t2"}}), R"({"teamIds":["t1","t2"]})"},
      {"team setup", encode(TeamSetup{.Team = "VEL", .TeamID = "t1"}),
       R"({"team":"VEL","teamId":"t1","created":[],"missing":[]})"},
      {"bare event", encode(Event{.ID = 7, .Kind = "merged", .At = at("2026-12-15T06:30:08Z")}),
       R"({"id":7,"kind":"merged","at":"2026-12-15T06:30:08Z"})"},
      {"device token without me", encode(DeviceToken{.Status = "pending"}), R"({"status":"pending"})"},
      {"lease refused", encode(Lease{.Ref = "VEL-1", .Granted = false, .Holder = "other:app"}),
       R"({"ref":"VEL-1","granted":false,"holder":"other:app"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Decode, EveryEventMemberAndTimesWithOffsets) {
  auto ev = decode<Events>(R"({"events":[
    {"id":42,"kind":"project_planned","issue":"VEL-1","issueId":"i1","agentSessionId":"s1","projectId":"p1",
     "text":"hi","signal":"stop","branch":"vel-1","repo":"o/app",
     "repos":[{"repo":"o/lib","alias":"lib","description":"d","teams":["VEL"],"defaultFor":["VEL"]}],
     "at":"2026-12-15T07:30:08.123456789+01:00","extra":{"ignored":true}},
    {"id":9223372036854775807,"kind":"merged","at":"2026-12-15T06:30:08Z"}]})");
  ASSERT_TRUE(ev) << ev.error().message();
  ASSERT_EQ(ev->Events.size(), 2u);
  const Event& e = ev->Events[0];
  EXPECT_EQ(e.ID, 42);
  EXPECT_EQ(e.Kind, "project_planned");
  EXPECT_EQ(e.Issue, "VEL-1");
  EXPECT_EQ(e.IssueID, "i1");
  EXPECT_EQ(e.AgentSessionID, "s1");
  EXPECT_EQ(e.ProjectID, "p1");
  EXPECT_EQ(e.Text, "hi");
  EXPECT_EQ(e.Signal, "stop");
  EXPECT_EQ(e.Branch, "vel-1");
  EXPECT_EQ(e.Repo, "o/app");
  ASSERT_EQ(e.Repos.size(), 1u);
  EXPECT_EQ(e.Repos[0].Alias, "lib");
  EXPECT_EQ(e.Repos[0].DefaultFor, std::vector<std::string>{"VEL"});
  EXPECT_EQ(text::rfc3339(e.At), "2026-12-15T06:30:08.123456789Z");
  EXPECT_EQ(ev->Events[1].ID, 9223372036854775807LL);
  // And back: the same text comes out for the members it had.
  EXPECT_EQ(encode(ev->Events[1]), R"({"id":9223372036854775807,"kind":"merged","at":"2026-12-15T06:30:08Z"})");
}

TEST(Decode, MemberNamesMatchWithoutCaseAndExactWins) {
  auto ds = decode<DeviceStart>(
      R"({"DEVICECODE":"d","UserCode":"u","verificationurl":"https://x/","Interval":5,"expiresin":600})");
  ASSERT_TRUE(ds) << ds.error().message();
  EXPECT_EQ(ds->DeviceCode, "d");
  EXPECT_EQ(ds->UserCode, "u");
  EXPECT_EQ(ds->VerificationURL, "https://x/");
  EXPECT_EQ(ds->IntervalSeconds, 5);
  EXPECT_EQ(ds->ExpiresIn, 600);

  auto me = decode<Me>(R"({"EMAIL":"upper@x","email":"exact@x"})");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Email, "exact@x");
}

TEST(Decode, NullAndMissingMembersLeaveDefaults) {
  auto tok = decode<DeviceToken>(R"({"status":"approved","token":null,"me":null})");
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->Status, "approved");
  EXPECT_EQ(tok->Token, "");
  EXPECT_FALSE(tok->Me.has_value());

  auto with_me = decode<DeviceToken>(R"({"status":"approved","token":"t","me":{"email":"a@b","teams":["VEL"]}})");
  ASSERT_TRUE(with_me);
  ASSERT_TRUE(with_me->Me.has_value());
  EXPECT_EQ(with_me->Me->Email, "a@b");
  EXPECT_EQ(with_me->Me->Teams, std::vector<std::string>{"VEL"});

  auto hook = decode<RepoHook>(R"J({"url":"https://r/h","secret":"s","verified":true,"repo":"o/app",
      "alias":"app","description":"","teams":["VEL"],"defaultFor":[],"label":"app (o/app)"})J");
  ASSERT_TRUE(hook) << hook.error().message();
  EXPECT_TRUE(hook->Verified);
  EXPECT_EQ(hook->Label, "app (o/app)");
  EXPECT_EQ(hook->Info().Teams, std::vector<std::string>{"VEL"});
}

TEST(Decode, BadInputBecomesAClearError) {
  struct Case {
    std::string name, text, want;
    std::function<Result<void>(std::string_view)> run;
  };
  auto as = []<class T>(std::type_identity<T>) {
    return [](std::string_view s) -> Result<void> {
      auto r = decode<T>(s);
      if (!r) return fail(r.error());
      return {};
    };
  };
  Case cases[] = {
      {"text for a number", R"({"interval":"5"})", "decoding DeviceStart: member \"interval\" is text, want a whole number",
       as(std::type_identity<DeviceStart>{})},
      {"fraction for an integer", R"({"interval":2.5})", "decoding DeviceStart: member \"interval\" is a number, want a whole number",
       as(std::type_identity<DeviceStart>{})},
      {"number for text", R"({"email":12})", "decoding Me: member \"email\" is a number, want text",
       as(std::type_identity<Me>{})},
      {"list of numbers", R"({"teams":["VEL",3]})", "decoding Me: member \"teams\" is a number, want a list of texts",
       as(std::type_identity<Me>{})},
      {"object for a list", R"({"events":{}})", "decoding Events: member \"events\" is an object, want a list",
       as(std::type_identity<Events>{})},
      {"bad nested event", R"({"events":[{"id":"7"}]})",
       "decoding Events: member \"events\": decoding Event: member \"id\" is text, want a whole number",
       as(std::type_identity<Events>{})},
      {"id out of range", R"({"events":[{"id":18446744073709551615}]})",
       "decoding Events: member \"events\": decoding Event: member \"id\" is out of range",
       as(std::type_identity<Events>{})},
      {"bad time", R"({"jobs":[{"updatedAt":"yesterday"}]})", "decoding Status: member \"jobs\": decoding JobStatus: member \"updatedAt\": ",
       as(std::type_identity<Status>{})},
      {"text for a boolean", R"({"granted":"yes"})", "decoding Lease: member \"granted\" is text, want true or false",
       as(std::type_identity<Lease>{})},
      {"list at the top", R"([])", "decoding Events: want an object, got a list", as(std::type_identity<Events>{})},
      {"not JSON", "<html>502</html>", "parsing JSON: ", as(std::type_identity<Events>{})},
      {"truncated", R"({"events":[{"id":1,"ki)", "parsing JSON: ", as(std::type_identity<Events>{})},
      {"empty", "", "parsing JSON: ", as(std::type_identity<Lease>{})},
  };
  for (const auto& c : cases) {
    auto r = c.run(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find("json.exception"), std::string::npos) << c.name;
  }
}

TEST(Decode, TimesOutsideTheClockRange) {
  // A zero time as other programs write it reads as our zero time.
  auto zero = decode<JobStatus>(R"({"updatedAt":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->UpdatedAt, Time{});
  auto far = decode<JobStatus>(R"({"updatedAt":"9999-12-31T23:59:59Z"})");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "decoding JobStatus: member \"updatedAt\": time \"9999-12-31T23:59:59Z\" is out of range");
  auto latest = decode<JobStatus>(R"({"updatedAt":"2261-12-31T23:59:59Z"})");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(text::rfc3339(latest->UpdatedAt), "2261-12-31T23:59:59Z");
}

TEST(TeamSetupRecord, OKOnlyWithoutMissingAndError) {
  EXPECT_TRUE((TeamSetup{.Team = "VEL", .Created = {"state In PR"}}).OK());
  EXPECT_FALSE((TeamSetup{.Missing = {"label conflicts"}}).OK());
  EXPECT_FALSE((TeamSetup{.Error = "boom"}).OK());
}

}  // namespace
}  // namespace kep::protocol
