// Placeholder until the mysql driver lands.
#include "db/driver/driver.hpp"

namespace quorvel::db::driver {

StatusOr<std::shared_ptr<const Driver>> MakeMysqlDriver(std::string_view) {
  return Status::Error("the mysql driver is not built yet");
}

}  // namespace quorvel::db::driver
