// Who may ask, from where and how much: logins, Origin, Host and the limits, with raw sockets.
// None of the limits may stop the service or another client. And the [http] table and the users
// file, read strictly.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Client.h"
#include "FakeBoards.h"
#include "service/http/Connections.h"
#include "service/http/Server.h"
#include "service/http/Users.h"
#include "tests/support/TempFolder.h"

namespace {

using fake::Ask;
using namespace std::chrono_literals;

// Makes a fresh hash for a users file. The prefix picks the method ("$y$" or "$6$" in these
// tests). With a count of 0 and no random bytes given, the library takes its default cost and
// draws the salt itself, so two calls with the same password give different text.
std::string Hash(const char* prefix, const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_TRUE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt));
  // Must start zeroed, as crypt_rn expects on first use. Its result points into this local, and
  // returning a std::string copies the text out before the local goes.
  crypt_data data{};
  return crypt_rn(password.c_str(), salt, &data, sizeof data);
}

// Base64 by hand: bytes are pushed into `bits` and taken out six at a time from the top, with
// `count` telling how many bits still wait. "ada" gives "YWRh"; "ad" leaves 4 bits over and gives
// "YWQ=".
std::string Basic(const std::string& credentials) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  // Unsigned, so that a byte above 0x7F is not sign-extended over the bits still waiting.
  for (unsigned char c : credentials) {
    // Bits already written are not cleared: they move up and out, and the mask of 63 hides them
    // until then.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 63];
  }
  // The 2 or 4 bits left over are filled up with zeros on the right to make a last character; the
  // padding then brings the length to a multiple of four.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4) out += '=';
  // A whole header line with its line end, so it can be passed to Ask as it is or joined to
  // others.
  return "Authorization: Basic " + out + "\r\n";
}

class Guarded : public ::testing::Test {
 protected:
  // Small limits, so that the tests reach them; a test may change them before Start().
  Guarded() {
    limits_.idleSeconds = 1;
    limits_.requestTime = 2s;
    // Room for the connections a test has just closed: the library counts them until it has
    // cleaned them up, which can lag on a busy machine.
    limits_.perAddress = 8;
    limits_.connections = 20;
    limits_.eventStreams = 2;
    limits_.requestMemory = 8192;
    limits_.loginDelay = 20ms;
    limits_.loginFailuresRefused = 5;
  }

  void Start(bool logins) {
    config_.listen = {http::Listen{"127.0.0.1", 0, false}};
    if (logins) {
      config_.usersFile = (folder_ / "users").string();
      std::ofstream(config_.usersFile) << "# who may switch\n"
                                       << "ada:" << Hash("$y$", "correct horse") << "\n"
                                       << "bob:" << Hash("$6$", "battery staple") << "\n";
      chmod(config_.usersFile.c_str(), 0600);
    }
    server_ =
        std::make_unique<http::Server>(boards_, config_, limits_, [this](const std::string& line) {
          std::lock_guard lock(logMutex_);
          log_ += line + "\n";
        });
    port_ = server_->Ports().at(0);
  }
  ~Guarded() override { server_.reset(); }

  std::string Host() const { return "Host: localhost:" + std::to_string(port_) + "\r\n"; }

  // A certificate for localhost, made for the test, as the face's HTTPS files.
  void UseCertificate() {
    const std::string cert = (folder_ / "cert.pem").string();
    const std::string key = (folder_ / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -subj /CN=localhost -days 1 -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    config_.certFile = cert;
    config_.keyFile = key;
  }

  // `request` sent over TLS with openssl s_client from 127.0.0.1; what came back.
  std::string AskOverTls(const std::string& request) {
    std::ofstream((folder_ / "request").string()) << request;
    const std::string talk = "openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port_) +
                             " < " + (folder_ / "request").string() + " > " +
                             (folder_ / "answer").string() + " 2>/dev/null";
    EXPECT_EQ(std::system(talk.c_str()), 0);
    std::ifstream in((folder_ / "answer").string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  testing_support::TempFolder folder_{"vostem-http"};
  fake::FakeBoards boards_;
  http::Config config_;
  http::Limits limits_;
  // What the server logged, from any of its threads.
  std::string Logged() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  std::mutex logMutex_;
  // Everything the server reported, one line each; tests look in it for passwords that must not be
  // there.
  std::string log_;
  std::unique_ptr<http::Server> server_;
  // 0 until Start has run, so Host() and Ask are of use only after it.
  int port_ = 0;
};

TEST_F(Guarded, WithUsersEveryRouteNeedsALoginByFormOrBasic) {
  Start(true);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards").status, 401);
  EXPECT_EQ(Ask(port_, "GET", "/api/events").status, 401);
  const fake::Answer page = Ask(port_, "GET", "/");
  EXPECT_EQ(page.status, 303);
  EXPECT_NE(page.head.find("Location: /login"), std::string::npos);
  EXPECT_EQ(Ask(port_, "GET", "/login").status, 200);

  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("ada:correct horse")).status, 200);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("bob:battery staple")).status, 200);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("ada:battery staple")).status, 401);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("eve:correct horse")).status, 401);
  EXPECT_EQ(Ask(port_, "POST", "/api/boards/greenhouse/outputs/1", "ON", Basic("ada:nope")).status,
            401);
  EXPECT_EQ(boards_.Applied(), 0);

  const fake::Answer login = Ask(port_, "POST", "/login", "user=ada&password=correct+horse");
  ASSERT_EQ(login.status, 303) << login.body;
  // Named after the port: a browser sends a host's cookies to every port of it.
  const auto at = login.head.find("Set-Cookie: vostem_session_" + std::to_string(port_) + "=");
  ASSERT_NE(at, std::string::npos) << login.head;
  const std::string cookie = login.head.substr(at + 12, login.head.find(';', at) - at - 12);
  const std::string line = login.head.substr(at, login.head.find("\r\n", at) - at);
  EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
  EXPECT_NE(line.find("SameSite=Strict"), std::string::npos) << line;
  EXPECT_EQ(line.find("Secure"), std::string::npos) << "plain HTTP: " << line;

  const std::string withCookie = "Cookie: other=1; " + cookie + "\r\n";
  EXPECT_EQ(Ask(port_, "GET", "/", "", withCookie).status, 200);
  EXPECT_EQ(Ask(port_, "POST", "/api/boards/greenhouse/outputs/1", "ON", withCookie).status, 200);
  EXPECT_EQ(Ask(port_, "POST", "/logout", "", withCookie).status, 303);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", withCookie).status, 401);

  EXPECT_EQ(Ask(port_, "POST", "/login", "user=ada&password=wrong").status, 401);
  EXPECT_EQ(Logged().find("correct horse"), std::string::npos);
  EXPECT_EQ(Logged().find("wrong"), std::string::npos);
}

