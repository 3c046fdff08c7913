// The settings file (--config): its lines set what the command line may set, the command line
// wins over them, and a wrong line is a usage error; the shipped file is every declared setting
// at its declared default, and --help shows each of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "options.h"

namespace tolvane::testing {
namespace {

using namespace resolver;

class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    path_ = (std::filesystem::temp_directory_path() /
             ("tolvane-config-" + std::to_string(getpid()) + "-" + std::to_string(++count_)))
                .string();
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { std::filesystem::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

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
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  const Options& o = std::get<Options>(parsed);
  EXPECT_EQ(o.port, 8721);
  ASSERT_TRUE(o.redis.has_value());
  EXPECT_EQ(o.redis->Describe(), "redis://10.0.0.5:6379/2");
  EXPECT_EQ(o.rateLimit, 20u);
  EXPECT_TRUE(o.addresses.allowPrivate);
  EXPECT_EQ(o.service.timeout, std::chrono::seconds(12));
  EXPECT_TRUE(o.server.trustedProxies.Contains(*ParseIpAddress("10.1.200.3")));
  EXPECT_TRUE(o.server.trustedProxies.Contains(*ParseIpAddress("127.0.0.1")));

  const auto overridden = ParseArguments(
      {"--config=" + file.Path(), "--trusted-proxy", "192.0.2.1", "--rate-limit", "0"});
  ASSERT_TRUE(std::holds_alternative<Options>(overridden));
  const Options& v = std::get<Options>(overridden);
  EXPECT_EQ(v.rateLimit, 0u);
  EXPECT_TRUE(v.server.trustedProxies.Contains(*ParseIpAddress("192.0.2.1")));
  EXPECT_FALSE(v.server.trustedProxies.Contains(*ParseIpAddress("127.0.0.1")));
}

TEST(ConfigFileTest, TheShippedFileIsEveryDefault) {
  const auto shipped = ParseArguments({"--config", TOLVANE_SHIPPED_CONFIG});
  const auto defaults = ParseArguments({});
  ASSERT_TRUE(std::holds_alternative<Options>(shipped)) << std::get<UsageError>(shipped).message;
  const Options& s = std::get<Options>(shipped);
  const Options& d = std::get<Options>(defaults);
  EXPECT_EQ(s.host, d.host);
  EXPECT_EQ(s.port, d.port);
  EXPECT_FALSE(s.redis.has_value());
  EXPECT_EQ(s.rateLimit, d.rateLimit);
  EXPECT_EQ(s.service.cacheTtl, d.service.cacheTtl);
  EXPECT_EQ(s.service.maxFetches, d.service.maxFetches);
  EXPECT_TRUE(s.server.trustedProxies.Empty());
  // Each commented "# NAME = VALUE" line is a declared setting at its declared default (an
  // example where the default is none or computed), and every declared setting has one.
  std::ifstream in(TOLVANE_SHIPPED_CONFIG);
  std::string line;
  std::string uncommented;
  std::map<std::string, std::string> lines;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find(" = ");
    if (line.starts_with("# ") && equals != std::string::npos && line.find(' ', 2) == equals) {
      uncommented += line.substr(2) + "\n";
      EXPECT_TRUE(lines.emplace(line.substr(2, equals - 2), line.substr(equals + 3)).second)
          << line;
    }
  }
  std::set<std::string> declared;
  for (const OptionInfo& option : DescribeOptions()) {
    if (!option.setting || option.hidden) {
      continue;
    }
    declared.insert(option.name);
    const auto found = lines.find(option.name);
    if (found == lines.end()) {
      ADD_FAILURE() << option.name << " has no line";
    } else if (!option.defaultValue.empty()) {
      EXPECT_EQ(found->second, option.defaultValue) << option.name;
    }
  }
  for (const auto& [name, value] : lines) {
    EXPECT_TRUE(declared.contains(name)) << name << " is no declared setting";
  }
  const ConfigFile all(uncommented);
  const auto parsed = ParseArguments({"--config", all.Path()});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  EXPECT_EQ(std::get<Options>(parsed).service.cacheBytes, d.service.cacheBytes);
  EXPECT_EQ(std::get<Options>(parsed).server.headTimeout, d.server.headTimeout);
}

// --help is made from the same declaration: each option but the hidden ones with its value's
// name and its default.
TEST(ConfigFileTest, TheUsageShowsEveryDeclaredOptionWithItsDefault) {
  const std::string usage = UsageText();
  for (const OptionInfo& option : DescribeOptions()) {
    SCOPED_TRACE(option.name);
    const std::string head =
        "\n  --" + option.name + (option.valueName.empty() ? "" : " " + option.valueName);
    const std::size_t at = usage.find(head + " ");
    const std::size_t below = usage.find(head + "\n");
    if (option.hidden) {
      EXPECT_EQ(usage.find("--" + option.name), std::string::npos);
      continue;
    }
    ASSERT_TRUE(at != std::string::npos || below != std::string::npos);
    if (!option.defaultValue.empty() && option.valueName != "") {
      const std::size_t start = std::min(at, below);
      const std::size_t next = usage.find("\n  --", start + 1);
      EXPECT_NE(usage.substr(start, next - start).find("default " + option.defaultValue),
                std::string::npos);
    }
  }
}

// Values as CLI11 alone would misread them, and the same setting on several lines.
TEST(ConfigFileTest, NumbersAreDecimalAndTheLastLineWins) {
  const ConfigFile file("cache-entries = 010\ntimeout = 3\ntimeout = 20\nrender = never\n");
  const auto parsed = ParseArguments({"--config", file.Path(), "--max-fetches=007"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  const Options& o = std::get<Options>(parsed);
  EXPECT_EQ(o.service.cacheEntries, 10u);
  EXPECT_EQ(o.service.maxFetches, 7u);
  EXPECT_EQ(o.service.timeout, std::chrono::seconds(20));
  EXPECT_EQ(o.service.fetch.connectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(o.service.render, RenderMode::kNever);
  for (const char* bad : {"0x10", "+5", "-1", " 5x", "18446744073709551617"}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(ParseArguments({"--cache-ttl", bad}))) << bad;
  }
}

// A repeatable option takes one word each time, so that the words after it stay pages.
TEST(ConfigFileTest, ARepeatableOptionTakesOneWordEachTime) {
  const auto parsed =
      ParseArguments({"resolve", "--treat-as-public", "127.0.0.2", "--server-name", "a.example",
                      "https://video.example/", "--server-name=b.example", "https://b.example/"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  const Options& o = std::get<Options>(parsed);
  EXPECT_EQ(o.pages, (std::vector<std::string>{"https://video.example/", "https://b.example/"}));
  EXPECT_EQ(o.server.serverNames, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(o.addresses.publicForTests, std::vector<std::string>{"127.0.0.2"});
  EXPECT_TRUE(std::holds_alternative<UsageError>(
      ParseArguments({"--server-name", "a.example", "b.example"})));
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
      {"cache-ttl = 0x10\n", "1: cache-ttl: expected a number of seconds"},
      {"cache-entries = -1\n", "1: cache-entries: expected a number"},
      {"instance =\n", "1: instance: expected a name on one line"},
      {"\xff\xfe = 1\n", "1: unknown setting `"},
      {" = 1\n", "1: unknown setting ``"},
      {"--timeout = 1\n", "1: unknown setting `--timeout`"},
      // What only the command line takes: a service whose file says help would exit 0 and
      // never be restarted.
      {"help = true\n", "1: `help` is for the command line only"},
      {"timeout = 10\nversion = true\n", "2: `version` is for the command line only"},
      {"config = /etc/other.conf\n", "1: `config` is for the command line only"},
      {"resolve = https://video.example/\n", "1: `resolve` is for the command line only"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const ConfigFile file(row.text);
    const auto parsed = ParseArguments({"--config", file.Path()});
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    const auto& error = std::get<UsageError>(parsed);
    EXPECT_TRUE(error.inFile);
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
