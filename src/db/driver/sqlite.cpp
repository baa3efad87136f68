// Placeholder until the sqlite driver lands.
#include "db/driver/driver.hpp"

namespace quorvel::db::driver {

StatusOr<std::shared_ptr<const Driver>> MakeSqliteDriver(std::string_view) {
  return Status::Error("the sqlite driver is not built yet");
}

}  // namespace quorvel::db::driver
