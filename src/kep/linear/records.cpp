/*
 * Holds the error kind for a missing workflow state or label, and the decoders for the issue and
 * project answers. Each decoder reads the answer's data inside jsonread::decode, so a field with
 * the wrong shape becomes an error value.
 */
#include "kep/linear/records.h"

namespace kep::linear {

using jsonread::Json;

// A sentinel error; errors made from it keep its kind when they are wrapped.
const Error errMissing = Error::sentinel("a workflow state or label does not exist in the team");

Error missing(const std::string& what) {
  // withMessage keeps the sentinel kind, e.g. missing("label \"x\"") reads "label \"x\" does not
  // exist in the team; `kep check --fix` asks the relay to create it".
  return errMissing.withMessage(what +
                                " does not exist in the team; `kep check --fix` asks the relay to create it");
}

Result<Issue> decodeIssue(const Json& data) {
  return jsonread::decode([&] {
    const Json& j = jsonread::object(data, "issue");
    Issue issue;
    // Only the state's name is kept; the queried type is not read.
    issue.State = jsonread::text(jsonread::object(j, "state"), "name");
    for (const Json& node : jsonread::list(jsonread::object(j, "labels"), "nodes")) {
      issue.Labels.push_back(jsonread::text(node, "name"));
    }
    issue.Description = jsonread::text(j, "description");
    issue.ID = jsonread::text(j, "id");
    issue.Identifier = jsonread::text(j, "identifier");
    issue.Title = jsonread::text(j, "title");
    issue.URL = jsonread::text(j, "url");
    const Json& team = jsonread::object(j, "team");
    issue.TeamID = jsonread::text(team, "id");
    issue.TeamKey = jsonread::text(team, "key");
    issue.ProjectID = jsonread::text(jsonread::object(j, "project"), "id");
    for (const Json& node : jsonread::list(jsonread::object(j, "inverseRelations"), "nodes")) {
      // Only "blocks" relations are kept; in the inverse relations, the node's issue is the one
      // doing the blocking.
      if (jsonread::text(node, "type") != "blocks") continue;
      const Json& blocking = jsonread::object(node, "issue");
      // The blocker's state type is stored, not its name, e.g. "completed".
      issue.BlockedBy.push_back(
          Blocker{jsonread::text(blocking, "identifier"), jsonread::text(jsonread::object(blocking, "state"), "type")});
    }
    return issue;
  });
}

Result<Project> decodeProject(const Json& data) {
  return jsonread::decode([&] {
    const Json& j = jsonread::object(data, "project");
    // The fields are taken in the order of the Project struct: id, name, url.
    return Project{jsonread::text(j, "id"), jsonread::text(j, "name"), jsonread::text(j, "url")};
  });
}

}  // namespace kep::linear