// With users the description declares the login every route asks for.
TEST_F(Guarded, WithUsersTheDescriptionDeclaresHttpBasic) {
  Start(true);
  const fake::Answer described =
      Ask(port_, "GET", "/api/openapi.json", "", Basic("ada:correct horse"));
  ASSERT_EQ(described.status, 200);
  const auto document = nlohmann::json::parse(described.body);
  EXPECT_EQ(document["security"], nlohmann::json::parse(R"([{"basic":[]}])"));
  EXPECT_EQ(document["components"]["securitySchemes"]["basic"]["scheme"], "basic");
  const fake::Answer refused = Ask(port_, "GET", "/api/boards");
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(document["paths"]["/api/boards"]["get"]["responses"].contains("401"));
}

// The log and the metrics are behind the same logins as the rest; a change carries the login's
// name (or "loopback" where there are no logins) to the switch log.
TEST_F(Guarded, TheLogAndTheMetricsNeedALoginAndAChangeNamesWhoAsked) {
  Start(true);
  EXPECT_EQ(Ask(port_, "GET", "/metrics").status, 401);
  EXPECT_EQ(Ask(port_, "GET", "/api/log").status, 401);
  EXPECT_EQ(Ask(port_, "GET", "/metrics", "", Basic("ada:wrong")).status, 401);
  EXPECT_EQ(Ask(port_, "POST", "/login", "user=ada&password=wrong").status, 401);
  const fake::Answer metrics = Ask(port_, "GET", "/metrics", "", Basic("ada:correct horse"));
  ASSERT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
      << metrics.head;
  EXPECT_NE(metrics.body.find("\nvostem_http_failed_logins_total 2\n"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("\nvostem_http_event_streams_open 0\n"), std::string::npos);
  EXPECT_EQ(Ask(port_, "GET", "/api/log", "", Basic("bob:battery staple")).status, 200);

  EXPECT_EQ(
      Ask(port_, "POST", "/api/boards/greenhouse/outputs/1", "ON", Basic("bob:battery staple"))
          .status,
      200);
  const fake::Answer login = Ask(port_, "POST", "/login", "user=ada&password=correct+horse");
  const auto at = login.head.find("Set-Cookie: vostem_session_");
  ASSERT_NE(at, std::string::npos) << login.head;
  const std::string cookie =
      "Cookie: " + login.head.substr(at + 12, login.head.find(';', at) - at - 12) + "\r\n";
  EXPECT_EQ(Ask(port_, "POST", "/api/boards/greenhouse/outputs/1", "OFF", cookie).status, 200);
  EXPECT_EQ(boards_.AskedBy(), (std::vector<std::string>{"bob", "ada"}));
}

TEST_F(Guarded, WithoutUsersAChangeIsTheLoopbacks) {
  Start(false);
  EXPECT_EQ(Ask(port_, "POST", "/api/boards/greenhouse/outputs/1", "ON").status, 200);
  EXPECT_EQ(boards_.AskedBy(), std::vector<std::string>{"loopback"});
  EXPECT_EQ(Ask(port_, "GET", "/metrics").status, 200);
}

TEST_F(Guarded, FailedLoginsFromOnePrefixAreRefusedWithoutLockingOutOthers) {
  Start(true);
  for (unsigned i = 0; i < limits_.loginFailuresRefused; ++i) {
    EXPECT_EQ(
        Ask(port_, "POST", "/login", "user=ada&password=guess" + std::to_string(i), "", "127.0.0.2")
            .status,
        401);
  }
  // Now refused, even with the right password: the address is guessing.
  EXPECT_EQ(Ask(port_, "POST", "/login", "user=ada&password=correct+horse", "", "127.0.0.2").status,
            429);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("ada:correct horse"), "127.0.0.2").status,
            429);
  // So is the rest of its /24, which one host may fill with addresses of its own.
  EXPECT_EQ(Ask(port_, "POST", "/login", "user=ada&password=correct+horse", "", "127.0.0.3").status,
            429);
  // Another prefix logs in at once.
  EXPECT_EQ(Ask(port_, "POST", "/login", "user=ada&password=correct+horse", "", "127.0.1.3").status,
            303);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("ada:correct horse"), "127.0.1.3").status,
            200);
}

TEST_F(Guarded, AnotherSitesOriginAndAnUnknownHostAreRefused) {
  Start(false);
  // The page's own origin. Scheme, host and port must all fit: the same name with https is refused
  // below.
  const std::string origin = "Origin: http://localhost:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string headers;
    int status;
  };
  // Each row has exactly one thing to judge. A row with only a Host shows that a missing Origin is
  // accepted, and "LOCALHOST" that case does not matter and the port may be left out.
  const Case cases[] = {
      {Host() + origin, 200},
      {Host() + "Origin: http://evil.example\r\n", 403},
      {Host() + "Origin: null\r\n", 403},
      {Host() + "Origin: https://localhost:" + std::to_string(port_) + "\r\n", 403},
      {"Host: evil.example\r\n", 403},  // DNS rebinding: another name for this address
      {"Host: evil.example:" + std::to_string(port_) + "\r\n", 403},
      {"Host: 127.0.0.1:" + std::to_string(port_) + "\r\n", 200},
      {"Host: LOCALHOST\r\n", 200},
  };
  for (const Case& c : cases) {
    // Applied() counts over the whole test, so each row is measured from where the last one ended:
    // one more for a 200, none for a 403.
    const int before = boards_.Applied();
    const fake::Answer answer =
        Ask(port_, "POST", "/api/boards/greenhouse/outputs/1", "TOGGLE", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.headers << answer.body;
    EXPECT_EQ(boards_.Applied(), before + (c.status == 200 ? 1 : 0)) << c.headers;
  }
}

TEST_F(Guarded, SizeLimitsRefuseTheRequestAndTheServiceGoesOn) {
  Start(false);
  const fake::Answer header =
      Ask(port_, "GET", "/api/boards", "", "X-Filler: " + std::string(20000, 'a') + "\r\n");
  EXPECT_EQ(header.status, 431) << header.head;
  // Said as every other refusal is, for a script to read.
  EXPECT_NE(header.head.find("application/problem+json"), std::string::npos) << header.head;
  EXPECT_EQ(nlohmann::json::parse(header.body, nullptr, false).value("status", 0), 431)
      << header.body;
  const fake::Answer body = Ask(port_, "PUT", "/api/boards/greenhouse", std::string(5000, '{'));
  EXPECT_EQ(body.status, 413);
  EXPECT_EQ(boards_.Applied(), 0);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards").status, 200);
}

