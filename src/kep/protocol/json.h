#pragma once

// JSON mapping of the relay records. Encoding writes members in declaration order and leaves
// out the members marked "omitted when empty"; decoding ignores unknown members, matches
// member names without regard to case, treats null as "not there", and reports a member of
// the wrong type as an error (never an exception).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kep/base/error.h"
#include "kep/protocol/records.h"

namespace kep::protocol {

using ordered_json = nlohmann::ordered_json;

// Encoders: one per record that travels to the relay or is echoed in tests.
ordered_json toJSON(const DeviceStart& v);
ordered_json toJSON(const Me& v);
ordered_json toJSON(const DeviceToken& v);
ordered_json toJSON(const Hello& v);
ordered_json toJSON(const RepoInfo& v);
ordered_json toJSON(const Event& v);
ordered_json toJSON(const Events& v);
ordered_json toJSON(const Lease& v);
ordered_json toJSON(const Dispatch& v);
ordered_json toJSON(const Repos& v);
ordered_json toJSON(const RepoRegistration& v);
ordered_json toJSON(const RepoHook& v);
ordered_json toJSON(const SetupRequest& v);
ordered_json toJSON(const TeamSetup& v);
ordered_json toJSON(const SetupResponse& v);
ordered_json toJSON(const JobStatus& v);
ordered_json toJSON(const Status& v);

// Decoders from an already parsed value. The error names the record and member:
// "decoding Me: member \"email\" is a number, want text".
Result<void> fromJSON(const nlohmann::json& j, DeviceStart& out);
Result<void> fromJSON(const nlohmann::json& j, Me& out);
Result<void> fromJSON(const nlohmann::json& j, DeviceToken& out);
Result<void> fromJSON(const nlohmann::json& j, Hello& out);
Result<void> fromJSON(const nlohmann::json& j, RepoInfo& out);
Result<void> fromJSON(const nlohmann::json& j, Event& out);
Result<void> fromJSON(const nlohmann::json& j, Events& out);
Result<void> fromJSON(const nlohmann::json& j, Lease& out);
Result<void> fromJSON(const nlohmann::json& j, Dispatch& out);
Result<void> fromJSON(const nlohmann::json& j, Repos& out);
Result<void> fromJSON(const nlohmann::json& j, RepoRegistration& out);
Result<void> fromJSON(const nlohmann::json& j, RepoHook& out);
Result<void> fromJSON(const nlohmann::json& j, SetupRequest& out);
Result<void> fromJSON(const nlohmann::json& j, TeamSetup& out);
Result<void> fromJSON(const nlohmann::json& j, SetupResponse& out);
Result<void> fromJSON(const nlohmann::json& j, JobStatus& out);
Result<void> fromJSON(const nlohmann::json& j, Status& out);

// Parses text as JSON; the error is the parser's, without the library's prefix
// ("parsing JSON: syntax error at byte 1: ...").
Result<nlohmann::json> parseJSON(std::string_view text);

// Encodes a record as compact JSON text.
template <class T>
std::string encode(const T& v) {
  return toJSON(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Parses and decodes text into a record.
template <class T>
Result<T> decode(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  T out{};
  if (auto r = fromJSON(*j, out); !r) return fail(r.error());
  return out;
}

}  // namespace kep::protocol
