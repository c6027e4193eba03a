// Feeds arbitrary bytes to every relay record decoder; a decoded record must encode and
// decode again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kep/protocol/json.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  auto first = kep::protocol::decode<T>(text);
  if (!first) return;
  std::string once = kep::protocol::encode(*first);
  auto second = kep::protocol::decode<T>(once);
  if (!second) std::abort();  // what we write we must read
  if (kep::protocol::encode(*second) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kep::protocol;
  roundTrip<DeviceStart>(text);
  roundTrip<DeviceToken>(text);
  roundTrip<Me>(text);
  roundTrip<Hello>(text);
  roundTrip<Events>(text);
  roundTrip<Lease>(text);
  roundTrip<Dispatch>(text);
  roundTrip<Repos>(text);
  roundTrip<RepoRegistration>(text);
  roundTrip<RepoHook>(text);
  roundTrip<SetupRequest>(text);
  roundTrip<SetupResponse>(text);
  roundTrip<Status>(text);
  return 0;
}