TEST_F(Guarded, ASlowSenderIsCutOffAndOthersAreServedMeanwhile) {
  Start(false);
  fake::Socket slow(port_, "127.0.0.2");
  // Stops in the middle of a header name, so there is no request to answer and only idleSeconds, 1
  // s here, can end the connection.
  slow.Send("GET /api/boards HTTP/1.1\r\nHo");
  EXPECT_EQ(Ask(port_, "GET", "/api/boards").status, 200);
  slow.Read(5s);
  EXPECT_TRUE(slow.Closed()) << "still open after 5 s of silence";
}

TEST_F(Guarded, ATricklingSenderIsCutOffAtItsDeadlineWhateverItSends) {
  Start(false);
  // Each trickles a byte about every 300 ms, well within the idle timeout, and never finishes.
  struct Case {
    const char* what;
    std::string start;  // sent at once
  };
  const Case cases[] = {
      {"headers", "GET /api/boards HTTP/1.1\r\n" + Host() + "X-Slow: "},
      {"body", "PUT /api/boards/greenhouse HTTP/1.1\r\n" + Host() +
                   "Content-Length: 900\r\n\r\n{\"1\":\"ON\", "},
      {"a second request",
       "GET /api/boards HTTP/1.1\r\n" + Host() + "\r\nGET /api/boards HTTP/1.1\r\n"},
  };
  // All at once, from one address (within its limit), while others are served.
  struct Slow {
    // Sockets still open are closed when the vector goes, also when an ASSERT ends the test early.
    std::unique_ptr<fake::Socket> socket;
    std::string got;
    // Time from the common start until the socket was seen closed; it stays as it is after that.
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Slow> slow;
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    slow.push_back({std::make_unique<fake::Socket>(port_, "127.0.0.2"), "", {}});
    ASSERT_TRUE(slow.back().socket->Send(c.start));
  }
  // Ends when a round finds all the sockets closed, or after 6 s, three times requestTime, so a
  // server that does not cut them off fails the test instead of hanging it.
  for (bool open = true; open && std::chrono::steady_clock::now() - start < 6s;) {
    open = false;
    for (Slow& s : slow) {
      if (s.socket->Closed()) continue;
      // The wait for an answer also sets the pace: three sockets at up to 100 ms each make the 300
      // ms between two bytes of one socket. At that rate about 20 bytes go out in 6 s, far from
      // the 900 the body promises.
      s.got += s.socket->Read(100ms);
      s.took = std::chrono::steady_clock::now() - start;
      if (!s.socket->Closed()) s.socket->Send("a");
      open = open || !s.socket->Closed();
    }
    EXPECT_EQ(Ask(port_, "GET", "/api/boards").status, 200);
  }
  for (std::size_t i = 0; i < slow.size(); ++i) {
    const char* what = cases[i].what;
    EXPECT_TRUE(slow[i].socket->Closed()) << what << ": still open after 6 s of trickling";
    // Well above the 1 s idle timeout, so it was the 2 s deadline that struck; 100 ms are allowed
    // for inexact timing.
    EXPECT_GE(slow[i].took, 1900ms) << what << ": cut off before its deadline";
    // Only the complete first request got an answer.
    EXPECT_EQ(slow[i].got.find("HTTP/1.1 200") != std::string::npos, i == 2)
        << what << ": " << slow[i].got;
  }
  EXPECT_EQ(boards_.Applied(), 0);
}

TEST_F(Guarded, ConnectionsPerAddressAndEventStreamsAreBounded) {
  Start(false);
  std::vector<std::unique_ptr<fake::Socket>> idle;
  for (unsigned i = 0; i < limits_.perAddress + 2; ++i) {
    idle.push_back(std::make_unique<fake::Socket>(port_, "127.0.0.4"));
  }
  // The address's extra connections are closed at once; another address is served.
  int closed = 0;
  for (auto& socket : idle) {
    socket->Read(300ms);
    closed += socket->Closed() ? 1 : 0;
  }
  // At least the 2 beyond perAddress. Others may be closed as well, since reading one socket after
  // another can outlast the 1 s idle timeout.
  EXPECT_GE(closed, 2);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", "", "127.0.0.5").status, 200);
  // Gives the connections back before the streams are opened, so that they do not count towards
  // the total of 20.
  idle.clear();

  std::vector<std::unique_ptr<fake::Socket>> streams;
  for (unsigned i = 0; i < limits_.eventStreams; ++i) {
    streams.push_back(std::make_unique<fake::Socket>(port_, "127.0.0.6"));
    streams.back()->Send("GET /api/events HTTP/1.1\r\n" + Host() + "\r\n");
    // Waiting for the first event makes sure the stream holds its slot before the next one is
    // tried.
    EXPECT_NE(streams.back()->Read(5s, "event: boards").find("event: boards"), std::string::npos);
  }
  // From an address with no stream of its own: the bound on streams is for all clients together.
  EXPECT_EQ(Ask(port_, "GET", "/api/events", "", "", "127.0.0.7").status, 503);
  EXPECT_EQ(Ask(port_, "POST", "/api/boards/greenhouse/outputs/2", "ON", "", "127.0.0.7").status,
            200);
  // The open streams still follow the change.
  for (auto& stream : streams) {
    EXPECT_NE(stream->Read(5s, "0C 40").find("0C 40"), std::string::npos);
  }
}

// The refusal of a connection beyond a limit, as the client reads it: the status line, when to
// try again, a problem+json body that says which limit, and a connection closed, not reset.
void ExpectRefused(fake::Socket& socket, const std::string& raw, const char* detail,
                   const std::string& what) {
  const fake::Answer answer = fake::ParseAnswer(raw);
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << what << raw;
  const auto retry = answer.head.find("\r\nRetry-After: ");
  ASSERT_NE(retry, std::string::npos) << what << answer.head;
  EXPECT_GT(std::stoi(answer.head.substr(retry + 15)), 0) << what << answer.head;
  EXPECT_NE(answer.head.find("\r\nContent-Type: application/problem+json"), std::string::npos)
      << what << answer.head;
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << what << answer.body;
  EXPECT_EQ(body.value("status", 0), 503) << what;
  EXPECT_NE(body.value("detail", "").find(detail), std::string::npos) << what << answer.body;
  EXPECT_TRUE(socket.Closed()) << what << ": still open after its answer";
  EXPECT_FALSE(socket.Reset()) << what << ": reset, so the answer may be lost";
}

struct Crowd {
  const char* what;
  bool fromOneAddress;  // or from many, up to the limit in all
  const char* detail;   // what the refusal says
};

