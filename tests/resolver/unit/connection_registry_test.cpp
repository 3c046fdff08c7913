// The connection registry with stand-in connections: who is counted under which client, who
// is shed to admit a newcomer, and the bound on one client's waiting work.
#include "http/connection_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tolvane::resolver {
namespace {

class StandIn final : public Connection {
 public:
  void Shed() override { ++shed; }
  void ForceClose() override { ++closed; }
  int shed = 0;
  int closed = 0;
};

class Registry : public ::testing::Test {
 protected:
  Registry() { EXPECT_TRUE(trusted_.Add("10.0.0.1")); }

  // Admits a connection from `peer` in `phase`; null when it is refused or dropped.
  std::shared_ptr<StandIn> Admit(ConnectionRegistry& registry, const std::string& peer, Phase phase,
                                 ConnectionRegistry::Admission* admission = nullptr) {
    std::shared_ptr<Connection> made;
    const auto got = registry.Admit(
        peer, [](bool) -> std::shared_ptr<Connection> { return std::make_shared<StandIn>(); },
        &made);
    if (admission != nullptr) {
      *admission = got;
    }
    if (got != ConnectionRegistry::Admission::kAdmitted) {
      return nullptr;
    }
    auto standIn = std::static_pointer_cast<StandIn>(made);
    standIn->Mark(phase);
    held_.push_back(standIn);
    return standIn;
  }

  TrustedProxies trusted_;
  std::vector<std::shared_ptr<StandIn>> held_;
};

TEST_F(Registry, AProxysConnectionsCountUnderTheClientsTheyName) {
  ConnectionRegistry registry({/*connections=*/100, /*perClient=*/2, /*waitingPerClient=*/1},
                              trusted_);
  // The proxy's own total is not a client's share: five busy connections all get in.
  std::vector<std::shared_ptr<StandIn>> proxied;
  for (int i = 0; i < 5; ++i) {
    proxied.push_back(Admit(registry, "10.0.0.1", Phase::kBusy));
    ASSERT_TRUE(proxied.back()) << i;
  }
  // A direct peer's share is: its third connection, all of them busy, is refused.
  ASSERT_TRUE(Admit(registry, "192.0.2.1", Phase::kBusy));
  ASSERT_TRUE(Admit(registry, "192.0.2.1", Phase::kBusy));
  ConnectionRegistry::Admission admission{};
  EXPECT_FALSE(Admit(registry, "192.0.2.1", Phase::kBusy, &admission));
  EXPECT_EQ(admission, ConnectionRegistry::Admission::kRefusing);
  registry.RefusingEnded();

  // Once their heads name one client, its share holds: the third to name it sheds the one of
  // them that waits (idle), never one in work.
  proxied[0]->Mark(Phase::kIdle);
  registry.CountUnder(*proxied[0], "203.0.113.1");
  registry.CountUnder(*proxied[1], "203.0.113.1");
  registry.CountUnder(*proxied[2], "203.0.113.1");
  EXPECT_EQ(proxied[0]->shed, 1);
  EXPECT_EQ(proxied[1]->shed + proxied[2]->shed, 0);
  // Over the share with every other one in work: nothing is shed.
  registry.CountUnder(*proxied[3], "203.0.113.1");
  EXPECT_EQ(proxied[1]->shed + proxied[2]->shed + proxied[3]->shed, 0);
  // Another client through the same proxy is not held back.
  registry.CountUnder(*proxied[4], "203.0.113.2");
  EXPECT_EQ(proxied[4]->shed, 0);
}

TEST_F(Registry, AFullServerShedsTheLongestWaitingAndNeverWork) {
  ConnectionRegistry registry({/*connections=*/2, /*perClient=*/10, /*waitingPerClient=*/1},
                              trusted_);
  auto busy = Admit(registry, "192.0.2.1", Phase::kBusy);
  auto idle = Admit(registry, "192.0.2.2", Phase::kIdle);
  ASSERT_TRUE(busy && idle);
  ASSERT_TRUE(Admit(registry, "192.0.2.3", Phase::kHead));
  EXPECT_EQ(idle->shed, 1);
  EXPECT_EQ(busy->shed, 0);
}

TEST_F(Registry, OneClientWaitsOnABoundedShare) {
  ConnectionRegistry registry({/*connections=*/10, /*perClient=*/10, /*waitingPerClient=*/2},
                              trusted_);
  EXPECT_TRUE(registry.BeginWaiting("203.0.113.1"));
  EXPECT_TRUE(registry.BeginWaiting("203.0.113.1"));
  EXPECT_FALSE(registry.BeginWaiting("203.0.113.1"));
  EXPECT_TRUE(registry.BeginWaiting("203.0.113.2"));
  registry.EndWaiting("203.0.113.1");
  EXPECT_TRUE(registry.BeginWaiting("203.0.113.1"));
}

}  // namespace
}  // namespace tolvane::resolver
