#include "kep/base/error.h"

#include <exception>

namespace kep {

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  e.ids_.push_back(std::make_shared<const int>(0));
  return e;
}

Error Error::withMessage(std::string message) const {
  Error e(std::move(message));
  e.ids_ = ids_;
  return e;
}

bool is(const Error& err, const Error& target) {
  if (target.ids_.empty()) return false;
  const auto& id = target.ids_.front();
  for (const auto& mine : err.ids_) {
    if (mine == id) return true;
  }
  return false;
}

Error currentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace kep