void PrintTo(const Crowd& crowd, std::ostream* out) { *out << crowd.what; }

class Crowded : public Guarded, public ::testing::WithParamInterface<Crowd> {};

TEST_P(Crowded, ConnectionsBeyondTheLimitAre503WhileTheAdmittedOnesAreServed) {
  const Crowd& crowd = GetParam();
  // Nothing here is cut off for being slow: the limits alone decide.
  limits_.idleSeconds = 120;
  limits_.headersTime = 120s;
  limits_.requestTime = 120s;
  Start(false);
  // Slow clients that hold their connections, half a request each.
  std::vector<std::unique_ptr<fake::Socket>> slow;
  std::vector<std::string> from;
  const unsigned addresses =
      crowd.fromOneAddress ? 1
                           : (limits_.connections + limits_.perAddress - 1) / limits_.perAddress;
  for (unsigned a = 0; a < addresses; ++a) {
    const std::string address = "127.0.1." + std::to_string(10 + a);
    for (unsigned i = 0; i < limits_.perAddress && slow.size() < limits_.connections; ++i) {
      slow.push_back(std::make_unique<fake::Socket>(port_, address.c_str()));
      ASSERT_TRUE(slow.back()->Send("POST /api/boards/greenhouse/outputs/1 HTTP/1.1\r\nHo"));
      from.push_back(address);
    }
  }
  const std::string beyond = crowd.fromOneAddress ? from.front() : "127.0.1.99";
  // Then more at once: silent ones, and ones that send a whole change, one with a body far
  // beyond what the service reads.
  const std::string change =
      "POST /api/boards/greenhouse/outputs/1 HTTP/1.1\r\n" + Host() + "Content-Length: 2\r\n\r\nON";
  const std::string large = "PUT /api/boards/greenhouse HTTP/1.1\r\n" + Host() +
                            "Content-Length: 20000\r\n\r\n" + std::string(20000, ' ');
  const std::string sends[] = {"", change, large, "", change};
  std::vector<std::unique_ptr<fake::Socket>> extra;
  for (const std::string& bytes : sends) {
    extra.push_back(std::make_unique<fake::Socket>(port_, beyond.c_str()));
    if (!bytes.empty()) {
      ASSERT_TRUE(extra.back()->Send(bytes));
    }
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string raw = extra[i]->Read(10s);
    ExpectRefused(*extra[i], raw, crowd.detail,
                  std::string(crowd.what) + ", connection " + std::to_string(i) + ": ");
  }
  // A client still sending when its answer came is not reset meanwhile (some systems throw
  // away what a reset connection had received).
  // (A reset shows here as the second send failing: the first one draws it.)
  EXPECT_TRUE(extra.front()->Send("more of a request, "));
  extra.front()->Read(100ms);
  EXPECT_TRUE(extra.front()->Send("never read")) << crowd.what << ": reset while still sending";
  EXPECT_FALSE(extra.front()->Reset()) << crowd.what;
  EXPECT_EQ(boards_.Applied(), 0) << "a refused connection's change was made";

  // Another address is served while one address holds all it may.
  if (crowd.fromOneAddress) {
    EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", "", "127.0.1.98").status, 200);
  }
  // The admitted connections were the library's all along: one finishes its request.
  ASSERT_TRUE(
      slow.front()->Send("st: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\nON"));
  EXPECT_EQ(fake::ParseAnswer(slow.front()->Read(10s)).status, 200);
  EXPECT_EQ(boards_.Applied(), 1);

  // Once the slow clients have gone, the refused address is served again (as soon as the
  // library has seen them go).
  slow.clear();
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const fake::Answer answer = Ask(port_, "GET", "/api/boards", "", "", beyond.c_str());
    if (answer.status == 200) break;
    ASSERT_EQ(answer.status, 503) << answer.head;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "still refused after its clients left";
    std::this_thread::sleep_for(20ms);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Crowded,
    ::testing::Values(Crowd{"from one address", true, "too many connections from this address"},
                      Crowd{"in all", false, "as many connections as it takes"}),
    [](const auto& info) { return info.param.fromOneAddress ? "PerAddress" : "InAll"; });

TEST_F(Guarded, OverHttpsAConnectionBeyondTheLimitIs503ThroughTls) {
  UseCertificate();
  limits_.idleSeconds = 120;
  limits_.headersTime = 120s;
  limits_.requestTime = 120s;
  Start(false);
  // The address's connections, all taken by clients that never begin their handshake.
  std::vector<std::unique_ptr<fake::Socket>> silent;
  for (unsigned i = 0; i < limits_.perAddress; ++i) {
    silent.push_back(std::make_unique<fake::Socket>(port_, "127.0.0.1"));
  }
  const std::string raw =
      AskOverTls("GET /api/boards HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n");
  const fake::Answer answer = fake::ParseAnswer(raw);
  EXPECT_EQ(answer.status, 503) << raw;
  EXPECT_NE(answer.head.find("\r\nRetry-After: "), std::string::npos) << answer.head;
  EXPECT_NE(answer.body.find("too many connections from this address"), std::string::npos)
      << answer.body;
  // One of them leaves: the next TLS client is served.
  silent.clear();
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const fake::Answer again = fake::ParseAnswer(
        AskOverTls("GET /api/boards HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n"));
    if (again.status == 200) break;
    ASSERT_EQ(again.status, 503) << again.head;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "still refused after its clients left";
    std::this_thread::sleep_for(20ms);
  }
}

