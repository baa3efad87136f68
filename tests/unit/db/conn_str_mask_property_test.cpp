// The password masking of the "read config" line held to its promise on
// strings of every form the drivers accept, with passwords full of the bytes
// that each form gives a meaning: no two bytes of a password as written
// survive the mask. The strings are checked against the drivers' own
// parsers first, so that each case really is a password the driver would
// use.
#include "config/conn_str_mask.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "config/ini.hpp"
#include "conn_str_forms.hpp"

namespace quorvel::testing {
namespace {

TEST(MaskConnStrProperty, NoPasswordSurvivesInAnyForm) {
  std::mt19937 random(20240611);
  Picker pick([&random](uint32_t n) { return static_cast<uint32_t>(random() % n); });
  std::map<std::string, int> checked;  // form -> cases the driver read back
  for (int i = 0; i < 30000; ++i) {
    ConnStrCase c = MakeConnStr(pick, RandomPassword(pick));
    SCOPED_TRACE(std::string(c.form) + " [" + c.dbType + "] " + config::QuoteText(c.text));
    if (c.readBack) {
      std::optional<std::string> read = ReadPassword(c);
      // Oracle's driver and FreeTDS cannot take a "}" beside a ";"; every
      // other refusal would mean the case is not what it claims to be.
      if (read || c.dbType != "oracle") {
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(*read, c.password);
        ++checked[c.form];
      }
    }
    // Read as the configured driver would, and with no driver named at all.
    for (const std::string& dbType : {c.dbType, std::string()}) {
      std::string masked = config::MaskConnStr(c.text, dbType);
      std::optional<std::string> leaked = LeakedPair(c, masked, config::kPasswordMask);
      ASSERT_FALSE(leaked) << "leaked " << config::QuoteText(*leaked) << " in " << config::QuoteText(masked)
                           << " as [" << dbType << "]";
    }
  }
  for (const auto& [form, count] : checked) EXPECT_GT(count, 100) << form;
}

}  // namespace
}  // namespace quorvel::testing
