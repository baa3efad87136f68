// The Debian package as CPack builds it (the CTest fixture "package_deb"):
// its files, control fields and maintainer scripts; the systemd unit and
// configuration it installs; and an installation on a fresh Debian 12 root
// where the installed server serves the packaged demo configuration.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/globals.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/soap_client.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScratchDir;

const std::string kPackageDir = std::string(QUORVEL_BUILD_DIR) + "/package-test";

// Finds the one package that the fixture built. With several, the failure is recorded and one in
// directory order is returned; with none, the result is empty and callers stop on it. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::string ThePackage() {
  std::vector<std::string> found;
  // directory_iterator throws when the directory is missing, so this test turns an unbuilt package
  // into an ordinary failed expectation.
  if (fs::is_directory(kPackageDir)) {
    for (const auto& entry : fs::directory_iterator(kPackageDir)) {
      if (entry.path().extension() == ".deb") found.push_back(entry.path());
    }
  }
  EXPECT_EQ(found.size(), 1u) << "one .deb expected in " << kPackageDir;
  return found.empty() ? "" : found.front();
}

// A failure is recorded but the result is still returned, so callers go on with whatever output
// there is. Each run is limited to 120 seconds.
ProcessResult RunOk(const std::string& program, const std::vector<std::string>& args) {
  ProcessResult r = RunProcess(program, args, 120s);
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << program << ": " << r.err;
  return r;
}

// getline drops the newline and makes no extra entry for the last one: "a\nb\n" gives two lines,
// and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Package, FilesControlFieldsAndMaintainerScripts) {
  const std::string deb = ThePackage();
  ASSERT_FALSE(deb.empty());

  // Every file, with its mode; directories aside.
  std::map<std::string, std::string> want = {
      {"./usr/sbin/quorvel", "-rwxr-xr-x"},
      {"./etc/quorvel/quorvel.ini", "-rw-r--r--"},
      {"./etc/logrotate.d/quorvel", "-rw-r--r--"},
      {"./lib/systemd/system/quorvel.service", "-rw-r--r--"},
      {"./usr/share/quorvel/demo.db", "-rw-r--r--"},
      {"./usr/share/doc/quorvel/README.md", "-rw-r--r--"},
      {"./usr/share/doc/quorvel/configuration.md", "-rw-r--r--"},
      {"./usr/share/doc/quorvel/operations.md", "-rw-r--r--"},
      {"./usr/share/doc/quorvel/performance.md", "-rw-r--r--"},
      {"./usr/share/doc/quorvel/quorvel.wsdl", "-rw-r--r--"},
  };
  const fs::path examples = fs::path(QUORVEL_SOURCE_DIR) / "examples";
  // The examples are taken from the source tree, so a new one is expected in the package without a
  // change here: examples/grafana/quorvel.json must arrive under
  // ./usr/share/doc/quorvel/examples/grafana/.
  for (const auto& entry : fs::recursive_directory_iterator(examples)) {
    if (entry.is_regular_file()) {
      want["./usr/share/doc/quorvel/examples/" + fs::relative(entry.path(), examples).string()] = "-rw-r--r--";
    }
  }
  std::map<std::string, std::string> got;
  // The groups are the mode, the owner with its group, and the path; the size, date and time are
  // matched but not kept. regex_match needs the whole line, so a path with a blank or a symbolic
  // link with its arrow stops the test.
  static const std::regex entry(R"((\S+) (\S+)\s+\d+ \S+ \S+ (\S+))");
  for (const std::string& line : Lines(RunOk("/usr/bin/dpkg-deb", {"-c", deb}).out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    EXPECT_EQ(m[2].str(), "root/root") << line;
    if (m[1].str()[0] != 'd') got[m[3]] = m[1];
  }
  // Comparing whole maps catches a missing file, an unexpected one and a wrong mode alike.
  EXPECT_EQ(got, want);

  // Control fields; the libraries come from dpkg-shlibdeps, with versions.
  const std::string fields = "\n" + RunOk("/usr/bin/dpkg-deb", {"-f", deb}).out;  // a line each
  const std::string arch = Lines(RunOk("/usr/bin/dpkg", {"--print-architecture"}).out).at(0);
  for (const std::string& field : std::vector<std::string>{"Package: quorvel", "Version: 3.5.0-1",
                                                           "Architecture: " + arch, "Section: net",
                                                           "Recommends: logrotate"}) {
    EXPECT_NE(fields.find("\n" + field + "\n"), std::string::npos) << field << " in\n" << fields;
  }
  std::smatch depends;
  ASSERT_TRUE(std::regex_search(fields, depends, std::regex(R"(\nDepends: ([^\n]*))"))) << fields;
  // Where the text includes "(>=", the dependency must carry a minimum version; the others are
  // checked by name alone.
  for (const char* library : {"libc6 (>=", "libstdc++6 (>=", "libpq5", "libmariadb3 (>=", "libodbc2 (>=",
                              "libsqlite3-0 (>=", "libssl3 (>=", "libnghttp2-14 (>=", "libexpat1 (>=",
                              "libsystemd0"}) {
    EXPECT_NE(depends[1].str().find(library), std::string::npos) << library << " in " << depends[1];
  }
  EXPECT_NE(depends[1].str().find("adduser"), std::string::npos) << depends[1];

  ScratchDir dir;
  RunOk("/usr/bin/dpkg-deb", {"-e", deb, dir.File("control")});
  // dpkg keeps an administrator's changes to the files listed here when the package is upgraded,
  // so the list must hold exactly these two.
  EXPECT_EQ(dir.Read("control/conffiles"), "/etc/quorvel/quorvel.ini\n/etc/logrotate.d/quorvel\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = dir.File(std::string("control/") + script);
    EXPECT_EQ(::access(path.c_str(), X_OK), 0) << script << " is not executable";
    // With -n the shell only parses the script, so syntax errors show without anything being run
    // on the build machine.
    RunOk("/bin/sh", {"-n", path});
  }
}