// The counting alone, with a stand-in for the library that keeps what it is given, or cannot
// take it and closes it as the library does (no thread to be had, say).
TEST(Connections, AreCountedUntilTheLibraryEndsThemAndAnsweredWhenItCannotTakeThem) {
  http::Limits limits;
  limits.perAddress = 2;
  limits.connections = 3;
  http::Connections connections(limits, false, [](const std::string&) {});
  connections.Listen(http::Listen{"127.0.0.1", 0, false});
  const int port = connections.Ports().at(0);
  std::mutex mutex;
  std::condition_variable handed;
  std::vector<int> kept;
  bool take = true;
  connections.Start([&](int socket, const sockaddr*, socklen_t) {
    std::lock_guard lock(mutex);
    if (take) kept.push_back(socket);
    if (!take) close(socket);
    handed.notify_all();
    return take;
  });
  const auto keeps = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return handed.wait_for(lock, 10s, [&] { return kept.size() >= count; });
  };
  const auto setTake = [&](bool value) {
    std::lock_guard lock(mutex);
    take = value;
  };

  fake::Socket a1(port, "127.0.2.1"), a2(port, "127.0.2.1");
  ASSERT_TRUE(keeps(2));
  fake::Socket a3(port, "127.0.2.1");
  ExpectRefused(a3, a3.Read(10s), "from this address", "the third from one address: ");
  fake::Socket b1(port, "127.0.2.2");
  ASSERT_TRUE(keeps(3));
  fake::Socket c1(port, "127.0.2.3");
  ExpectRefused(c1, c1.Read(10s), "as many connections as it takes", "the fourth in all: ");

  // The library starts and ends one of the first address's: room for one more, from anywhere.
  http::Connections::Ticket* ticket = connections.Started(kept[0]);
  ASSERT_NE(ticket, nullptr);
  EXPECT_EQ(ticket->address, "127.0.2.1");
  EXPECT_FALSE(ticket->refused);
  EXPECT_EQ(connections.Started(kept[0]), nullptr) << "a ticket is given once";
  close(kept[0]);
  connections.Ended(ticket);

  // The library cannot take the next one: its client is answered all the same, and its count
  // is given back.
  setTake(false);
  fake::Socket c2(port, "127.0.2.3");
  ExpectRefused(c2, c2.Read(10s), "cannot take another connection", "the library failed: ");
  setTake(true);
  fake::Socket c3(port, "127.0.2.3");
  EXPECT_TRUE(keeps(4)) << "not handed over after the library failed once";
  connections.Stop();
  for (std::size_t i = 1; i < kept.size(); ++i) close(kept[i]);
}

TEST_F(Guarded, AStreamsSlotIsFreedAsSoonAsItsClientLeaves) {
  limits_.keepAlive = 60s;  // no keep-alive comment shows the server that a client left
  Start(false);
  // A stream opened from `from`; retried while the slots are all taken, for far less than the
  // keep-alive (time for a busy machine to clean up a closed connection).
  const auto open = [this](const char* from) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto stream = std::make_unique<fake::Socket>(port_, from);
      stream->Send("GET /api/events HTTP/1.1\r\n" + Host() + "\r\n");
      const std::string got = stream->Read(5s, "event: boards");
      if (got.find("event: boards") != std::string::npos) return stream;
      if (got.find(" 503 ") == std::string::npos || std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "no stream: " << got;
        return stream;
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  // Clients that come and go, many more than there are slots.
  for (unsigned i = 0; i < 4 * limits_.eventStreams; ++i) open(i % 2 ? "127.0.0.8" : "127.0.0.9");
  std::vector<std::unique_ptr<fake::Socket>> streams;
  for (unsigned i = 0; i < limits_.eventStreams; ++i) streams.push_back(open("127.0.0.8"));
  EXPECT_EQ(Ask(port_, "GET", "/api/events", "", "", "127.0.0.7").status, 503);
  EXPECT_EQ(Ask(port_, "POST", "/api/boards/greenhouse/outputs/3", "ON", "", "127.0.0.7").status,
            200);
  for (auto& stream : streams) {
    EXPECT_NE(stream->Read(5s, "0C 20").find("0C 20"), std::string::npos);
  }
  // A client leaving is no error of the service's: nothing for its log.
  EXPECT_EQ(Logged(), "");
}

TEST_F(Guarded, OverHttpsTheSessionCookieIsSecure) {
  UseCertificate();
  Start(true);
  const std::string request = "POST /login HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                              "\r\nOrigin: https://localhost:" + std::to_string(port_) +
                              "\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
                              "user=ada&password=correct+horse";
  const std::string answer = AskOverTls(request);
  EXPECT_EQ(answer.rfind("HTTP/1.1 303", 0), 0u) << answer;
  EXPECT_NE(answer.find("SameSite=Strict; Max-Age=43200; Secure"), std::string::npos) << answer;
  // Kept by the browser to secure connections to this very host, with no Domain.
  EXPECT_NE(answer.find("Set-Cookie: __Host-vostem_session="), std::string::npos) << answer;
  EXPECT_NE(answer.find("; Path=/;"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Domain="), std::string::npos) << answer;
  // Plain HTTP on the HTTPS port gets nothing.
  EXPECT_EQ(Ask(port_, "GET", "/api/boards").status, 0);
}

TEST_F(Guarded, AnAddressInUseIsAClearErrorAndTheFirstServerGoesOn) {
  Start(false);
  http::Config again;
  // The port the first server is listening on, so the constructor itself must throw.
  again.listen = {http::Listen{"127.0.0.1", port_, false}};
  try {
    http::Server second(boards_, again, limits_, [](const std::string&) {});
    ADD_FAILURE() << "two servers on one port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(port_)),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Ask(port_, "POST", "/api/boards/greenhouse/outputs/1", "ON").status, 200);
}

// ---- the configuration ----

struct ConfigCase {
  const char* toml;
  const char* error;  // empty: accepted
};

class HttpTable : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(HttpTable, IsReadStrictly) {
  const toml::table root = toml::parse(GetParam().toml);
  try {
    // The fixture above may use port 0 because it fills http::Config itself; a table goes through
    // ParseConfig, which refuses it.
    http::Config config = http::ParseConfig(*root["http"].as_table(), "vostemd.toml");
    http::Check(config, "vostemd.toml");
    // Reached only when nothing was thrown, so a row that expects an error fails here.
    EXPECT_STREQ(GetParam().error, "") << "accepted";
  } catch (const http::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
    // Every text contains the empty string, so the line above cannot notice an error in a row that
    // should be accepted; this one does.
    EXPECT_STRNE(GetParam().error, "") << e.what();
  }
}

// Line numbers count from the "[http]" line as 1: the row with a blank line after it expects 3.
// 65536 is one above the highest port.
INSTANTIATE_TEST_SUITE_P(
    Configs, HttpTable,
    ::testing::Values(
        ConfigCase{"[http]\n", ""},
        ConfigCase{"[http]\nlisten = [\"127.0.0.1:8080\", \"[::1]:8080\"]\n", ""},
        ConfigCase{"[http]\nlisten = \"0.0.0.0:80\"\nusers_file = \"/etc/vostem/users\"\n", ""},
        ConfigCase{"[http]\nlisten = \"0.0.0.0:8080\"\n",
                   "vostemd.toml: [http] listens on 0.0.0.0:8080, beyond this machine, without "
                   "users_file"},
        ConfigCase{"[http]\nlisten = [\"[::1]:8080\", \"[::]:8080\"]\n", "listens on [::]:8080"},
        ConfigCase{"[http]\n\nlisten = \"localhost:8080\"\n",
                   "vostemd.toml:3: listen \"localhost:8080\""},
        ConfigCase{"[http]\nlisten = \"127.0.0.1:0\"\n", "vostemd.toml:2: listen"},
        ConfigCase{"[http]\nlisten = \"127.0.0.1:65536\"\n", "vostemd.toml:2: listen"},
        ConfigCase{"[http]\nlisten = []\n", "vostemd.toml:2: listen is an empty list"},
        ConfigCase{"[http]\nport = 8080\n", "vostemd.toml:2: unknown key \"port\" in [http]"},
        ConfigCase{"[http]\ncert_file = \"/etc/ssl/vostem.pem\"\n", "both cert_file and key_file"},
        ConfigCase{"[http]\nallowed_hosts = [\"relays.lan\", \"a b\"]\n",
                   "vostemd.toml:2: allowed_hosts \"a b\""}));

TEST(UsersFile, IsRefusedWhenOthersMayReadItOrAHashIsNotOneWeCheck) {
  testing_support::TempFolder folder("vostem-http");
  const std::string path = (folder / "users").string();
  std::ofstream(path) << "ada:" << Hash("$y$", "x") << "\n";
  chmod(path.c_str(), 0640);
  try {
    http::Users::Load(path);
    ADD_FAILURE() << "a readable users file was accepted";
  } catch (const http::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos) << e.what();
  }
  // The same content is now accepted, so the mode alone was the reason for the refusal.
  chmod(path.c_str(), 0600);
  EXPECT_TRUE(http::Users::Load(path).Check("ada", "x"));
  // Writing to the existing file keeps its mode of 0600, so only the second line can be at fault.
  std::ofstream(path) << "ada:" << Hash("$y$", "x") << "\nbob:plaintext-password\n";
  try {
    http::Users::Load(path);
    ADD_FAILURE() << "a line without a hash was accepted";
  } catch (const http::ConfigError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(path + ":2: the hash of bob"), std::string::npos) << what;
    // The message gives the place and the user but not the text, which may be a real password.
    EXPECT_EQ(what.find("plaintext-password"), std::string::npos) << what;
  }
}

TEST(LoginCache, KeepsOnlyWhatPassedForAWhileAndForgetsItWhenTheUsersFileChanges) {
  testing_support::TempFolder folder("vostem-http");
  const std::string path = (folder / "users").string();
  std::ofstream(path) << "ada:" << Hash("$y$", "x") << "\n";
  // Room for 3 logins, each kept for 300 ms; the steps up to the sleep have to fit in that time.
  http::LoginCache cache(3, 300ms);
  EXPECT_FALSE(cache.Passed("ada", "x", path));
  cache.Remember("ada", "x", path);
  EXPECT_TRUE(cache.Passed("ada", "x", path));
  struct Case {
    const char* name;
    const char* password;
  };
  // Nothing but the very login: not a prefix, not the fields run together otherwise.
  for (const Case& c : {Case{"ada", "y"}, Case{"ada", ""}, Case{"ad", "ax"}, Case{"adax", ""},
                        Case{"bob", "x"}, Case{"", "adax"}}) {
    EXPECT_FALSE(cache.Passed(c.name, c.password, path)) << c.name << ":" << c.password;
  }
  EXPECT_FALSE(cache.Passed("ada", "x", (folder / "other").string())) << "no such file";

  // Bounded: the oldest goes first.
  for (const char* name : {"u1", "u2", "u3"}) cache.Remember(name, "x", path);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Passed("ada", "x", path));
  EXPECT_TRUE(cache.Passed("u3", "x", path));

  // Only for its lifetime.
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(cache.Passed("u3", "x", path));

  // A change of the users file (here a user taken out) drops every entry at once.
  cache.Remember("ada", "x", path);
  cache.Remember("u1", "x", path);
  std::ofstream(path) << "u1:" << Hash("$y$", "x") << "\n";
  EXPECT_FALSE(cache.Passed("ada", "x", path));
  // u1 is still in the file, but its password may have changed, so its entry must go as well.
  EXPECT_FALSE(cache.Passed("u1", "x", path));
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(Guarded, ALoginThatPassedIsRememberedButAWrongPasswordNeverIs) {
  limits_.loginCacheTime = 60s;
  Start(true);
  // Ten requests with HTTP Basic, as a script makes them: right, then wrong, then right again.
  for (int i = 0; i < 10; ++i) {
    const bool right = i % 3 != 1;
    const std::string password = right ? "correct horse" : "correct horsf";
    EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("ada:" + password)).status,
              right ? 200 : 401)
        << i;
  }
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("ada:correct horse ")).status, 401);
  EXPECT_EQ(Logged().find("correct horse"), std::string::npos);
}

