// The page fetch contract as a typed GoogleTest suite over a backend's PageFetcher: include it
// in the backend's test and instantiate it, e.g.
//   INSTANTIATE_TYPED_TEST_SUITE_P(Curl, FetchContract, ::testing::Types<NativePageFetcher>);
// The fetcher type must be constructible from FetchLimits (and by default).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fetch_contract_cases.h"
#include "loopback_server.h"
#include "runtime/services.h"

namespace tolvane::testing {

// Each test starts a LoopbackServer with a scripted answer, points a fetcher of the type under
// test at its Base(), and compares the result with the tables and, where the request matters, with
// what the server recorded. Most tests go through the fixture's Fetch and see only the body, while
// the later ones call the fetcher's own Fetch for status and error as well. Silent supplies a
// server that holds its answer back, for the time-out and stop tests. A new test must also be
// named in the registration at the end.
template <typename Fetcher>
class FetchContract : public ::testing::Test {
 protected:
  // Copies the bytes into a string, so the result does not depend on how long the fetched buffer
  // lives.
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
  // An ASSERT, because requests[0] is read next and must exist.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(RequestLine(requests[0]), "GET /resolve?url=x HTTP/1.0");
  for (const std::string& header : fetch_contract::RequiredHeaders()) {
    // The leading CR LF makes the match start at a header line, so the same text inside another
    // header's line does not count.
    EXPECT_NE(requests[0].find("\r\n" + header), std::string::npos) << header;
  }
}

TYPED_TEST_P(FetchContract, RequestTargetIsCutAndEncoded) {
  for (const auto& c : fetch_contract::RequestTargets()) {
    // A new server for each row keeps the recorded request count at one per row.
    LoopbackServer server(Answer(Ok("x")));
    TypeParam fetcher;
    EXPECT_EQ(this->Fetch(fetcher, server.Base() + c.object), "x") << c.object;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1U) << c.object;
    EXPECT_EQ(RequestLine(requests[0]), "GET " + c.target + " HTTP/1.0") << c.object;
  }
}

TYPED_TEST_P(FetchContract, BodyIsReturnedWhateverTheStatusAndFraming) {
  // One fetcher serves all rows, so anything a short or failed answer left behind in it would show
  // up in the next row.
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
  // An empty body alone cannot tell a refused address from a failed request, so the server's
  // record is checked too, once for all rows.
  EXPECT_TRUE(server.Requests().empty());
}

TYPED_TEST_P(FetchContract, AddressPartsOverTheirLimitsGiveEmpty) {
  LoopbackServer server(Answer(Ok("fits")));
  TypeParam fetcher;
  for (const auto& c : fetch_contract::AddressLimits(server.Base())) {
    // The object's limit is 2047 characters: the slash and 2046 letters fit, one more letter does
    // not. With a fragment, 1 + 2040 + 1 + 5 = 2047 fits and a sixth fragment letter is over. The
    // message prints the length because the addresses are too long to read.
    EXPECT_EQ(this->Fetch(fetcher, c.address), c.fetched ? "fits" : "") << c.address.size();
  }
}

TYPED_TEST_P(FetchContract, UnreachableServerGivesEmpty) {
  std::uint16_t port = 0;
  {
    // This server only lends its port number; it is gone before the fetch, so the address is well
    // formed but leads to no listener.
    LoopbackServer closed(Answer(""));
    port = closed.Port();
  }
  TypeParam fetcher;
  EXPECT_EQ(this->Fetch(fetcher, "http://127.0.0.1:" + std::to_string(port) + "/"), "");
}

