// `kep start` on a disk that fills while it runs (the state file refusing writes): nothing is
// reported that the store did not record, and what could not be recorded is done again once
// there is room.

#include <algorithm>
#include <string>
#include <vector>

#include "kep/base/text.h"
#include "start_world.h"
#include "state_sql.h"

namespace kep::e2e::testing {
namespace {

using Strings = std::vector<std::string>;

class FullDisk : public StartWorld {
 protected:
  std::string stateFile() const { return config_.StateDir + "/kep.sqlite"; }
  bool logged(const std::string& part) { return startLog().find(part) != std::string::npos; }
  static bool anyStartsWith(const Strings& list, const std::string& prefix) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return text::startsWith(s, prefix); });
  }
};

// A delegation that arrives while nothing can be written is neither lost nor "already active":
// its event stays unacknowledged and comes again until there is room, and then it is queued.
TEST_F(FullDisk, ADelegationWaitsForRoomAndIsThenBuilt) {
  startKep();
  ASSERT_TRUE(waitFor([&] { return logged("[scheduler] started"); }, std::chrono::seconds(60))) << startLog();
  const std::string id = newIssue("Delegated onto a full disk");
  {
    RefusedWrites full(stateFile(), RefusedWrites::everything());
    ASSERT_TRUE(delegate(id));
    ASSERT_TRUE(waitFor([&] { return logged("not handled: queueing " + id + ": database or disk is full"); },
                        std::chrono::seconds(60)))
        << startLog();
    EXPECT_FALSE(logged(id + " already active"));
    EXPECT_FALSE(job(id).has_value());
    EXPECT_TRUE(activities(id).empty());
  }
  ASSERT_TRUE(waitStatus(id, "in_pr"));
  const Strings said = activities(id);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front(), "Queued; starting shortly.");
  EXPECT_FALSE(anyStartsWith(said, id + " is already in the pipeline."));
}

// A failure the store refuses to record is not announced: the owner hears of the crash that
// really happened (and its retry), not "Stopped, needs you".
TEST_F(FullDisk, AFailureThatCannotBeRecordedIsNotAnnounced) {
  RefusedWrites full(stateFile(), {{"jobs", "UPDATE", "NEW.status = 'failed'"}});
  startKep();
  const std::string id = newIssue("Add a status page [contradict]");
  ASSERT_TRUE(delegate(id));
  ASSERT_TRUE(waitStatus(id, "crashed"));
  EXPECT_TRUE(logged("[store] " + id + ": recording the failure: ")) << startLog();
  const Strings said = activities(id);
  EXPECT_FALSE(anyStartsWith(said, "⛔ Stopped, needs you")) << text::join(said, "\n");
  EXPECT_TRUE(anyStartsWith(said, "Pipeline error: updating job ")) << text::join(said, "\n");
  EXPECT_TRUE(text::contains(job(id)->Note, "database or disk is full")) << job(id)->Note;
}

}  // namespace
}  // namespace kep::e2e::testing