// ---- logins that follow the users file, and end with their sessions ----

// An event stream opened with `headers` (a login) from `from`, once its first event is in.
std::unique_ptr<fake::Socket> OpenStream(int port, const std::string& host,
                                         const std::string& headers, const char* from) {
  auto stream = std::make_unique<fake::Socket>(port, from);
  stream->Send("GET /api/events HTTP/1.1\r\n" + host + headers + "\r\n");
  const std::string got = stream->Read(5s, "event: boards");
  EXPECT_NE(got.find("event: boards"), std::string::npos) << got;
  return stream;
}

// The session cookie of a login through the page's form, as "NAME=TOKEN".
std::string FormLogin(int port, const std::string& user, const std::string& password,
                      const char* from = "127.0.0.1") {
  const fake::Answer login =
      Ask(port, "POST", "/login", "user=" + user + "&password=" + password, "", from);
  EXPECT_EQ(login.status, 303) << login.body;
  const auto at = login.head.find("Set-Cookie: ");
  if (at == std::string::npos) return {};
  return login.head.substr(at + 12, login.head.find(';', at) - at - 12);
}

// Whether the stream ends (its connection closed) within a generous while.
bool Ends(fake::Socket& stream) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!stream.Closed() && std::chrono::steady_clock::now() < until) stream.Read(1s);
  return stream.Closed();
}

