// The page fetch contract as a typed GoogleTest suite over a backend's PageFetcher: include it
// in the backend's test and instantiate it, e.g.
//   INSTANTIATE_TYPED_TEST_SUITE_P(Curl, FetchContract, ::testing::Types<NativePageFetcher>);
// The fetcher type must be constructible from FetchLimits (and by default).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fetch_contract_cases.h"
#include "loopback_server.h"
#include "runtime/services.h"

namespace tolvane::testing {

// The fixture holds no state. Each test builds its own server and fetcher, so the tests do not
// depend on the order they run in.
template <typename Fetcher>
class FetchContract : public ::testing::Test {
 protected:
  // Copies the viewed bytes into a string within the same expression, so the result does not
  // depend on how long the fetched page lives. Tests call it through this-> because the base class
  // depends on the type parameter.
  static std::string Fetch(Fetcher& fetcher, const std::string& address) {
    return std::string(fetcher.FetchPage(ByteText(address)).View());
  }
};

TYPED_TEST_SUITE_P(FetchContract);

TYPED_TEST_P(FetchContract, OneGetWithTheRequiredHeaders) {
  LoopbackServer server(Answer(Ok("hello")));
  TypeParam fetcher;
  EXPECT_EQ(this->Fetch(fetcher, server.Base() + "/resolve?url=x"), "hello");
  const auto requests = server.Requests();
  // Has to be an ASSERT: it leaves the test before requests[0] is read from an empty list.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(RequestLine(requests[0]), "GET /resolve?url=x HTTP/1.0");
  for (const std::string& header : fetch_contract::RequiredHeaders()) {
    // The leading line break ties the match to the start of a header line, so the same text inside
    // another header's value does not count.
    EXPECT_NE(requests[0].find("\r\n" + header), std::string::npos) << header;
  }
}

TYPED_TEST_P(FetchContract, RequestTargetIsCutAndEncoded) {
  for (const auto& c : fetch_contract::RequestTargets()) {
    // A new server for each case keeps the count below at one and requests[0] tied to this case.
    LoopbackServer server(Answer(Ok("x")));
    TypeParam fetcher;
    EXPECT_EQ(this->Fetch(fetcher, server.Base() + c.object), "x") << c.object;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1U) << c.object;
    EXPECT_EQ(RequestLine(requests[0]), "GET " + c.target + " HTTP/1.0") << c.object;
  }
}

TYPED_TEST_P(FetchContract, BodyIsReturnedWhateverTheStatusAndFraming) {
  // One fetcher serves all the cases, so anything left over from one response would show up in the
  // next body.
  TypeParam fetcher;
  for (const auto& c : fetch_contract::Bodies()) {
    LoopbackServer server(Answer(c.response));
    EXPECT_EQ(this->Fetch(fetcher, server.Base() + "/"), c.body) << c.name;
  }
}

TYPED_TEST_P(FetchContract, RefusedAddressesGiveEmptyWithoutARequest) {
  LoopbackServer server(Answer(Ok("never")));
  TypeParam fetcher;
  for (const std::string& address : fetch_contract::RefusedAddresses(server.Port())) {
    EXPECT_EQ(this->Fetch(fetcher, address), "") << address;
  }
  // An empty result alone could also come from a request whose answer was dropped, so the server's
  // own record is checked too.
  EXPECT_TRUE(server.Requests().empty());
}

TYPED_TEST_P(FetchContract, AddressPartsOverTheirLimitsGiveEmpty) {
  LoopbackServer server(Answer(Ok("fits")));
  TypeParam fetcher;
  for (const auto& c : fetch_contract::AddressLimits(server.Base())) {
    EXPECT_EQ(this->Fetch(fetcher, c.address), c.fetched ? "fits" : "") << c.address.size();
  }
}

TYPED_TEST_P(FetchContract, UnreachableServerGivesEmpty) {
  std::uint16_t port = 0;
  {
    // The inner scope ends the server before the fetch and keeps only its port number, giving a
    // well-formed address that should have no listener.
    LoopbackServer closed(Answer(""));
    port = closed.Port();
  }
  TypeParam fetcher;
  EXPECT_EQ(this->Fetch(fetcher, "http://127.0.0.1:" + std::to_string(port) + "/"), "");
}

TYPED_TEST_P(FetchContract, TheBodyCapAndTheTimeOutKeepWhatCameSoFar) {
  FetchLimits capped;
  capped.maxBodyBytes = 1000;
  {
    LoopbackServer server(Answer(Ok(std::string(5000, 'c'))));
    TypeParam fetcher(capped);
    EXPECT_EQ(this->Fetch(fetcher, server.Base() + "/"), std::string(1000, 'c'));
  }
  FetchLimits quick;
  // The handler promises 1000 bytes, sends 10, then sleeps 2500 ms, so the 1000 ms limit expires
  // mid-body. Keep the sleep well above the limit, or the handler may finish first and the timeout
  // goes untested.
  quick.transferTimeout = std::chrono::milliseconds(1000);
  LoopbackServer server([](const std::string&, Connection& out) {
    out.Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nfirst part");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  });
  TypeParam fetcher(quick);
  EXPECT_EQ(this->Fetch(fetcher, server.Base() + "/"), "first part");
}

// GoogleTest needs each TYPED_TEST_P name listed here, so a new test must be added to this list as
// well.
REGISTER_TYPED_TEST_SUITE_P(FetchContract, OneGetWithTheRequiredHeaders,
                            RequestTargetIsCutAndEncoded, BodyIsReturnedWhateverTheStatusAndFraming,
                            RefusedAddressesGiveEmptyWithoutARequest,
                            AddressPartsOverTheirLimitsGiveEmpty, UnreachableServerGivesEmpty,
                            TheBodyCapAndTheTimeOutKeepWhatCameSoFar);

}  // namespace tolvane::testing
