// Placeholder until the odbc driver lands.
#include "db/driver/driver.hpp"

namespace quorvel::db::driver {

StatusOr<std::shared_ptr<const Driver>> MakeOdbcDriver(std::string_view, std::string_view) {
  return Status::Error("the odbc driver is not built yet");
}

}  // namespace quorvel::db::driver