TEST(Package, UnitAndConfigurationAsInstalled) {
  const std::string deb = ThePackage();
  ASSERT_FALSE(deb.empty());
  ScratchDir dir;
  const std::string root = dir.File("root");
  // Unpacks the files alone: no maintainer script runs, so the users, owners and directories these
  // would set up are left to the installation test.
  RunOk("/usr/bin/dpkg-deb", {"-x", deb, root});

  const std::string unit = dir.Read("root/lib/systemd/system/quorvel.service");
  for (const char* line : {"Type=notify", "ExecStart=/usr/sbin/quorvel -c /etc/quorvel/quorvel.ini",
                           "User=quorvel", "Restart=on-failure", "RestartPreventExitStatus=0 9",
                           "ReadWritePaths=/var/lib/quorvel /var/log/quorvel", "ProtectSystem=strict",
                           "NoNewPrivileges=yes", "PrivateTmp=yes", "ProtectHome=yes", "LimitNOFILE=65536"}) {
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    // As systemd reads it. verify wants the ExecStart program where the
    // unit says, so a copy points at the unpacked one.
    std::string copy = unit;
    size_t at = copy.find("ExecStart=/usr/sbin/quorvel");
    ASSERT_NE(at, std::string::npos);
    // Inserting right after the equals sign gives ExecStart=, then the unpacked root, then
    // /usr/sbin/quorvel; the arguments after it stay as installed.
    copy.insert(at + std::string("ExecStart=").size(), root);
    const std::string path = dir.Write("quorvel.service", copy);
    ProcessResult verify = RunProcess("/usr/bin/systemd-analyze", {"verify", path}, 120s);
    EXPECT_TRUE(verify.exited && verify.exitStatus == 0) << verify.out << verify.err;
    // systemd-analyze can print remarks and still exit with 0, so the output must be empty as
    // well.
    EXPECT_EQ(verify.out + verify.err, "") << "systemd has remarks on the unit";
    ProcessResult security =
        RunProcess("/usr/bin/systemd-analyze", {"security", "--offline=yes", "--threshold=30", path}, 120s);
    std::smatch exposure;
    ASSERT_TRUE(std::regex_search(security.out, exposure,
                                  std::regex(R"(Overall exposure level for \S+: (\d+\.\d) (\S+))")))
        << security.out << security.err;
    std::cout << "systemd-analyze security: " << exposure[1] << " " << exposure[2] << "\n";
    // The decision rests on the figure parsed from the report, where lower means less exposed.
    EXPECT_LE(std::stod(exposure[1]), 2.0) << security.out;
  }

  // The packaged configuration reads without a warning, as the demo on
  // loopback with the log under /var/log.
  config::ConfigOutcome config = config::LoadConfig(root + "/etc/quorvel/quorvel.ini");
  EXPECT_FALSE(config.exitStatus);
  EXPECT_EQ(config.lines.size(), 1u) << "only the loading line";
  EXPECT_EQ(config.settings.DBType, "sqlite");
  // The package ships demo.db under /usr/share, while the server is configured to use the one in
  // /var/lib/quorvel, whose owner and mode the installation test checks.
  EXPECT_EQ(config.settings.ConnStr, "/var/lib/quorvel/demo.db");
  EXPECT_EQ(config.settings.If, "127.0.0.1");
  EXPECT_EQ(config.settings.Port, 8080);
  EXPECT_EQ(config.settings.Logfile, "/var/log/quorvel/quorvel.log");
  EXPECT_EQ(config.settings.ShutdownTimeout, 10);
  EXPECT_TRUE(config.certs.certFile.empty());
}