TEST_F(Guarded, AReplacedUsersFileEndsTheLoginsAndStreamsItNoLongerTakes) {
  // Nothing but the login ends a stream here: no keep-alive comment, no idle cut-off.
  limits_.keepAlive = 60s;
  limits_.idleSeconds = 120;
  limits_.eventStreams = 4;
  Start(true);
  const std::string bobCookie = FormLogin(port_, "bob", "battery+staple");
  auto bobByPassword = OpenStream(port_, Host(), Basic("bob:battery staple"), "127.0.3.1");
  auto bobBySession = OpenStream(port_, Host(), "Cookie: " + bobCookie + "\r\n", "127.0.3.2");
  auto ada = OpenStream(port_, Host(), Basic("ada:correct horse"), "127.0.3.3");

  // Bob's password changed, as an editor saves: a new file renamed over the old one. Ada's line
  // stays as it was.
  const std::string users = testing_support::ReadText(config_.usersFile);
  const std::string adaLine = users.substr(
      users.find("ada:"), users.find('\n', users.find("ada:")) - users.find("ada:") + 1);
  const std::string replacement = config_.usersFile + ".new";
  std::ofstream(replacement) << adaLine << "bob:" << Hash("$y$", "new staple") << "\n";
  chmod(replacement.c_str(), 0600);
  ASSERT_EQ(rename(replacement.c_str(), config_.usersFile.c_str()), 0);

  EXPECT_TRUE(Ends(*bobByPassword)) << "bob's stream by password outlived his old password";
  EXPECT_TRUE(Ends(*bobBySession)) << "bob's stream by session outlived his old password";
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("bob:battery staple")).status, 401);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", "Cookie: " + bobCookie + "\r\n").status, 401);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("bob:new staple")).status, 200);
  // Ada's login holds, and her stream follows the boards still.
  EXPECT_EQ(Ask(port_, "POST", "/api/boards/greenhouse/outputs/2", "ON", Basic("ada:correct horse"))
                .status,
            200);
  EXPECT_NE(ada->Read(5s, "0C 40").find("0C 40"), std::string::npos);
  EXPECT_FALSE(ada->Closed());
  EXPECT_NE(Logged().find("logins ended for: bob"), std::string::npos) << Logged();

  // A file that cannot be used (here: others may read it) changes nothing: the users as read
  // before still log in, and the log says why.
  chmod(config_.usersFile.c_str(), 0644);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Logged().find("chmod 600") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(Logged().find("still log in"), std::string::npos) << Logged();
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("ada:correct horse")).status, 200);
  EXPECT_FALSE(ada->Closed());
  // Taken out altogether, then read again on request (SIGHUP): bob is refused.
  std::ofstream(config_.usersFile) << adaLine;
  chmod(config_.usersFile.c_str(), 0600);
  server_->ReloadUsers();
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("bob:new staple")).status, 401);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("ada:correct horse")).status, 200);
}

TEST_F(Guarded, LogoutAndExpiryEndTheSessionsStreams) {
  limits_.keepAlive = 60s;
  limits_.idleSeconds = 120;
  limits_.sessionLifetime = 2s;
  Start(true);
  const std::string first = FormLogin(port_, "ada", "correct+horse");
  const std::string second = FormLogin(port_, "ada", "correct+horse");
  auto loggedOut = OpenStream(port_, Host(), "Cookie: " + first + "\r\n", "127.0.0.1");
  auto expiring = OpenStream(port_, Host(), "Cookie: " + second + "\r\n", "127.0.0.1");
  EXPECT_EQ(Ask(port_, "POST", "/logout", "", "Cookie: " + first + "\r\n").status, 303);
  EXPECT_TRUE(Ends(*loggedOut)) << "a stream outlived its logout";
  EXPECT_FALSE(expiring->Closed()) << "another session's stream ended with the logout";
  EXPECT_TRUE(Ends(*expiring)) << "a stream outlived its session";
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", "Cookie: " + second + "\r\n").status, 401);
}

TEST_F(Guarded, GuessesFromManyAddressesAreBoundedAndARightPasswordElsewherePasses) {
  limits_.loginFailuresInAll = 20;
  limits_.loginTurn = 1ms;
  limits_.loginPrefixes = 64;
  Start(true);
  const auto guess = [this](const std::string& from, const std::string& password = "guess") {
    return Ask(port_, "POST", "/login", "user=ada&password=" + password, "", from.c_str()).status;
  };
  // Addresses of one /24, each guessing once, are one guesser.
  for (unsigned i = 0; i < limits_.loginFailuresRefused; ++i) {
    EXPECT_EQ(guess("127.0.6." + std::to_string(1 + i)), 401) << i;
  }
  EXPECT_EQ(guess("127.0.6.200"), 429);
  // More prefixes than are remembered, each guessing once (a new one always gets its turn):
  // the refused one is not forgotten for them.
  for (int i = 0; i < 80; ++i) EXPECT_EQ(guess("127.10." + std::to_string(i) + ".1"), 401) << i;
  EXPECT_EQ(guess("127.0.6.201", "correct+horse"), 429) << "a refused prefix was forgotten";

  // Ever new prefixes, now that many have failed in all: a prefix that guessed is refused at
  // once, and each new one gets one guess.
  for (int i = 0; i < 30; ++i) {
    const std::string from = "127.20." + std::to_string(i) + ".1";
    EXPECT_EQ(guess(from), 401) << from;
    EXPECT_EQ(guess(from), 429) << from;
    EXPECT_EQ(guess("127.20." + std::to_string(i) + ".2"), 429) << from;
  }
  EXPECT_EQ(guess("127.30.0.1"), 401);
  EXPECT_EQ(guess("127.30.0.1"), 429);
  // A prefix that never guessed still logs in with the right password, by form and by Basic.
  EXPECT_EQ(guess("127.40.0.1", "correct+horse"), 303);
  EXPECT_EQ(Ask(port_, "GET", "/api/boards", "", Basic("bob:battery staple"), "127.41.0.1").status,
            200);
}

struct Starvation {
  const char* what;
  bool onePrefix;  // the eight addresses in one /24, or each in its own
};

void PrintTo(const Starvation& s, std::ostream* out) { *out << s.what; }

class Starved : public Guarded, public ::testing::WithParamInterface<Starvation> {};

