// Passwords in connection strings of every form the drivers accept, full of
// the bytes that each form gives a meaning, held to two promises: the
// masking of the "read config" line lets no two bytes of a password as
// written through, and no driver's refusal of a string (which reaches the
// log and the client whose Login fails) quotes any of it. The strings are
// checked against the drivers' own parsers first, so that each case really
// is a password the driver would use.
#include "config/conn_str_mask.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "config/ini.hpp"
#include "conn_str_forms.hpp"
#include "db/driver/driver.hpp"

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

// A case's string with its structure around the password damaged: a byte
// that means something in some form put in, or one taken out.
ConnStrCase Damaged(ConnStrCase c, Picker& pick) {
  size_t around = c.text.size() - (c.passwordEnd - c.passwordBegin);
  size_t at = pick.Below(static_cast<uint32_t>(around + 1));
  if (at > c.passwordBegin) at += c.passwordEnd - c.passwordBegin;  // never inside the password
  bool insert = pick.OneIn(2) || at == c.text.size() || (at >= c.passwordBegin && at < c.passwordEnd);
  if (insert) {
    c.text.insert(at, 1, kAwkwardBytes[pick.Below(kAwkwardBytes.size())]);
  } else {
    c.text.erase(at, 1);
  }
  int shift = insert ? 1 : -1;
  if (at < c.passwordBegin || (insert && at == c.passwordBegin)) {
    c.passwordBegin += shift;
    c.passwordEnd += shift;
  }
  return c;
}

TEST(DriverErrors, NeverQuoteThePassword) {
  std::mt19937 random(7);
  Picker pick([&random](uint32_t n) { return static_cast<uint32_t>(random() % n); });
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    ConnStrCase c = MakeConnStr(pick, RandomPassword(pick));
    if (!pick.OneIn(4)) c = Damaged(std::move(c), pick);
    auto driver = db::driver::MakeDriver(c.dbType, c.text);
    if (driver.ok()) continue;
    ++refused;
    const std::string& message = driver.status().message();
    std::string_view written = std::string_view(c.text).substr(c.passwordBegin, c.passwordEnd - c.passwordBegin);
    std::string around = c.text.substr(0, c.passwordBegin) + '\0' + c.text.substr(c.passwordEnd);
    for (size_t k = 0; k + 4 <= written.size(); ++k) {
      std::string_view piece = written.substr(k, 4);
      if (around.find(piece) != std::string::npos) continue;
      ASSERT_EQ(message.find(piece), std::string::npos)
          << config::QuoteText(message) << " quotes " << config::QuoteText(piece) << " of " << c.form << " "
          << config::QuoteText(c.text);
    }
  }
  EXPECT_GT(refused, 1000) << "too few refusals to tell anything";
}

}  // namespace
}  // namespace quorvel::testing
