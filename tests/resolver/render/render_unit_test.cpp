// The rendering tier's choice of answer and its guarded proxy, without a browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proxy/guard_proxy.h"
#include "render/choose.h"

namespace tolvane::resolver::render {
namespace {

using namespace std::chrono_literals;

// The origin carries no trailing slash, so each path joined to it must begin with one. It is 18
// bytes long, which the answer cap arithmetic below subtracts.
const char kPage[] = "http://203.0.113.9";

// An empty mime stands for a request that has had no response yet: the third member is then false.
// The failure mark and status keep their defaults, so a caller that needs them sets them on the
// returned value.
RequestSeen Req(const std::string& path, const std::string& mime = "") {
  return {kPage + path, mime, !mime.empty()};
}

// Each row is a whole page observation: its players, its requests in the order seen, the announced
// ad addresses and the endpoints the guard refused. Choose is a function of that and the moment
// alone here, so a new rule needs only a new row.
TEST(Choose, TableOfObservations) {
  struct Case {
    const char* name;
    Observation seen;
    Moment moment;
    std::optional<std::string> media;  // the path expected, nothing for no answer
    // Rows that expect a manifest must name their kind. Plain files rely on this default, and rows
    // that expect no answer never have it compared.
    MediaKind kind = MediaKind::kFile;
  };
  // The full address is needed because the list of announced ads is matched against whole
  // addresses, while Req takes only the path.
  const std::string ad = std::string(kPage) + "/ads/pre.mp4";
  // The path alone is 1 + cap + 4 bytes, so it is over the cap before the origin is even added.
  const std::string huge = "/" + std::string(kMaxAnswerBytes, 'a') + ".mp4";
  // Paths that make the whole address exactly the answer cap long, and one byte over it.
  const std::string atCap =
      "/" + std::string(kMaxAnswerBytes - std::string(kPage).size() - 5, 'c') + ".mp4";
  // One more slash in front adds exactly one byte and keeps the extension, so the pair differs in
  // length and not in media type.
  const std::string overCap = "/" + atCap;
  // It has a media type and counts as answered, so only the failure mark can keep it from being
  // chosen.
  RequestSeen failedFile = Req("/gone.mp4", "video/mp4");
  failedFile.failed = true;
  RequestSeen failedManifest = Req("/m/gone.m3u8");
  failedManifest.failed = true;
  // Unlike the row where a request with no answer yet makes the player wait, this one has ended in
  // failure. There is nothing left to wait for, and the player's address is given even at the
  // early moment.
  RequestSeen failedPlayer = Req("/v.mp4");
  failedPlayer.failed = true;
  // Answered with an error status: a response like any other to the browser.
  RequestSeen goneFile = Req("/gone.mp4", "text/html");
  // The failure mark stays false: an error status has to rule the request out by itself.
  goneFile.status = 404;
  // By type and extension this would beat the plain file beside it, so the row that uses it shows
  // the status is weighed before the preference for manifests.
  RequestSeen goneManifest = Req("/m/gone.m3u8", "application/vnd.apple.mpegurl");
  goneManifest.status = 403;
  // A muted looping autoplay teaser, a player with no source yet, and one of a given size.
  auto teaser = [](const std::string& path, double area) {
    // The last three flags are the muted, looping and autoplay marks. The other two builders leave
    // them at their defaults, so a player from those can count as a teaser only by its size beside
    // another.
    return PlayerSeen{std::string(kPage) + path, true, area, true, true, true};
  };
  // An empty address with the defaults kept means the player has no source yet, which can hold
  // back the answer of a smaller one.
  auto waiting = [](double area) { return PlayerSeen{"", true, area}; };
  auto player = [](const std::string& path, double area) {
    return PlayerSeen{std::string(kPage) + path, true, area};
  };
  PlayerSeen capped = waiting(1000);  // its source was over the answer cap
  // The address is empty as in a waiting player, but this mark says a source exists. Without it
  // the row with areas 100 and 1000 would wait, as the row with a small player beside an empty one
  // does.
  capped.sourced = true;
  PlayerSeen silentWaiting = waiting(1000);
  // The same area as the other waiting players, so the row that uses it turns on the video flag
  // alone.
  silentWaiting.video = false;
  // The rows differ by moment. Early, only a player can answer, with its file or, for a blob:
  // address, with a manifest. Settled, the page's requests may answer too, and a lone teaser.
  // Final, a teaser answers even beside a larger empty player. Size decides the rest: 100 beside
  // an empty 1000 waits as a teaser, 600 beside 1000 answers at once. The exact threshold lies
  // somewhere between and is not pinned here.
  const Case cases[] = {
      {"a playing element answers at once",
       {{{std::string(kPage) + "/v.mp4", true, 100}}, {Req("/v.mp4", "video/mp4")}, {}},
       Moment::kEarly,
       "/v.mp4"},
      {"the larger video is the main player",
       {{{std::string(kPage) + "/small.mp4", true, 10},
         {std::string(kPage) + "/big.mp4", true, 1000},
         {std::string(kPage) + "/sound.mp3", false, 5000}},
        {},
        {}},
       Moment::kSettled,
       "/big.mp4"},
      {"early, a player whose request has no answer yet waits",
       {{{std::string(kPage) + "/v.mp4", true, 100}}, {Req("/v.mp4")}, {}},
       Moment::kEarly,
       std::nullopt},
      {"a player after a redirect answers with the address it was given",
       {{{std::string(kPage) + "/go", true, 100}},
        {{std::string(kPage) + "/cdn/v.webm", "video/webm", true, false,
          std::string(kPage) + "/go"}},
        {}},
       Moment::kEarly,
       "/go"},
      {"a player on an address the guard refused is no answer",
       {{{"http://127.0.0.1:81/v.mp4", true, 1000}, {std::string(kPage) + "/ok.mp4", true, 10}},
        {Req("/ok.mp4", "video/mp4")},
        {},
        {"127.0.0.1:81"}},
       Moment::kEarly,
       "/ok.mp4"},
      {"a refused manifest request is no answer either",
       {{},
        {{"https://[::1]/x.m3u8", "", false, true, ""}, Req("/y.mp3", "audio/mpeg")},
        {},
        {"::1:443"}},
       Moment::kSettled,
       "/y.mp3"},
      {"an element playing the announced ad is no answer",
       {{{ad, true, 100}}, {Req("/ads/pre.mp4", "video/mp4")}, {ad}},
       Moment::kSettled,
       std::nullopt},
      {"after the ad, the content",
       {{{std::string(kPage) + "/content.mp4", true, 100}},
        {Req("/ads/pre.mp4", "video/mp4"), Req("/content.mp4", "video/mp4")},
        {ad}},
       Moment::kEarly,
       "/content.mp4"},
      {"a blob: player answers with the master playlist, not the variant or a segment",
       {{{"blob:http://203.0.113.9/1234", true, 100}},
        {Req("/player.js", "text/javascript"), Req("/m/master.m3u8", "application/x-mpegurl"),
         Req("/m/low/index.m3u8", "application/x-mpegurl"), Req("/m/low/0.ts", "video/mp2t")},
        {}},
       Moment::kEarly,
       "/m/master.m3u8",
       MediaKind::kHls},
      {"a blob: player with a DASH manifest served as bytes, known by extension",
       {{{"blob:http://203.0.113.9/1", true, 100}},
        {Req("/s/seg1.m4s", "video/iso.segment"), Req("/s/a.mpd")},
        {}},
       Moment::kEarly,
       "/s/a.mpd",
       MediaKind::kDash},
      {"a blob: player before its manifest came waits",
       {{{"blob:http://203.0.113.9/1", true, 100}}, {Req("/app.js", "text/javascript")}, {}},
       Moment::kEarly,
       std::nullopt},
      {"requests answer only once the page settled",
       {{}, {Req("/a.js", "text/javascript"), Req("/clip", "audio/mpeg")}, {}},
       Moment::kEarly,
       std::nullopt},
      {"a settled page answers with its first media request",
       {{}, {Req("/a.js", "text/javascript"), Req("/clip", "audio/mpeg"), Req("/b.mp4")}, {}},
       Moment::kSettled,
       "/clip"},
      {"a manifest among the requests wins over segments before it",
       {{}, {Req("/0.ts", "video/mp2t"), Req("/live.m3u8?token=1", "text/plain")}, {}},
       Moment::kSettled,
       "/live.m3u8?token=1",
       MediaKind::kHls},
      {"nothing media-like is no answer",
       {{}, {Req("/a.js", "text/javascript"), Req("/i.png", "image/png")}, {}},
       Moment::kSettled,
       std::nullopt},
      {"a player or request over the answer cap is no answer",
       {{{std::string(kPage) + huge, true, 1000}, {std::string(kPage) + "/ok.mp4", true, 10}},
        {Req(huge, "video/mp4"), Req("/ok.mp4", "video/mp4")},
        {}},
       Moment::kEarly,
       "/ok.mp4"},
      {"a request over the answer cap is skipped once the page settled",
       {{}, {Req(huge, "video/mp4"), Req("/clip", "audio/mpeg")}, {}},
       Moment::kSettled,
       "/clip"},
      {"a Media Source player before its manifest was asked for is not answered with a file",
       {{{"blob:http://203.0.113.9/1", true, 100}},
        {Req("/intro.mp4", "video/mp4"), Req("/s/seg1.m4s", "video/iso.segment")},
        {}},
       Moment::kEarly,
       std::nullopt},
      {"a failed request is never the answer",
       {{}, {failedFile, Req("/clip", "audio/mpeg")}, {}},
       Moment::kSettled,
       "/clip"},
      {"a failed request alone is no answer",
       {{}, {failedFile}, {}},
       Moment::kSettled,
       std::nullopt},
      {"a Media Source player's failed manifest is not its answer",
       {{{"blob:http://203.0.113.9/1", true, 100}}, {failedManifest, Req("/m/ok.mpd")}, {}},
       Moment::kEarly,
       "/m/ok.mpd",
       MediaKind::kDash},
      {"a player whose address was answered 404 is not answered",
       {{{std::string(kPage) + "/gone.mp4", true, 100}}, {goneFile}, {}},
       Moment::kFinal,
       std::nullopt},
      {"a player that fell back after a 404: its new address",
       {{{std::string(kPage) + "/ok.mp4", true, 100}}, {goneFile, Req("/ok.mp4", "video/mp4")}, {}},
       Moment::kEarly,
       "/ok.mp4"},
      {"a request answered with an error status never answers",
       {{}, {goneManifest, Req("/clip.mp4", "video/mp4")}, {}},
       Moment::kFinal,
       "/clip.mp4"},
      {"a player whose own request failed is answered at once",
       {{{std::string(kPage) + "/v.mp4", true, 100}}, {failedPlayer}, {}},
       Moment::kEarly,
       "/v.mp4"},
      {"a player exactly at the answer cap is answered",
       {{{std::string(kPage) + atCap, true, 100}}, {Req(atCap, "video/mp4")}, {}},
       Moment::kEarly,
       atCap},
      {"a player one byte over the answer cap is not",
       {{{std::string(kPage) + overCap, true, 1000}, {std::string(kPage) + "/ok.mp4", true, 10}},
        {Req(overCap, "video/mp4"), Req("/ok.mp4", "video/mp4")},
        {}},
       Moment::kEarly,
       "/ok.mp4"},
      {"a request exactly at the answer cap is answered once settled",
       {{}, {Req(atCap, "video/mp4")}, {}},
       Moment::kSettled,
       atCap},
      {"a request one byte over the answer cap is not",
       {{}, {Req(overCap, "video/mp4")}, {}},
       Moment::kSettled,
       std::nullopt},
      {"early, a muted looping autoplay teaser waits",
       {{teaser("/t.mp4", 100)}, {Req("/t.mp4", "video/mp4")}, {}},
       Moment::kEarly,
       std::nullopt},
      {"a settled page with only its teaser answers with it",
       {{teaser("/t.mp4", 100)}, {Req("/t.mp4", "video/mp4")}, {}},
       Moment::kSettled,
       "/t.mp4"},
      {"the main player answers as soon as it has its source, beside the teaser",
       {{teaser("/t.mp4", 100), player("/main.mp4", 1000)},
        {Req("/t.mp4", "video/mp4"), Req("/main.mp4", "video/mp4")},
        {}},
       Moment::kEarly,
       "/main.mp4"},
      {"a teaser larger than the main player still gives way to it",
       {{teaser("/t.mp4", 5000), player("/main.mp4", 1000)},
        {Req("/t.mp4", "video/mp4"), Req("/main.mp4", "video/mp4")},
        {}},
       Moment::kEarly,
       "/main.mp4"},
      {"a small player beside a far larger one without a source is a teaser",
       {{player("/small.mp4", 100), waiting(1000)}, {Req("/small.mp4", "video/mp4")}, {}},
       Moment::kEarly,
       std::nullopt},
      {"settled, a teaser still waits while a larger player has no source",
       {{teaser("/t.mp4", 100), waiting(1000)}, {Req("/t.mp4", "video/mp4")}, {}},
       Moment::kSettled,
       std::nullopt},
      {"after the play click, the teaser answers beside the empty player",
       {{teaser("/t.mp4", 100), waiting(1000)}, {Req("/t.mp4", "video/mp4")}, {}},
       Moment::kFinal,
       "/t.mp4"},
      {"a player not much smaller than the empty one is no teaser",
       {{player("/v.mp4", 600), waiting(1000)}, {Req("/v.mp4", "video/mp4")}, {}},
       Moment::kEarly,
       "/v.mp4"},
      {"a larger player whose source was not carried back is not waited for",
       {{player("/v.mp4", 100), capped}, {Req("/v.mp4", "video/mp4")}, {}},
       Moment::kEarly,
       "/v.mp4"},
      {"a larger audio element without a source is not waited for",
       {{player("/v.mp4", 100), silentWaiting}, {Req("/v.mp4", "video/mp4")}, {}},
       Moment::kEarly,
       "/v.mp4"},
      {"an element with a data: source is skipped",
       {{{"data:video/mp4;base64,AAAA", true, 100}}, {}, {}},
       Moment::kSettled,
       std::nullopt},
  };
  // Proves the length arithmetic before the boundary rows rely on it: 18 for the origin, 1 for the
  // slash, cap - 23 for the filler and 4 for the extension add up to the cap.
  ASSERT_EQ((std::string(kPage) + atCap).size(), kMaxAnswerBytes);
  for (const Case& c : cases) {
    // Puts the row's name into each failure message below, since the line number is the same for
    // all rows.
    SCOPED_TRACE(c.name);
    const auto found = Choose(c.seen, c.moment);
    // Must stop the test rather than go on: once both sides agree on having a value, reading the
    // expected path inside the branch is valid. A mismatch here also leaves the later rows unrun.
    ASSERT_EQ(found.has_value(), c.media.has_value());
    if (found) {
      // The whole address is compared, query included, so a chosen address has to come back
      // exactly as it was observed.
      EXPECT_EQ(found->media.href, std::string(kPage) + *c.media);
      EXPECT_EQ(found->kind, c.kind);
      EXPECT_EQ(found->form, "rendered");
    }
  }
}

// Endpoint's text is what the refused list is matched by, as with ::1:443 in the table above. Any
// difference in case, default port or brackets would let a refused address pass as an answer.
TEST(Choose, EndpointsAsTheProxyNamesThem) {
  // The host is lowered and the scheme's default port is written out.
  EXPECT_EQ(Endpoint("http://Example.COM/a"), "example.com:80");
  // The user and password are dropped, and an explicit port replaces the default of 443.
  EXPECT_EQ(Endpoint("https://u:p@example.com:8443/a?b"), "example.com:8443");
  // The brackets go, so the last colon is the one that separates the port.
  EXPECT_EQ(Endpoint("https://[::1]/a"), "::1:443");
  EXPECT_EQ(Endpoint("http://[::1]:9/"), "::1:9");
  // A host given as one number is the same IPv4 address: 127 * 16777216 + 1 = 2130706433.
  EXPECT_EQ(Endpoint("http://2130706433:7/"), "127.0.0.1:7");
  // A blob: address has no endpoint of its own, even though another address is nested inside it.
  EXPECT_EQ(Endpoint("blob:http://x/1"), "");
}

TEST(Vast, MediaFilesOfAVastDocument) {
  // Two entries that differ in every detail the reader has to cope with: CDATA with spaces around
  // it against plain text with an escaped ampersand, and mixed case tags against lower case ones.
  const std::string vast =
      "<?xml version=\"1.0\"?><VAST version=\"4.0\"><Ad><InLine><Creatives><Creative><Linear>"
      "<MediaFiles><MediaFile type=\"video/mp4\"> <![CDATA[ https://ads.example/a.mp4 ]]> "
      "</MediaFile><mediafile type=\"video/webm\">https://ads.example/b.webm?x=1&amp;y=2"
      "</mediafile></MediaFiles></Linear></Creative></Creatives></InLine></Ad></VAST>";
  // The result keeps document order, with the outer spaces trimmed and &amp; turned back into a
  // plain ampersand.
  EXPECT_EQ(VastMediaFiles(vast), (std::vector<std::string>{"https://ads.example/a.mp4",
                                                            "https://ads.example/b.webm?x=1&y=2"}));
  // A media file element counts only inside a VAST document; other XML that happens to use the tag
  // gives nothing.
  EXPECT_TRUE(VastMediaFiles("<MediaFile>https://x.example/a.mp4</MediaFile>").empty());
  // An element that is never closed gives nothing rather than the rest of the text.
  EXPECT_TRUE(VastMediaFiles("<VAST><MediaFile>unterminated").empty());
  EXPECT_TRUE(VastMediaFiles("").empty());
  // Three MiB (3145728 bytes) of tag openers that never form a tag: large malformed input must
  // still come back, and come back empty.
  EXPECT_TRUE(VastMediaFiles(std::string(3 << 20, '<')).empty());
}

// Builds the socket address the guard takes from its text form. The text must be a valid address
// of one of the two families, as the second conversion is not checked.
bool Allows(const GuardPolicy& policy, const char* text) {
  sockaddr_in6 in6{};
  sockaddr_in in4{};
  if (inet_pton(AF_INET, text, &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    return GuardAllows(policy, reinterpret_cast<sockaddr*>(&in4), sizeof in4);
  }
  inet_pton(AF_INET6, text, &in6.sin6_addr);
  in6.sin6_family = AF_INET6;
  return GuardAllows(policy, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
}

// One table over four policies, so that the same address can be seen to change its verdict with
// the policy.
TEST(Guard, PolicyTable) {
  const AddressPolicy guarded;
  const AddressPolicy permissive({.allowPrivate = true, .publicForTests = {}});
  // The exemption is for one exact address: the rest of loopback stays refused. The proxy tests
  // below rest on this to have an allowed and a forbidden listener on one machine.
  const AddressPolicy forTests({.publicForTests = {"127.0.0.2"}});
  // The guard policies are handed pointers, so the address policies are declared before them and
  // outlive them.
  const GuardPolicy strict{&guarded};
  const GuardPolicy open{&permissive};
  const GuardPolicy tests{&forTests};
  // With the second member set, everything is refused, even under the permissive address policy;
  // both a public and a loopback address are tried.
  const GuardPolicy none{&permissive, true};
  struct Case {
    const GuardPolicy* policy;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {&strict, "93.184.216.34", true},
      {&strict, "127.0.0.1", false},
      {&strict, "::1", false},
      {&strict, "::ffff:127.0.0.1", false},
      {&strict, "10.1.2.3", false},
      {&strict, "100.64.0.1", false},
      {&strict, "169.254.169.254", false},
      {&strict, "fe80::1", false},
      {&strict, "224.0.0.1", false},
      {&strict, "2606:4700::1", true},
      {&open, "127.0.0.1", true},
      {&tests, "127.0.0.2", true},
      {&tests, "127.0.0.1", false},
      {&tests, "::ffff:127.0.0.2", false},
      {&none, "93.184.216.34", false},
      {&none, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Allows(*c.policy, c.address), c.allowed) << c.address;
  }
}

// A loopback listener that answers each connection with one canned HTTP response and counts.
class Upstream {
 public:
  // Takes port 0, so the kernel picks a free one and tests can run side by side. The thread starts
  // last, once the descriptor and port are set, because it uses the descriptor at once.
  explicit Upstream(const char* address) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    socklen_t length = sizeof in;
    bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    listen(fd_, 16);
    // The chosen port is known only after the bind, and has to be read back in network byte order.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length);
    port_ = ntohs(in.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit is what lets the loop see the stop flag. Blocking in accept instead
        // would leave the destructor waiting in join when no further client comes.
        if (poll(&p, 1, 50) <= 0) {
          continue;
        }
        const int c = accept(fd_, nullptr, nullptr);
        // Counted before the answer is sent, so a test that has read the answer already finds its
        // connection in the count.
        ++accepted_;
        char buffer[4096];
        // A single read, so what is kept is what arrived first, up to 4096 bytes. The tests'
        // requests are far shorter than that.
        const ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n > 0) {
          // Overwritten on each connection: it holds the start of the latest connection's data,
          // not of the first connection ever made. A test that needs an earlier request must copy
          // it before sending the next.
          firstRequest_ = std::string(buffer, static_cast<std::size_t>(n));
        }
        // The size is read per connection, so a test may set it after construction as long as it
        // does so before its first request.
        const std::string body(body_, 'x');
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        // The proxy hangs up in the middle of a body when a cap is reached. Without the flag,
        // writing to that closed connection would raise SIGPIPE and end the whole test program.
        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~Upstream() {
    // The order matters: the thread polls the descriptor until it ends, so it has to be joined
    // before the descriptor is closed and its number can be reused.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  std::string FirstRequest() const { return firstRequest_; }
  std::size_t body_ = 5;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::string firstRequest_;
  std::thread thread_;
};

// `request` as is, to the proxy's port.
std::string SendToProxy(int proxyPort, const std::string& request) {
  // Returns whatever came back until the other side closed, including a cut or empty answer, and
  // leaves the judging to the caller. No credentials are added.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(proxyPort));
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[65536];
  pollfd p{fd, POLLIN, 0};
  // Five seconds of silence or 64 MiB end the read, so a connection that is never closed makes a
  // test slow or failing but does not hang it.
  while (answer.size() < (64u << 20) && poll(&p, 1, 5000) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error such as a reset; in both cases the
    // bytes read so far are kept.
    if (n <= 0) {
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

// `request` with the proxy's credentials after its first line, as the browser sends it.
std::string ThroughProxy(const GuardProxy& proxy, std::string request) {
  // The header goes right after the request line, before any others, so a request with no headers
  // still ends in its blank line. Text without a line end, such as the run of 20000 letters below,
  // is sent unchanged and so without credentials.
  const auto line = request.find("\r\n");
  if (line != std::string::npos) {
    request.insert(line + 2, "Proxy-Authorization: " + proxy.Authorization() + "\r\n");
  }
  return SendToProxy(proxy.Port(), request);
}

// The two listeners differ only in address and port, and the policy exempts just one of them. A
// refusal is therefore the guard's verdict, and the trap's count shows whether it came before the
// connection.
TEST(Proxy, ForwardsToAllowedAddressesOnlyAndKeepsItsBudget) {
  Upstream allowed("127.0.0.2");
  Upstream trap("127.0.0.1");
  const AddressPolicy addresses({.publicForTests = {"127.0.0.2"}});
  const GuardPolicy policy{&addresses};
  ProxyCaps caps;
  // Exactly the number of well formed requests made before the last one: one forwarded and three
  // refused. The malformed ones in between must not count, or the refusals would change to 429 too
  // early.
  caps.maxRequests = 4;
  GuardProxy proxy(policy, caps, nullptr);
  const std::string port = std::to_string(allowed.Port());

  // The browser sends a proxy the absolute address. Upstream must get only path and query, with
  // the fragment gone.
  const std::string got = ThroughProxy(
      proxy, "GET http://127.0.0.2:" + port +
                 "/a/b?c#frag HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  // The 22 bytes are the request line with its line end and the first letter of the next header.
  EXPECT_EQ(allowed.FirstRequest().substr(0, 22), "GET /a/b?c HTTP/1.1\r\nH");
  // This header is meant for the proxy alone and must not travel further.
  EXPECT_EQ(allowed.FirstRequest().find("Proxy-Connection"), std::string::npos);

  const std::string t = std::to_string(trap.Port());
  // The same forbidden place by address, by name and through a tunnel: each way in has to pass the
  // guard.
  for (const std::string& request : {"GET http://127.0.0.1:" + t + "/ HTTP/1.1\r\n\r\n",
                                     "GET http://localhost:" + t + "/ HTTP/1.1\r\n\r\n",
                                     "CONNECT 127.0.0.1:" + t + " HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(ThroughProxy(proxy, request).substr(0, 12), "HTTP/1.1 403") << request;
  }
  // In turn: no absolute address, a scheme other than http, port 0, no request line at all, and a
  // head that never ends.
  for (const std::string& request : {std::string("GET /relative HTTP/1.1\r\n\r\n"),
                                     std::string("GET ftp://127.0.0.2/ HTTP/1.1\r\n\r\n"),
                                     std::string("CONNECT 127.0.0.2:0 HTTP/1.1\r\n\r\n"),
                                     std::string("garbage\r\n\r\n"), std::string(20000, 'A')}) {
    // Only the 4xx class is asserted, so the exact code for each kind of malformed request may
    // change.
    EXPECT_EQ(ThroughProxy(proxy, request).substr(0, 12).substr(0, 10), "HTTP/1.1 4")
        << request.substr(0, 40);
  }
  // The refusals alone do not prove this: a proxy could connect first and answer 403 afterwards.
  EXPECT_EQ(trap.Accepted(), 0);
  // Four requests were taken (one forwarded, three refused): the budget is spent.
  EXPECT_EQ(
      ThroughProxy(proxy, "GET http://127.0.0.2:" + port + "/ HTTP/1.1\r\n\r\n").substr(0, 12),
      "HTTP/1.1 429");
  // The request over the budget was turned away without reaching upstream.
  EXPECT_EQ(allowed.Accepted(), 1);
}

// A pinned name is not looked up: it goes to its address, which the guard still judges, and
// only on its own port.
TEST(Proxy, PinnedNamesGoToTheirAddressStillJudged) {
  Upstream allowed("127.0.0.2");
  Upstream trap("127.0.0.1");
  const AddressPolicy addresses({.publicForTests = {"127.0.0.2"}});
  const std::string port = std::to_string(allowed.Port());
  const std::string t = std::to_string(trap.Port());
  // Filled in before the proxy is built from it. The first pin has capitals while the request for
  // it is in lower case, so the match must ignore case.
  GuardPolicy policy{&addresses};
  // .invalid names never resolve: only a pin takes them anywhere.
  policy.pinned = {{"Pinned.Invalid", port, "127.0.0.2"},
                   {"trap.invalid", t, "127.0.0.1"},
                   {"bad.invalid", port, "not-an-address"}};
  GuardProxy proxy(policy, ProxyCaps{}, nullptr, "pin-proxy");
  struct Case {
    std::string request;
    std::string answer;  // the status line's start
  };
  // The two codes tell the paths apart: 403 means an address was found and the guard refused it,
  // 502 that the lookup found none. A pin that was ignored would turn the trap rows from 403 into
  // 502.
  const Case cases[] = {
      {"GET http://pinned.invalid:" + port + "/p HTTP/1.1\r\n\r\n", "HTTP/1.1 200"},
      {"GET http://trap.invalid:" + t + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"CONNECT trap.invalid:" + t + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      // Another port of a pinned name, and a pin that names no address, are looked up.
      {"GET http://pinned.invalid:" + t + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502"},
      {"GET http://bad.invalid:" + port + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThroughProxy(proxy, c.request).substr(0, 12), c.answer) << c.request;
  }
  EXPECT_EQ(allowed.FirstRequest().substr(0, 17), "GET /p HTTP/1.1\r\n");
  // The row with the unusable pin names this same port, so a proxy that reached it by some other
  // way would raise the count to two.
  EXPECT_EQ(allowed.Accepted(), 1);
  EXPECT_EQ(trap.Accepted(), 0);
}

// A name whose answer changes between lookups (rebind.sh serves one): the proxy looks it up
// once per connection and connects to exactly the address it judged, so the loopback answer
// is refused every time and never connected to.
TEST(Proxy, RebindingNameIsJudgedOnTheAddressConnectedTo) {
  // The name needs a DNS server that changes its answers, so without the variable the test is
  // skipped, not failed.
  const char* name = std::getenv("TOLVANE_REBINDING_NAME");
  if (name == nullptr) {
    GTEST_SKIP() << "runs under rebind.sh";
  }
  Upstream allowed("127.0.0.2");
  const AddressPolicy addresses({.publicForTests = {"127.0.0.2"}});
  const GuardPolicy policy{&addresses};
  GuardProxy proxy(policy, ProxyCaps{}, nullptr);
  // The trap listens on the allowed server's port, on loopback's usual address.
  const int trap = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The port comes from the address requested and stays the same whichever answer the lookup
  // gives, so both listeners must share it. They can, as each is bound to its own address.
  in.sin_port = htons(static_cast<std::uint16_t>(allowed.Port()));
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  // If the port is already taken on this address there is no trap, and the test must stop instead
  // of passing without one.
  ASSERT_EQ(bind(trap, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(listen(trap, 16), 0);
  int forwarded = 0;
  int refused = 0;
  // Several connections, each with its own lookup, give the name the chance to show both of its
  // answers.
  for (int i = 0; i < 6; ++i) {
    const std::string got =
        ThroughProxy(proxy, "GET http://" + std::string(name) + ":" +
                                std::to_string(allowed.Port()) + "/ HTTP/1.1\r\n\r\n");
    (got.rfind("HTTP/1.1 200", 0) == 0 ? forwarded : refused) += 1;
    // Any third outcome, such as 502, means the lookup itself went wrong and the run says nothing
    // about rebinding.
    EXPECT_TRUE(got.rfind("HTTP/1.1 200", 0) == 0 || got.rfind("HTTP/1.1 403", 0) == 0) << got;
  }
  // Both kinds must turn up, or the name never changed its answer and the test proved nothing.
  EXPECT_GT(forwarded, 0);
  EXPECT_GT(refused, 0);
  // Each forwarded answer matches one connection, so no refused request touched the allowed server
  // either.
  EXPECT_EQ(allowed.Accepted(), forwarded);
  pollfd p{trap, POLLIN, 0};
  // The trap never accepts, but a connection waiting in its queue makes the descriptor readable.
  // Zero after 200 ms means that none came.
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the trap on 127.0.0.1 was connected to";
  close(trap);
}

// The body is 4 MiB (4194304 bytes) and the cap 1 MiB (1048576), so a proxy that ignored the cap
// would return about four times too much.
TEST(Proxy, CutsAResponseAtItsByteCap) {
  Upstream big("127.0.0.2");
  big.body_ = 4 << 20;
  const AddressPolicy addresses({.publicForTests = {"127.0.0.2"}});
  const GuardPolicy policy{&addresses};
  ProxyCaps caps;
  caps.maxBytesPerConnection = 1 << 20;
  GuardProxy proxy(policy, caps, nullptr);
  const std::string got = ThroughProxy(
      proxy, "GET http://127.0.0.2:" + std::to_string(big.Port()) + "/ HTTP/1.1\r\n\r\n");
  // Longer than a bare error reply, so the response was started and then cut, not refused.
  EXPECT_GT(got.size(), 1000u);
  // Up to 64 KiB over the cap is accepted: the exact byte of the cut is not pinned, only that it
  // comes close to the cap.
  EXPECT_LE(got.size(), (1u << 20) + 65536u);
}

// The byte cap of the whole render: each response alone is under its connection's cap, the
// second one runs past the render's and is cut there.
TEST(Proxy, CutsTheRenderAtItsByteCap) {
  Upstream big("127.0.0.2");
  // Each body is 786432 bytes. Two make 1572864, past the 1048576 of the render, so the second has
  // only about 262144 left.
  big.body_ = 768 << 10;
  const AddressPolicy addresses({.publicForTests = {"127.0.0.2"}});
  const GuardPolicy policy{&addresses};
  ProxyCaps caps;
  caps.maxBytes = 1 << 20;
  GuardProxy proxy(policy, caps, nullptr);
  const std::string request =
      "GET http://127.0.0.2:" + std::to_string(big.Port()) + "/ HTTP/1.1\r\n\r\n";
  const std::string first = ThroughProxy(proxy, request);
  // The head comes on top of the body, so anything longer than the body means that the first
  // response arrived whole.
  EXPECT_GT(first.size(), big.body_);
  const std::string second = ThroughProxy(proxy, request);
  EXPECT_LT(second.size(), big.body_);
  EXPECT_LE(first.size() + second.size(), (1u << 20) + 65536u);
  // The second request was connected and cut on the way, not turned down in advance.
  EXPECT_EQ(big.Accepted(), 2);
}

// Only the client with the proxy's password is served: any other local program gets 407,
// whatever it asks for, and nothing is connected to or counted.
TEST(Proxy, WithoutItsCredentialsNothingIsReached) {
  Upstream allowed("127.0.0.2");
  const AddressPolicy addresses({.publicForTests = {"127.0.0.2"}});
  const GuardPolicy policy{&addresses};
  GuardProxy proxy(policy, ProxyCaps{}, nullptr);
  // A second proxy under the same policy supplies credentials that are well formed but belong to
  // someone else.
  GuardProxy other(policy, ProxyCaps{}, nullptr);
  EXPECT_NE(proxy.Password(), other.Password());
  const std::string port = std::to_string(allowed.Port());
  // In turn: none, another proxy's, an empty Basic value, the right password under the wrong
  // scheme, the right value with one byte added, and the right value in the header meant for the
  // origin server. Only a full match in the right header may pass.
  for (const std::string& credentials : std::vector<std::string>{
           std::string(), "Proxy-Authorization: " + other.Authorization() + "\r\n",
           "Proxy-Authorization: Basic \r\n",
           "Proxy-Authorization: Bearer " + proxy.Password() + "\r\n",
           "Proxy-Authorization: " + proxy.Authorization() + "x\r\n",
           "Authorization: " + proxy.Authorization() + "\r\n"}) {
    for (const std::string& line : {"GET http://127.0.0.2:" + port + "/ HTTP/1.1\r\n",
                                    "CONNECT 127.0.0.2:" + port + " HTTP/1.1\r\n"}) {
      // Sent directly, because ThroughProxy would add the valid header and defeat the test.
      const std::string got = SendToProxy(proxy.Port(), line + credentials + "Host: x\r\n\r\n");
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 407") << line << credentials;
      // A 407 has to name the scheme it wants, or a browser does not know how to answer it.
      EXPECT_NE(got.find("Proxy-Authenticate: Basic"), std::string::npos) << got;
    }
  }
  EXPECT_EQ(allowed.Accepted(), 0);
  // Otherwise any local program could use up the render's budget without knowing the password.
  EXPECT_EQ(proxy.Requests(), 0u);
  // The same target through the same proxy now works, so the refusals above came from the
  // credentials alone.
  EXPECT_EQ(
      ThroughProxy(proxy, "GET http://127.0.0.2:" + port + "/ HTTP/1.1\r\n\r\n").substr(0, 12),
      "HTTP/1.1 200");
}

// The service's own names are refused by name, before any lookup, in any spelling.
TEST(Proxy, RefusesTheServicesOwnNames) {
  // Not const, since the service's name is added after construction and before the proxy starts
  // using it.
  AddressPolicy addresses({.publicForTests = {"127.0.0.2"}});
  addresses.NoteServiceName("resolver.example");
  const GuardPolicy policy{&addresses};
  GuardProxy proxy(policy, ProxyCaps{}, nullptr);
  // The spellings cover an explicit port, capitals with a trailing dot, and tunnels. Nothing
  // listens for these names: a 403 where the pin test gets 502 for a failed lookup shows that the
  // name was judged first.
  for (const std::string& request :
       {std::string("GET http://resolver.example:8080/ HTTP/1.1\r\n\r\n"),
        std::string("GET http://RESOLVER.example./ HTTP/1.1\r\n\r\n"),
        std::string("CONNECT resolver.example:443 HTTP/1.1\r\n\r\n"),
        std::string("CONNECT localhost:443 HTTP/1.1\r\n\r\n"),
        std::string("CONNECT [::1]:443 HTTP/1.1\r\n\r\n")}) {
    EXPECT_EQ(ThroughProxy(proxy, request).substr(0, 12), "HTTP/1.1 403") << request;
  }
}

// A request's body is passed on whole, and the budget counts each request.
TEST(Proxy, PassesBodiesOnAndCountsRequests) {
  Upstream allowed("127.0.0.2");
  const AddressPolicy addresses({.publicForTests = {"127.0.0.2"}});
  const GuardPolicy policy{&addresses};
  GuardProxy proxy(policy, ProxyCaps{}, nullptr);
  const std::string port = std::to_string(allowed.Port());
  EXPECT_EQ(ThroughProxy(proxy, "POST http://127.0.0.2:" + port +
                                    "/p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
                .substr(0, 12),
            "HTTP/1.1 200");
  // A copy, because the tunnel request below overwrites what the listener holds.
  const std::string sent = allowed.FirstRequest();
  EXPECT_EQ(sent.substr(0, 19), "POST /p HTTP/1.1\r\nH") << sent;
  // Four bytes of blank line and five of body: nothing was lost, added or sent twice at the end.
  EXPECT_EQ(sent.substr(sent.size() - 9), "\r\n\r\nhello") << sent;
  // Upstream is told to close after its answer, so the end of the connection also marks the end of
  // the response.
  EXPECT_NE(sent.find("Connection: close"), std::string::npos) << sent;
  // The password is for the proxy alone; passing it on would hand it to each site visited.
  EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos) << sent;
  // A tunnel: what follows the CONNECT head is the tunnel's first bytes.
  const std::string tunnel =
      ThroughProxy(proxy, "CONNECT 127.0.0.2:" + port + " HTTP/1.1\r\n\r\nGET /t HTTP/1.1\r\n\r\n");
  // This line comes from the proxy itself, before any byte of the tunnel.
  EXPECT_EQ(tunnel.substr(0, 35), "HTTP/1.1 200 Connection established") << tunnel;
  // The upstream's own head follows straight after the proxy's blank line, so the tunnel carries
  // it unaltered.
  EXPECT_NE(tunnel.find("\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << tunnel;
  // The bytes sent along with the CONNECT head reached upstream without a second write from the
  // client.
  EXPECT_EQ(allowed.FirstRequest().substr(0, 15), "GET /t HTTP/1.1");
  // The POST and the CONNECT count one each; the request inside the tunnel is not seen as another.
  EXPECT_EQ(proxy.Requests(), 2u);
}

}  // namespace
}  // namespace tolvane::resolver::render