TEST_P(Starved, EightAddressesWithSlowConnectionsLeaveRoomForANinth) {
  // The service's own limits on connections, not the fixture's small ones.
  const http::Limits defaults;
  limits_.connections = defaults.connections;
  limits_.perPrefix = defaults.perPrefix;
  limits_.perAddress = defaults.perAddress;
  // Held open for the whole test, as clients that reconnect as soon as they are cut would.
  limits_.idleSeconds = 120;
  limits_.headersTime = 120s;
  limits_.requestTime = 120s;
  Start(false);
  std::vector<std::unique_ptr<fake::Socket>> slow;
  for (int a = 0; a < 8; ++a) {
    const std::string from = GetParam().onePrefix ? "127.0.7." + std::to_string(1 + a)
                                                  : "127.7." + std::to_string(a) + ".1";
    for (int i = 0; i < 8; ++i) {
      slow.push_back(std::make_unique<fake::Socket>(port_, from.c_str()));
      slow.back()->Send("GET /api/boards HTTP/1.1\r\nHo");
    }
  }
  for (int i = 0; i < 3; ++i) {
    const fake::Answer ninth = Ask(port_, "GET", "/api/boards", "", "", "127.8.0.1");
    EXPECT_EQ(ninth.status, 200) << ninth.body;
  }
  // Every slow connection is either held or answered 503; none is cut without a word.
  for (auto& socket : slow) {
    const std::string got = socket->Read(10ms);
    if (!got.empty() || socket->Closed()) {
      EXPECT_EQ(fake::ParseAnswer(got).status, 503) << got;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, Starved,
                         ::testing::Values(Starvation{"in one prefix", true},
                                           Starvation{"in eight prefixes", false}),
                         [](const auto& info) {
                           return info.param.onePrefix ? "OnePrefix" : "EightPrefixes";
                         });

TEST_F(Guarded, ANewConnectionsHeadersAreDueSoonerThanItsWholeRequest) {
  limits_.idleSeconds = 120;
  limits_.headersTime = 1s;
  limits_.requestTime = 120s;
  Start(false);
  fake::Socket headers(port_, "127.0.0.2");
  headers.Send("GET /api/boards HTTP/1.1\r\nHo");
  EXPECT_TRUE(Ends(headers)) << "headers still trickling in after 10 s";
  // A body may take longer than the headers' time: it is the whole request's.
  fake::Socket body(port_, "127.0.0.3");
  body.Send("PUT /api/boards/greenhouse HTTP/1.1\r\n" + Host() +
            "Content-Length: 12\r\n\r\n{\"1\":");
  body.Read(2s);
  EXPECT_FALSE(body.Closed()) << "a body was cut off at the headers' time";
  body.Send("\"ON\"}      ");
  EXPECT_EQ(fake::ParseAnswer(body.Read(5s, "}")).status, 200);
}

// ---- the rest, as tables ----

TEST_F(Guarded, ConflictingContentLengthsAreRefused) {
  Start(false);
  struct Case {
    const char* lengths;
    int status;
  };
  const Case cases[] = {
      {"Content-Length: 2\r\n", 200},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", 200},
      {"Content-Length: 2\r\nContent-Length: 40\r\n", 400},
      {"Content-Length: 40\r\nContent-Length: 2\r\n", 400},
      {"Content-Length: 2, 40\r\n", 400},
  };
  for (const Case& c : cases) {
    const int before = boards_.Applied();
    fake::Socket socket(port_);
    socket.Send("POST /api/boards/greenhouse/outputs/1 HTTP/1.1\r\n" + Host() + c.lengths +
                "Connection: close\r\n\r\nON" + std::string(38, ' '));
    const fake::Answer answer = fake::ParseAnswer(socket.Read(10s));
    EXPECT_EQ(answer.status, c.status) << c.lengths << answer.body;
    EXPECT_EQ(boards_.Applied(), before + (c.status == 200 ? 1 : 0)) << c.lengths;
  }
}

TEST_F(Guarded, ATlsKeyOthersMayReadIsRefused) {
  UseCertificate();
  struct Case {
    mode_t mode;
    bool accepted;
  };
  for (const Case c : {Case{0640, false}, Case{0604, false}, Case{0644, false}, Case{0600, true},
                       Case{0400, true}}) {
    chmod(config_.keyFile.c_str(), c.mode);
    try {
      Start(false);
      EXPECT_TRUE(c.accepted) << std::oct << c.mode << " accepted";
    } catch (const http::ConfigError& e) {
      EXPECT_FALSE(c.accepted) << std::oct << c.mode << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("chmod 600 " + config_.keyFile), std::string::npos)
          << e.what();
    }
    server_.reset();
  }
}

TEST_F(Guarded, TheSessionCookieIsNamedForItsListener) {
  config_.listen = {http::Listen{"127.0.0.1", 0, false}, http::Listen{"127.0.0.1", 0, false}};
  config_.usersFile = (folder_ / "users").string();
  std::ofstream(config_.usersFile) << "ada:" << Hash("$y$", "correct horse") << "\n";
  chmod(config_.usersFile.c_str(), 0600);
  server_ = std::make_unique<http::Server>(boards_, config_, limits_, [](const std::string&) {});
  const int one = server_->Ports().at(0);
  const int other = server_->Ports().at(1);
  const std::string cookie = FormLogin(one, "ada", "correct+horse");
  EXPECT_EQ(cookie.rfind("vostem_session_" + std::to_string(one) + "=", 0), 0u) << cookie;
  const auto ask = [](int port, const std::string& cookie) {
    return Ask(port, "GET", "/api/boards", "", "Cookie: " + cookie + "\r\n").status;
  };
  EXPECT_EQ(ask(one, cookie), 200);
  // The same token under the other listener's name, or this name on the other: no session.
  const std::string token = cookie.substr(cookie.find('=') + 1);
  EXPECT_EQ(ask(other, "vostem_session_" + std::to_string(other) + "=" + token), 401);
  EXPECT_EQ(ask(other, cookie), 401);
  EXPECT_EQ(ask(one, "vostem_session=" + token), 401);
}

TEST(UsersFile, AFailedCheckTakesTheCostliestHashsTimeWhoeverIsNamed) {
  testing_support::TempFolder folder("vostem-http");
  const std::string path = (folder / "users").string();
  // The cheaper hash first: an unknown name must not be checked against it.
  std::ofstream(path) << "bob:" << Hash("$6$", "x") << "\nada:" << Hash("$y$", "x") << "\n";
  chmod(path.c_str(), 0600);
  const http::Users users = http::Users::Load(path);
  ASSERT_GT(users.FailureTime().count(), 0);
  struct Case {
    const char* name;
    std::string_view password;
  };
  // The last: the right password, and then a NUL (C's strings end there).
  for (const Case c : {Case{"eve", "x"}, Case{"bob", "y"}, Case{"ada", "y"}, Case{"", ""},
                       Case{"bob", std::string_view("x\0y", 3)}}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(users.Check(c.name, c.password)) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, users.FailureTime()) << c.name;
  }
  EXPECT_TRUE(users.Check("bob", "x"));
  EXPECT_TRUE(users.Check("ada", "x"));
}

struct PrefixCase {
  const char* address;
  const char* prefix;
};

class Prefixes : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Prefixes, AreTheSlash24OrTheSlash64) {
  EXPECT_EQ(http::AddressPrefix(GetParam().address), GetParam().prefix);
}

INSTANTIATE_TEST_SUITE_P(Addresses, Prefixes,
                         ::testing::Values(PrefixCase{"192.0.2.77", "192.0.2.0/24"},
                                           PrefixCase{"127.0.0.1", "127.0.0.0/24"},
                                           PrefixCase{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                                           PrefixCase{"::1", "::/64"},
                                           PrefixCase{"::ffff:10.1.2.3", "10.1.2.0/24"},
                                           PrefixCase{"?", "?"}));

}  // namespace
