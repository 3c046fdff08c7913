// The settings file (--config): its lines set what the command line may set, the command line
// wins over them, and a wrong line is a usage error; the shipped file is every default.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "options.h"

namespace tolvane::testing {
namespace {

using namespace resolver;

// Puts a settings text on disk for as long as the object lives. Keep it in a named variable until
// ParseArguments has returned, since the path leads nowhere once the object is gone.
class ConfigFile {
 public:
  // The name joins the process id and a running number: the id keeps test processes that run side
  // by side apart, and the number keeps apart several files made by one process.
  explicit ConfigFile(const std::string& text) {
    path_ = (std::filesystem::temp_directory_path() /
             ("tolvane-config-" + std::to_string(getpid()) + "-" + std::to_string(++count_)))
                .string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // parser then reads the full text.
    std::ofstream(path_) << text;
  }
  // Runs also when an ASSERT leaves the test early, so a failed test leaves no file behind.
  ~ConfigFile() { std::filesystem::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

// Two parses of one file. The first overrides only `listen`, so the rest must come from the file;
// the second overrides a list and a number, to show how each kind gives way.
TEST(ConfigFileTest, SettingsAndTheCommandLineOverThem) {
  const ConfigFile file(
      "# shared by every instance\n"
      "listen = 127.0.0.1:9000\n"
      "redis = redis://10.0.0.5:6379/2\n"
      "rate-limit = 20\n"
      "trusted-proxy = 127.0.0.1\n"
      "trusted-proxy = 10.1.0.0/16\n"
      "allow-private = true\n"
      "timeout = 12\n");
  const auto parsed = ParseArguments({"--config", file.Path(), "--listen", "127.0.0.1:8721"});
  // The message is evaluated only when the check fails, which is when `parsed` holds the error
  // that std::get asks for.
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  const Options& o = std::get<Options>(parsed);
  EXPECT_EQ(o.port, 8721);
  EXPECT_EQ(o.redis, "redis://10.0.0.5:6379/2");
  EXPECT_EQ(o.rateLimit, 20u);
  EXPECT_TRUE(o.addresses.allowPrivate);
  EXPECT_EQ(o.service.timeout, std::chrono::seconds(12));
  EXPECT_TRUE(o.server.trustedProxies.Contains(*ParseIpAddress("10.1.200.3")));
  EXPECT_TRUE(o.server.trustedProxies.Contains(*ParseIpAddress("127.0.0.1")));

  // Also covers the spelling with the path joined to `--config` by an equals sign.
  const auto overridden = ParseArguments(
      {"--config=" + file.Path(), "--trusted-proxy", "192.0.2.1", "--rate-limit", "0"});
  ASSERT_TRUE(std::holds_alternative<Options>(overridden));
  const Options& v = std::get<Options>(overridden);
  // Zero is a value that was given, not an absent one: it must replace the file's 20.
  EXPECT_EQ(v.rateLimit, 0u);
  EXPECT_TRUE(v.server.trustedProxies.Contains(*ParseIpAddress("192.0.2.1")));
  // One `--trusted-proxy` on the command line replaces the file's whole list and is not added to
  // it.
  EXPECT_FALSE(v.server.trustedProxies.Contains(*ParseIpAddress("127.0.0.1")));
}

// Works in two passes: the file as shipped must parse to the same values as no arguments at all,
// then its commented settings are switched on and must parse to the defaults too. Adding an option
// to the help text means adding its commented line to the shipped file.
TEST(ConfigFileTest, TheShippedFileIsEveryDefault) {
  const auto shipped = ParseArguments({"--config", TOLVANE_SHIPPED_CONFIG});
  const auto defaults = ParseArguments({});
  ASSERT_TRUE(std::holds_alternative<Options>(shipped)) << std::get<UsageError>(shipped).message;
  const Options& s = std::get<Options>(shipped);
  const Options& d = std::get<Options>(defaults);
  EXPECT_EQ(s.host, d.host);
  EXPECT_EQ(s.port, d.port);
  EXPECT_EQ(s.redis, d.redis);
  EXPECT_EQ(s.rateLimit, d.rateLimit);
  EXPECT_EQ(s.service.cacheTtl, d.service.cacheTtl);
  EXPECT_EQ(s.service.maxFetches, d.service.maxFetches);
  EXPECT_TRUE(s.server.trustedProxies.Empty());
  // Each commented line, uncommented, is a setting this version takes with that default.
  std::ifstream in(TOLVANE_SHIPPED_CONFIG);
  std::string line;
  // Starts with a line end so that every setting, the first included, can be searched for as line
  // end, name, ` = `. That keeps a short name from matching the tail of a longer one.
  std::string uncommented = "\n";
  // Counts up for each commented setting and down for each option in the help, so anything but
  // zero at the end means a line without an option or a doubled line.
  int settings = 0;
  while (std::getline(in, line)) {
    // Tells a setting from prose: the first space after `# ` must be the one that begins ` = `, so
    // the name is a single word. In `# listen = x` both are at 8; in `# Set it to x = 5` they are
    // at 5 and 13, and the line is skipped.
    if (line.starts_with("# ") && line.find(" = ") != std::string::npos &&
        line.find(' ', 2) == line.find(" = ")) {
      uncommented += line.substr(2) + "\n";
      ++settings;
    }
  }
  // Every option of --help but the three that are no settings has its line.
  const std::string usage = UsageText();
  for (std::size_t at = usage.find("\n  --"); at != std::string::npos;
       at = usage.find("\n  --", at + 1)) {
    // The 5 skips the line end, two spaces and two dashes; the name then runs to the next space or
    // line end.
    const std::string name = usage.substr(at + 5, usage.find_first_of(" \n", at + 5) - at - 5);
    if (name != "config" && name != "help" && name != "version") {
      EXPECT_NE(uncommented.find("\n" + name + " = "), std::string::npos) << name;
      --settings;
    }
  }
  EXPECT_EQ(settings, 0);
  const ConfigFile all(uncommented);
  const auto parsed = ParseArguments({"--config", all.Path()});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  // These two fields were not compared above; they show that the uncommented values are the
  // defaults and not merely accepted.
  EXPECT_EQ(std::get<Options>(parsed).service.cacheBytes, d.service.cacheBytes);
  EXPECT_EQ(std::get<Options>(parsed).server.headTimeout, d.server.headTimeout);
}

// A wrong line: one line that names the file, the line and what is wrong with it.
TEST(ConfigFileTest, AWrongLineIsAUsageErrorThatNamesItsLine) {
  const struct {
    const char* text;
    const char* says;  // after "FILE:"
  } rows[] = {
      {"bogus = 1\n", "1: unknown setting `bogus`"},
      {"# the rate\ntimeout = 10\n\nratelimit = 5\n", "4: unknown setting `ratelimit`"},
      {"timeout = 0\n", "1: timeout: expected a positive number of seconds (at most 3600)"},
      {"listen = localhost:1\n", "1: listen: expected ADDRESS:PORT"},
      {"redis = http://cache\n", "1: redis: "},
      {"rate-limit = many\n", "1: rate-limit: expected a number"},
      {"trusted-proxy = 127.0.0.1\ntrusted-proxy = proxy.example\n", "2: trusted-proxy: "},
      {"allow-private = maybe\n", "1: allow-private: expected true or false"},
      {"exit-after-idle = soon\n", "1: exit-after-idle: expected a number of seconds"},
      {"[section]\nlisten = 127.0.0.1:1\n", "1: sections are not taken"},
      {"timeout\n", "1: expected NAME = VALUE"},
      {"config = /etc/other.conf\n", "1: unknown setting `config`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const ConfigFile file(row.text);
    const auto parsed = ParseArguments({"--config", file.Path()});
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    const auto& error = std::get<UsageError>(parsed);
    // Tells a mistake in the file from one on the command line, which is checked the other way
    // round after the loop.
    EXPECT_TRUE(error.inFile);
    // A search from the end limited to position 0 is a test for a prefix. The rows may therefore
    // stop early, as `1: redis: ` does, and leave the rest of the wording free.
    EXPECT_EQ(error.message.rfind(file.Path() + ":" + row.says, 0), 0u) << error.message;
    EXPECT_EQ(error.message.find('\n'), std::string::npos) << error.message;
  }
  // A value on the command line is the command line's mistake, even with a file beside it.
  const ConfigFile good("timeout = 10\n");
  const auto parsed = ParseArguments({"--config", good.Path(), "--timeout", "0"});
  ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
  EXPECT_FALSE(std::get<UsageError>(parsed).inFile);
  EXPECT_TRUE(std::holds_alternative<UsageError>(
      ParseArguments({"--config", "/nonexistent/tolvane/resolver.conf"})));
}

}  // namespace
}  // namespace tolvane::testing