TEST(Package, InstallsAndServesOnAFreshDebian12Root) {
  // Without root or debootstrap the test is skipped, not failed, so the suite still runs on an
  // ordinary machine.
  if (::geteuid() != 0) GTEST_SKIP() << "making a Debian root needs root";
  if (::access("/usr/sbin/debootstrap", X_OK) != 0) GTEST_SKIP() << "debootstrap is not installed";
  const std::string deb = ThePackage();
  ASSERT_FALSE(deb.empty());
  ScratchDir requests;
  requests.Write("login.xml", testing::RequestEnvelope("Login", {{"udid", "d"}, {"uid", "demo"}, {"pwd", "demo"}}));
  requests.Write("rows.xml", testing::RequestEnvelope(
                                 "QueryRows", {{"sql", "SELECT id, name FROM customer WHERE id < 3"}, {"maxRows", "0"}}));
  ProcessResult r = RunProcess("/bin/bash",
                               {std::string(QUORVEL_SOURCE_DIR) + "/tests/integration/package/fresh_root.sh",
                                std::string(QUORVEL_BUILD_DIR) + "/package-root-cache", deb, requests.path()},
                               1500s);
  ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.out << r.err;

  // A multimap, because the script reports many "log" lines under one name, and all of them are
  // needed below.
  std::multimap<std::string, std::string> facts;
  for (const std::string& line : Lines(r.out)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Splits at the first colon, so "user: quorvel:/var/lib/quorvel:..." keeps its later colons in
    // the value. The length test covers a name with nothing after it: "after-purge:" gives an
    // empty value, where substr past the end would throw.
    facts.emplace(line.substr(0, colon), line.size() > colon + 2 ? line.substr(colon + 2) : "");
    if (line.find("-seconds:") != std::string::npos) std::cout << line << "\n";
  }
  // "(missing)" keeps an absent fact apart from an empty one, so the check that after-purge is
  // empty passes only if the script did report it.
  auto fact = [&facts](const std::string& name) {
    auto it = facts.find(name);
    return it == facts.end() ? std::string("(missing)") : it->second;
  };
  EXPECT_EQ(fact("user"), "quorvel:/var/lib/quorvel:/usr/sbin/nologin");
  EXPECT_EQ(fact("owner /var/lib/quorvel"), "quorvel:quorvel 750");
  EXPECT_EQ(fact("owner /var/log/quorvel"), "quorvel:adm 2750");
  EXPECT_EQ(fact("owner /var/lib/quorvel/demo.db"), "quorvel:quorvel 640");
  EXPECT_EQ(fact("owner /etc/quorvel/quorvel.ini"), "root:quorvel 640");
  EXPECT_EQ(fact("logrotate"), "0 errors");
  EXPECT_EQ(fact("login-reply"), testing::ResultReply("Login", true));
  // "id < 3" selects two rows. Their column names are expected in capitals although the SQL has
  // them in lower case, and the ampersand in the first name shows that text is escaped in the
  // reply.
  EXPECT_EQ(fact("rows-reply"),
            testing::QueryRowsReply(true, "", std::vector<testing::Row>{{{"ID", "1"}, {"NAME", "Smith & Sons"}},
                                                                        {{"ID", "2"}, {"NAME", "Okafor Trading"}}}));
  EXPECT_EQ(fact("exit-status"), "0");
  std::vector<std::string> log;
  // Equal keys in a multimap keep the order in which they were inserted, so front, [1] and back
  // below are the first, second and last lines logged.
  for (auto [it, end] = facts.equal_range("log"); it != end; ++it) log.push_back(it->second);
  ASSERT_GE(log.size(), 4u) << r.out;
  EXPECT_EQ(log.front(), "quorvel server 3.5.0 startup...");
  EXPECT_EQ(log[1], "start server at 127.0.0.1:8080 db=sqlite");
  EXPECT_EQ(log.back(), "stopped");
  EXPECT_EQ(fact("after-reinstall"), "max_rows = 500");
  EXPECT_EQ(fact("override"), "root quorvel 640 /etc/quorvel/quorvel.ini");
  EXPECT_EQ(fact("after-purge"), "");
}

}  // namespace
}  // namespace quorvel