TYPED_TEST_P(FetchContract, TheBodyCapAndTheTimeOutKeepWhatCameSoFar) {
  FetchLimits capped;
  // The server sends 5000 bytes, and the fetch must give the first 1000 rather than fail.
  capped.maxBodyBytes = 1000;
  {
    LoopbackServer server(Answer(Ok(std::string(5000, 'c'))));
    TypeParam fetcher(capped);
    EXPECT_EQ(this->Fetch(fetcher, server.Base() + "/"), std::string(1000, 'c'));
  }
  FetchLimits quick;
  quick.transferTimeout = std::chrono::milliseconds(1000);
  LoopbackServer server([](const std::string&, Connection& out) {
    out.Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nfirst part");
    // The sleep must outlast the 1000 ms limit. If the connection closed earlier, the short body
    // would be returned for that reason and the time-out would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  });
  TypeParam fetcher(quick);
  EXPECT_EQ(this->Fetch(fetcher, server.Base() + "/"), "first part");
}

// A responder that takes the request and says nothing until the test lets it go.
class Silent {
 public:
  // The responder keeps a pointer to this object, so a Silent must be declared before the server
  // that uses it. The loop gives up after about ten seconds (1000 steps of 10 ms), so a test that
  // leaves early without Release does not hold the server forever.
  LoopbackServer::Responder Responder() {
    return [this](const std::string&, Connection&) {
      for (int i = 0; i < 1000 && !released_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
  }
  void Release() { released_ = true; }

 private:
  // Atomic because the test's thread sets it while the server's thread polls it.
  std::atomic<bool> released_{false};
};

TYPED_TEST_P(FetchContract, TheResultCarriesTheStatusAndTheCause) {
  TypeParam fetcher;
  const struct {
    std::string response;
    int status;
    std::string body;
  } answers[] = {
      {Ok("page"), 200, "page"},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "gone"},
      {"HTTP/1.0 422 No media\r\n\r\nnone", 422, "none"},
      {"HTTP/1.0 503 Busy\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n", 503, ""},
  };
  for (const auto& a : answers) {
    LoopbackServer server(Answer(a.response));
    // The empty braces give a stop token that can never be triggered.
    const FetchResult got = fetcher.Fetch(ByteText(server.Base() + "/"), {});
    EXPECT_EQ(got.status, a.status) << a.response;
    EXPECT_EQ(got.body.View(), a.body) << a.response;
    // An HTTP error status is still a completed fetch: even the 503 with no body has the error
    // kNone.
    EXPECT_EQ(got.error, FetchError::kNone) << a.response;
  }
  std::uint16_t closedPort = 0;
  {
    LoopbackServer closed(Answer(""));
    closedPort = closed.Port();
  }
  const FetchResult refused =
      fetcher.Fetch(ByteText("http://127.0.0.1:" + std::to_string(closedPort) + "/"), {});
  // Status 0 means that no answer came, and the error then says why.
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error, FetchError::kConnect);
  for (const char* bad : {"", "ftp://127.0.0.1/x", "not an address"}) {
    EXPECT_EQ(fetcher.Fetch(ByteText(bad), {}).error, FetchError::kBadAddress) << bad;
  }
  // A redirect is followed; the status is the page's.
  LoopbackServer redirecting([](const std::string& request, Connection& out) {
    // The spaces around /page match the whole target, so "GET /old HTTP/1.0" gets the redirect and
    // "GET /page HTTP/1.0" the page.
    out.Send(RequestLine(request).find(" /page ") != std::string::npos
                 ? Ok("moved here")
                 : "HTTP/1.0 302 Found\r\nLocation: /page\r\nContent-Length: 0\r\n\r\n");
  });
  const FetchResult moved = fetcher.Fetch(ByteText(redirecting.Base() + "/old"), {});
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body.View(), "moved here");
}

TYPED_TEST_P(FetchContract, ASilentServerIsCutAtTheBound) {
  Silent silent;
  LoopbackServer server(silent.Responder());
  FetchLimits quick;
  quick.transferTimeout = std::chrono::milliseconds(1000);
  TypeParam fetcher(quick);
  const FetchResult got = fetcher.Fetch(ByteText(server.Base() + "/"), {});
  // Lets the responder leave its loop now instead of sitting out the rest of its ten seconds.
  silent.Release();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.error, FetchError::kTimeout);
}

TYPED_TEST_P(FetchContract, AStopRequestEndsTheFetchWhileTheServerStillHoldsIt) {
  Silent silent;
  LoopbackServer server(silent.Responder());
  TypeParam fetcher;  // the default bounds: far longer than the test waits
  FetchResult got;
  std::atomic<bool> returned{false};
  // Declared after everything it refers to, so if the ASSERT below leaves the test, its destructor
  // requests a stop and joins while those objects still exist.
  std::jthread fetch([&](std::stop_token stop) {
    got = fetcher.Fetch(ByteText(server.Base() + "/"), stop);
    returned = true;
  });
  // Waits until the server has the request, so the stop falls in the middle of a transfer and not
  // before it starts.
  for (int i = 0; i < 1000 && server.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.Requests().size(), 1U) << "the request never arrived";
  fetch.request_stop();
  // The fetch returns on its own while the server still holds the connection open.
  for (int i = 0; i < 500 && !returned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The poll above lasts about five seconds and the server stays silent for about ten, so a return
  // by now comes from the stop and not from the server letting go.
  EXPECT_TRUE(returned) << "the fetch did not end at the stop request";
  // The join must come before got is read, since the other thread writes it without a lock.
  fetch.join();
  silent.Release();
  EXPECT_EQ(got.error, FetchError::kCancelled);
}

// GoogleTest reports an error for a test defined with TYPED_TEST_P but missing from this list.
REGISTER_TYPED_TEST_SUITE_P(FetchContract, OneGetWithTheRequiredHeaders,
                            RequestTargetIsCutAndEncoded, BodyIsReturnedWhateverTheStatusAndFraming,
                            RefusedAddressesGiveEmptyWithoutARequest,
                            AddressPartsOverTheirLimitsGiveEmpty, UnreachableServerGivesEmpty,
                            TheBodyCapAndTheTimeOutKeepWhatCameSoFar,
                            TheResultCarriesTheStatusAndTheCause, ASilentServerIsCutAtTheBound,
                            AStopRequestEndsTheFetchWhileTheServerStillHoldsIt);

}  // namespace tolvane::testing
