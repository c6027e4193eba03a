// What `show` and `jobs` print, from what the sandbox returns.

#include "sandbox/cli/cli.h"
#include "sandbox/server/ids.h"
#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

// The issue gets a description with a heading and two lines, a label, one comment and one action
// activity, so every section the formatted view prints has content. The fragments are checked with
// find, so their order in the output is not tested.
TEST_F(SandboxTest, ShowPrintsStateLabelsDescriptionCommentsAndActivities) {
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}});
  // The machine token authenticates the GraphQL activity call below, which takes the same path a
  // connected machine's calls take.
  const std::string token = control("/sandbox/tokens", {{"machine", "devbox:app"}, {"repo", "acme/app"}})["token"];
  control("/sandbox/issues", {{"title", "Add login"}, {"description", "## Goal\nSign in"}, {"labels", {"qa-passed"}}});
  // Delegating opens an agent session, and its id is where the activity is filed.
  const std::string session = control("/sandbox/issues/VEL-1/delegate")["agentSessionId"];
  control("/sandbox/issues/VEL-1/comments", {{"body", "Looks good"}});
  graphql(token, "mutation($input: AgentActivityCreateInput!) { agentActivityCreate(input: $input) { success } }",
          {{"input", {{"agentSessionId", session}, {"content", {{"type", "action"}, {"action", "Ran"},
                                                               {"parameter", "make test"}}}}}});

  // The relay linked the session to its job's dashboard page, so it reads active.
  const std::string out = cli::FormatIssue(controlGet("/sandbox/issues/VEL-1"));
  // Description lines come back indented by two spaces and comment bodies by four, under an author
  // line. The issue was created with no state, and the view reads Backlog.
  for (const std::string part : {"VEL-1  Add login\n", "State:       Backlog\n", "Labels:      qa-passed\n",
                                 "  ## Goal\n  Sign in\n", "Comments (1):\n", "owner:\n    Looks good\n",
                                 "(active), 1 activities:\n", "action: Ran make test\n"}) {
    EXPECT_NE(out.find(part), std::string::npos) << "missing " << part << " in\n" << out;
  }
}

TEST(SandboxCLI, JobsPrintsTheLastReportAsATable) {
  // A null latest report and a report with an empty jobs list print different one-line messages.
  EXPECT_EQ(cli::FormatJobs(json{{"latest", nullptr}}), "No dashboard report yet.\n");
  EXPECT_EQ(cli::FormatJobs(json{{"latest", {{"jobs", json::array()}}}}), "No live jobs.\n");
  json status = {{"latest",
                  {{"jobs",
                    {{{"ref", "VEL-1"}, {"kind", "issue"}, {"status", "running"}, {"stage", "qa"},
                      {"updatedAt", "2026-12-15T06:30:08Z"}},
                     {{"ref", "VEL-12"}, {"kind", "issue"}, {"status", "waiting_deps"},
                      {"blockedBy", {"VEL-3", "VEL-7"}}, {"updatedAt", "2026-12-15T06:31:00Z"}}}}}}};
  // In the expected table each column is as wide as its widest cell plus two spaces. STATUS is 14
  // wide because waiting_deps has 12 characters, REF is 8 because of VEL-12, and a job without a
  // stage gets a blank cell of that width. The first row has no note and ends after its timestamp
  // with no trailing spaces. blockedBy entries are joined by a comma and a space.
  EXPECT_EQ(cli::FormatJobs(status),
            "REF     KIND   STATUS        STAGE  UPDATED               NOTE\n"
            "VEL-1   issue  running       qa     2026-12-15T06:30:08Z\n"
            "VEL-12  issue  waiting_deps         2026-12-15T06:31:00Z  blocked by VEL-3, VEL-7\n");
}

TEST(SandboxIds, DigestsAndComparisons) {
  // sha256Hex is compared with fixed lowercase hex digests for an empty input, a short input and
  // 1000 bytes. The 1000-byte input is longer than one 64-byte SHA-256 block.
  EXPECT_EQ(server::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(server::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(server::sha256Hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  EXPECT_TRUE(server::constantTimeEqual("token", "token"));
  // Equal-length strings that differ in the last character compare unequal, and so do strings of
  // different lengths.
  EXPECT_FALSE(server::constantTimeEqual("token", "tokex"));
  EXPECT_FALSE(server::constantTimeEqual("token", "token2"));
  // Two calls give different secrets, and an argument of 16 yields 32 characters of text.
  EXPECT_NE(server::newSecret(16), server::newSecret(16));
  EXPECT_EQ(server::newSecret(16).size(), 32u);
}

}  // namespace
}  // namespace kep::sandbox::testing

namespace kep::sandbox::testing {
namespace {

TEST(SandboxIds, HmacMatchesTheStandardVectors) {
  // RFC 4231 test cases 2 and 6 (a key longer than the block).
  EXPECT_EQ(server::hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A 131-byte key is longer than the 64-byte block, so the key-hashing branch of HMAC is
  // exercised as well as the short-key case above.
  EXPECT_EQ(server::hmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
}  // namespace kep::sandbox::testing
