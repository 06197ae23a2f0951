/*
 * Validates an owner user id against the range 0 to maxOwner and returns an error that names the
 * value and both bounds.
 */
#include "helper/options.h"

#include <string>

namespace calvimere::helper {

base::Result<void> checkOwner(std::int64_t owner) {
  if (owner < 0 || owner > maxOwner) {
    return base::Error::New("the owner user id " + std::to_string(owner) + " is out of range (0 to " +
                            std::to_string(maxOwner) + ")");
  }
  return base::Ok();
}

}  // namespace calvimere::helper
