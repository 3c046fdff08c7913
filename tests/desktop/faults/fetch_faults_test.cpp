// Servers that misbehave, on loopback, against both fetches: the desktop program's own page
// fetch and tolvane-resolver's. Every fault has one defined result: the program gets the bytes
// it should (empty, partial or the error body) and the resolver answers a status by cause and
// stays up.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fetch_curl.h"
#include "loopback_server.h"
#include "resolve/text_between.h"
#include "service_harness.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using resolver::testing::Child;
using resolver::testing::Get;
using tolvane::testing::Connection;
using tolvane::testing::LoopbackServer;

const std::string kPage = "<html><body><video src=\"/media/clip.mp4\"></video>" +
                          std::string(2000, ' ') + "</body></html>";

std::string Head(const std::string& status, const std::string& extra = "") {
  return "HTTP/1.0 " + status + "\r\nContent-Type: text/html\r\n" + extra + "\r\n";
}

struct Fault {
  const char* name;
  LoopbackServer::Responder respond;
  std::string programGets;  // the page fetch's result
  int resolverStatus;       // what /api/resolve answers
};

std::vector<Fault> Faults() {
  return {
      {"silent: reads the request, never answers",
       [](const std::string&, Connection&) { std::this_thread::sleep_for(3500ms); }, "", 504},
      {"trickles the page in small pieces",
       [](const std::string&, Connection& out) {
         out.Send(Head("200 OK", "Content-Length: " + std::to_string(kPage.size()) + "\r\n"));
         for (std::size_t at = 0; at < kPage.size(); at += 256) {
           out.Send(kPage.substr(at, 256));
           std::this_thread::sleep_for(40ms);
         }
       },
       kPage, 200},
      {"resets the connection in the middle of the body",
       [](const std::string&, Connection& out) {
         out.Send(Head("200 OK", "Content-Length: 5000\r\n") + kPage.substr(0, 1000));
         std::this_thread::sleep_for(100ms);
         out.Reset();
       },
       kPage.substr(0, 1000), 502},
      {"404 with a body",
       [](const std::string&, Connection& out) { out.Send(Head("404 Not Found") + kPage); }, kPage,
       502},
      {"500 with a body",
       [](const std::string&, Connection& out) { out.Send(Head("500 Oops") + kPage); }, kPage, 502},
      {"a body that never ends",
       [](const std::string&, Connection& out) {
         out.Send(Head("200 OK"));
         const std::string chunk(64 * 1024, 'x');
         const auto until = std::chrono::steady_clock::now() + 3s;
         while (std::chrono::steady_clock::now() < until && out.Send(chunk)) {
         }
       },
       std::string(1 << 20, 'x'), 502},
      {"a gzip body that is no gzip",
       [](const std::string&, Connection& out) {
         out.Send(Head("200 OK", "Content-Encoding: gzip\r\n") + "\x1f\x8b not gzip at all");
       },
       // The program asks for no content coding, so it gets the bytes as they came.
       "\x1f\x8b not gzip at all", 502},
      {"a redirect loop",
       [](const std::string&, Connection& out) {
         out.Send("HTTP/1.0 302 Found\r\nLocation: /again\r\n\r\n");
       },
       "", 502},
      {"a redirect to file:",
       [](const std::string&, Connection& out) {
         out.Send("HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\n\r\nmoved");
       },
       "", 502},
      {"a redirect to ftp:",
       [](const std::string&, Connection& out) {
         out.Send("HTTP/1.0 302 Found\r\nLocation: ftp://127.0.0.1:1/x\r\n\r\nmoved");
       },
       "", 502},
      {"a redirect to gopher:",
       [](const std::string&, Connection& out) {
         out.Send("HTTP/1.0 302 Found\r\nLocation: gopher://127.0.0.1:1/x\r\n\r\nmoved");
       },
       "", 502},
  };
}

FetchLimits TestLimits() {
  FetchLimits limits;
  limits.connectTimeout = 2000ms;
  limits.transferTimeout = 2000ms;
  limits.maxBodyBytes = std::size_t{1} << 20;
  return limits;
}

std::string ClosedPortAddress() {
  // A port that was just free: bind, note it, close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/page.html";
}

TEST(ProgramFetchFaults, EachFaultHasItsResult) {
  gtk::NativePageFetcher fetcher(TestLimits());
  EXPECT_EQ(fetcher.FetchPage(ByteText(ClosedPortAddress())).View(), "") << "refused";
  for (const Fault& fault : Faults()) {
    LoopbackServer server(fault.respond);
    const auto started = std::chrono::steady_clock::now();
    const ByteBuffer got = fetcher.FetchPage(ByteText(server.Base() + "/page.html"));
    EXPECT_EQ(got.View(), fault.programGets) << fault.name;
    // Bounded by the limits, whatever the server does (a generous margin: this is no timing).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << fault.name;
  }
}

