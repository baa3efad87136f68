// Placeholder until the postgres driver lands.
#include "db/driver/driver.hpp"

namespace quorvel::db::driver {

StatusOr<std::shared_ptr<const Driver>> MakePostgresDriver(std::string_view) {
  return Status::Error("the postgres driver is not built yet");
}

}  // namespace quorvel::db::driver
