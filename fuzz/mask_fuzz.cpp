// The masking of the "read config" line as a property: the fuzzer's bytes
// choose a connection-string form, its details and a password of any bytes;
// the string is built so that its driver reads that password back (checked
// with the driver's own parser where there is one), and the mask, read as
// that driver or as no driver at all, must let no two bytes of the password
// as written through.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/conn_str_mask.hpp"
#include "config/ini.hpp"
#include "fuzz_check.hpp"
#include "unit/db/conn_str_forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  FuzzedDataProvider input(data, size);
  std::string password = testing::CleanPassword(input.ConsumeRandomLengthString(48));
  if (password.size() < 2) return 0;
  testing::Picker pick([&input](uint32_t n) { return input.ConsumeIntegralInRange<uint32_t>(0, n - 1); });
  testing::ConnStrCase c = testing::MakeConnStr(pick, password);
  const std::string shown = std::string(c.form) + " [" + c.dbType + "] " + config::QuoteText(c.text);

  if (c.readBack) {
    std::optional<std::string> read = testing::ReadPassword(c);
    // Oracle's driver cannot take every password; no other refusal is right.
    if ((read || c.dbType != "oracle") && read != c.password) {
      fuzz::Fail("the driver does not read the password the string was built around", shown);
    }
  }
  for (const std::string& dbType : {c.dbType, std::string()}) {
    std::string masked = config::MaskConnStr(c.text, dbType);
    if (auto leaked = testing::LeakedPair(c, masked, config::kPasswordMask)) {
      fuzz::Fail("the mask lets the password through", shown + "\nas [" + dbType + "]: " + config::QuoteText(masked));
    }
  }
  return 0;
}