class ResolverFaults : public ::testing::Test {
 protected:
  std::unique_ptr<Child> Start(std::vector<std::string> flags) {
    std::vector<std::string> argv = {TOLVANE_RESOLVER, "--listen", "127.0.0.1:0",
                                     "--timeout",      "2",        "--max-page-bytes",
                                     "1000000",        "--render", "never"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return std::make_unique<Child>(argv);
  }
};

TEST_F(ResolverFaults, EachFaultHasItsStatusAndTheServiceStaysUp) {
  // The origins are on loopback: the guard is lifted here and tested on its own below.
  auto resolver = Start({"--allow-private", "--cache-ttl", "0"});
  const int port = resolver->ReadPort();
  ASSERT_GT(port, 0) << resolver->Stderr();
  EXPECT_EQ(Get(port, "/api/resolve?url=" + ClosedPortAddress()).status, 502) << "refused";
  for (const Fault& fault : Faults()) {
    // The fault is the page's: the media it names is a real file, as the media check asks.
    LoopbackServer server([&fault](const std::string& request, Connection& out) {
      if (request.rfind("GET /media/", 0) == 0) {
        const std::string mp4(
            "\0\0\0\x18"
            "ftypisom",
            12);
        out.Send("HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 12\r\n\r\n" + mp4);
        return;
      }
      fault.respond(request, out);
    });
    const auto r = Get(port, "/api/resolve?url=" + server.Base() + "/page.html");
    EXPECT_EQ(r.status, fault.resolverStatus) << fault.name << ": " << r.body;
    const auto page = Get(port, "/resolve?url=" + server.Base() + "/page.html");
    const ByteText cut = TextBetween(ByteText(page.body), StartMarker(), EndMarker());
    EXPECT_EQ(cut.Empty(), fault.resolverStatus != 200) << fault.name;
    ASSERT_EQ(Get(port, "/healthz").status, 200) << "after: " << fault.name;
  }
}

TEST_F(ResolverFaults, AnAllowedPageThatRedirectsToAPrivateAddressIsRefused) {
  // 127.0.0.2 stands for a public page; everything it redirects to is loopback in some spelling.
  auto origin = std::make_unique<Child>(
      std::vector<std::string>{TOLVANE_PYTHON, TOLVANE_REDIRECTOR, "127.0.0.2"});
  const int originPort = origin->ReadPort();
  ASSERT_GT(originPort, 0);
  auto resolver = Start({"--treat-as-public", "127.0.0.2", "--cache-ttl", "0"});
  const int port = resolver->ReadPort();
  ASSERT_GT(port, 0) << resolver->Stderr();
  const std::string origin2 = "http://127.0.0.2:" + std::to_string(originPort);
  const std::string p = ":" + std::to_string(originPort);
  EXPECT_EQ(Get(port, "/api/resolve?url=" + origin2 + "/video.html").status, 200)
      << "the allowed page itself";
  for (const std::string& to :
       {"http://127.0.0.1" + p + "/video.html", "http://localhost" + p + "/video.html",
        "http://127.1" + p + "/video.html", "http://2130706433" + p + "/video.html",
        "http://0x7f000001" + p + "/video.html", "http://0177.0.0.1" + p + "/video.html",
        "http://[::1]" + p + "/video.html", "http://[::ffff:127.0.0.1]" + p + "/video.html",
        "http://0.0.0.0" + p + "/video.html", "http://example.com@127.0.0.1" + p + "/video.html"}) {
    const auto r = Get(port, "/api/resolve?url=" + origin2 + "/redirect?to=" + to);
    EXPECT_EQ(r.status, 403) << to << ": " << r.body;
  }
  // A frame on a private address is neither fetched nor named: a page (422) when the frame
  // is a page, a refusal (403) when its address is itself media.
  LoopbackServer inner([](const std::string&, Connection& out) {
    out.Send(Head("200 OK") + "<video src=\"/inner.mp4\"></video>");
  });
  const struct {
    std::string frame;
    int status;
  } frames[] = {
      {inner.Base() + "/inner.html", 422},
      {"http://localhost:" + std::to_string(inner.Port()) + "/inner.html", 422},
      {"http://[::1]:" + std::to_string(inner.Port()) + "/inner.html", 422},
      {inner.Base() + "/clip.mp4", 403},
  };
  for (const auto& row : frames) {
    const auto r = Get(port, "/api/resolve?url=" + origin2 + "/frame?to=" + row.frame);
    EXPECT_EQ(r.status, row.status) << row.frame << ": " << r.body;
  }
  EXPECT_TRUE(inner.Requests().empty()) << inner.Requests().front();
  // Other schemes and user-info tricks straight from the request.
  for (const std::string& address :
       {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.2/x"),
        std::string("gopher://127.0.0.2/"), std::string("javascript:alert(1)"),
        "http://example.com@127.0.0.1" + p + "/video.html"}) {
    const int status = Get(port, "/api/resolve?url=" + address).status;
    EXPECT_TRUE(status == 400 || status == 403) << address << ": " << status;
  }
}

}  // namespace
}  // namespace tolvane
