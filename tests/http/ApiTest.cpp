// The JSON API through a real server on loopback, over boards in memory: every route's status
// and body, the event stream reaching a second client, and many requests at once.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "Client.h"
#include "FakeBoards.h"
#include "OpenApi.h"
#include "service/http/Server.h"

namespace {

using fake::Ask;
using namespace std::chrono_literals;

// Starts a new server over new boards for each test, so no test sees the changes of another. Port
// 0 asks the system for a free port, which keeps parallel runs apart; tests must connect to port_,
// the number the server reports.
class Served : public ::testing::Test {
 protected:
  Served() {
    config_.listen = {http::Listen{"127.0.0.1", 0, false}};
    server_ =
        std::make_unique<http::Server>(boards_, config_, http::Limits{}, [](const std::string&) {});
    port_ = server_->Ports().at(0);
  }
  // The server works on boards_ by reference, so it goes first. Members are destroyed in reverse
  // order of declaration, and server_ therefore has to stay below boards_ as well.
  ~Served() override { server_.reset(); }

  fake::FakeBoards boards_;
  http::Config config_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

// One request and the answer it must get. bodyHas is compared with the raw JSON text, so a quote
// inside a message has to be written with its backslash in the row.
struct Route {
  const char* method;
  const char* path;
  std::string body;
  int status;
  const char* bodyHas;  // a piece of the answer's body
};

class Routes : public Served, public ::testing::WithParamInterface<Route> {};

std::string ContentType(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-type:");
  if (at == std::string::npos) return {};
  const auto start = head.find_first_not_of(' ', at + 15);
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST_P(Routes, AnswerWithTheirStatusAndBody) {
  const Route& r = GetParam();
  const fake::Answer answer = Ask(port_, r.method, r.path, r.body);
  EXPECT_EQ(answer.status, r.status) << r.method << " " << r.path << " " << r.body << "\n"
                                     << answer.body;
  EXPECT_NE(answer.body.find(r.bodyHas), std::string::npos) << answer.body;
  const bool problem = answer.head.find("application/problem+json") != std::string::npos;
  EXPECT_EQ(problem, r.status >= 400) << answer.head;
  const auto json = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << answer.body;
  if (problem) {
    EXPECT_EQ(json["status"], r.status);
    EXPECT_TRUE(json["title"].is_string() && json["detail"].is_string()) << answer.body;
  }
  // As the service describes itself: the status, its content and every required key.
  const fake::Answer described = Ask(port_, "GET", "/api/openapi.json");
  ASSERT_EQ(described.status, 200);
  const auto document = nlohmann::json::parse(described.body);
  const std::string path = std::string(r.path);
  bool named = false;
  for (const auto& [pattern, item] : document["paths"].items()) {
    named = named || openapi::Matches(pattern, path);
  }
  if (!named) {
    EXPECT_EQ(r.status, 404) << path << " is not described";
    return;
  }
  EXPECT_EQ(openapi::CheckAnswer(document, r.method, path, answer.status, ContentType(answer.head),
                                 answer.body),
            "")
      << answer.body;
}

// Without users no route asks for a login, and the description says so; with them, it declares
// HTTP Basic. Its every schema names what it requires.
TEST_F(Served, TheDescriptionFollowsTheConfigurationAndRequiresWhatItWrites) {
  const auto document = nlohmann::json::parse(Ask(port_, "GET", "/api/openapi.json").body);
  EXPECT_FALSE(document.contains("security"));
  EXPECT_FALSE(document["components"].contains("securitySchemes"));
  for (const auto& [name, schema] : document["components"]["schemas"].items()) {
    EXPECT_TRUE(schema.contains("required")) << name;
  }
  // Each answer the server gives on any route is described, for every changing route.
  for (const char* path : {"/api/boards/{board}", "/api/boards/{board}/outputs/{output}",
                           "/api/boards/{board}/outputs/{output}/pulse"}) {
    const auto& operation = document["paths"][path];
    const auto& responses =
        operation.contains("put") ? operation["put"]["responses"] : operation["post"]["responses"];
    for (const char* status :
         {"200", "400", "401", "403", "404", "405", "409", "413", "429", "431", "502", "503"}) {
      EXPECT_TRUE(responses.contains(status)) << path << " " << status;
    }
  }
}

const std::string kHuge(2000, '1');

INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        Route{"GET", "/api/boards", "", 200, R"("id":"lab")"},
        Route{
            "GET", "/api/boards/greenhouse", "", 200,
            R"("label":"Greenhouse <b>east</b>","port":3,"address":12,"outputs":[{"number":1,"id":"pump")"},
        // The one board form: a pulse as a duration's text, an output without an id as null.
        Route{"GET", "/api/boards/greenhouse", "", 200,
              R"("on":false,"pulse":"500ms","keep":null,"auto_off":null,)"},
        // An output without an auto_off goes off by itself at no time.
        Route{"GET", "/api/boards/greenhouse", "", 200,
              R"("pulse":null,"keep":null,"auto_off":null,"auto_off_at":null})"},
        Route{"GET", "/api/boards/lab", "", 200,
              R"("port":"rfc2217://lab-pi:7000","address":12,"outputs":[{"number":1,"id":"dut",)"
              R"("label":"Device under test","on":null,"pulse":"2s","keep":null,"auto_off":null,)"
              R"("auto_off_at":null},{"number":2,"id":null,)"},
        Route{"GET", "/api/boards/lab", "", 200,
              R"("frame":null,"confirmed":null,"changed":null,"changed_by":null,)"
              R"("changed_through":null,"problem":"no frame)"},
        // The registry's rules, on every board: none as empty and null, never left out.
        Route{"GET", "/api/boards/greenhouse", "", 200,
              R"("interlocks":[],"dead_time":null,"start":null,"frame":"0C 00")"},
        Route{"GET", "/api/boards/shutter", "", 200,
              R"({"number":3,"id":"heater","label":"heater","on":false,"pulse":null,"keep":null,)"
              R"("auto_off":"2h","auto_off_at":null})"},
        Route{"GET", "/api/boards/shutter", "", 200,
              R"("on":true,"pulse":null,"keep":"on","auto_off":null,"auto_off_at":null}],)"
              R"("interlocks":[[1,2]],)"
              R"("dead_time":"500ms","start":"off","frame":"07 10")"},
        Route{"GET", "/api/boards", "", 200, R"("keep":"on")"},
        // A change that breaks one is refused, naming the outputs and the rule.
        Route{"PUT", "/api/boards/shutter", "1101", 409,
              "up and down would be on at once, but at most one of up, down may be on"},
        Route{"PUT", "/api/boards/shutter", "0000", 409, "fridge is kept on"},
        Route{"PUT", "/api/boards/shutter", R"({"up":"ON","down":"ON"})", 409, "Nothing was sent"},
        Route{"POST", "/api/boards/shutter/outputs/fridge", "OFF", 409, "is never switched"},
        Route{"PUT", "/api/boards/shutter", "1001", 200, R"("frame":"07 90")"},
        Route{"GET", "/api/boards/nope", "", 404, "no board \\\"nope\\\""},
        Route{"PUT", "/api/boards/greenhouse", "1010", 200, R"("frame":"0C A0","confirmed":true)"},
        Route{"PUT", "/api/boards/greenhouse", R"({"pump":"ON","4":"TOGGLE"})", 200,
              R"("frame":"0C 90")"},
        Route{"PUT", "/api/boards/lab", "0110", 200, R"("frame":"0C 60")"},
        // The MQTT error topic's own messages.
        Route{"PUT", "/api/boards/greenhouse", "10x0", 400,
              R"(payload \"10x0\" is neither four digits 0/1 nor a JSON object)"},
        Route{"PUT", "/api/boards/greenhouse", R"({"valve":"ON"})", 400,
              R"(key \"valve\" is not an output of the board)"},
        Route{"PUT", "/api/boards/greenhouse", R"({"1":"MAYBE"})", 400, "is not ON, OFF or TOGGLE"},
        // One output named twice, by its id and its number or by the same key: which was meant
        // cannot be known.
        Route{"PUT", "/api/boards/greenhouse", R"({"pump":"ON","1":"OFF"})", 400,
              R"(output 1 is named twice, as \"pump\" and as \"1\")"},
        Route{"PUT", "/api/boards/greenhouse", R"({"2":"ON","2":"OFF"})", 400,
              R"(key \"2\" is named twice)"},
        Route{"POST", "/api/boards/greenhouse/outputs/1", R"({"state":"ON","state":"OFF"})", 400,
              R"(is not {\"state\":\"ON\"})"},
        Route{"POST", "/api/boards/greenhouse/outputs/lamp", "ON", 200, R"("frame":"0C 40")"},
        Route{"POST", "/api/boards/greenhouse/outputs/4", R"({"state":"toggle"})", 200,
              R"("frame":"0C 10")"},
        Route{"POST", "/api/boards/greenhouse/outputs/1", "MAYBE", 400,
              R"(payload \"MAYBE\" is not ON, OFF or TOGGLE)"},
        Route{"POST", "/api/boards/greenhouse/outputs/1", R"({"state":1})", 400,
              R"(is not {\"state\":\"ON\"})"},
        Route{"POST", "/api/boards/greenhouse/outputs/valve", "ON", 404, "has no output"},
        Route{"POST", "/api/boards/greenhouse/outputs/5", "ON", 404, "has no output"},
        Route{"POST", "/api/boards/lab/outputs/dut", "ON", 409, "is unknown"},
        Route{"GET", "/api/boards/greenhouse/outputs/1", "", 405, "POST"},
        Route{"DELETE", "/api/boards/greenhouse", "", 405, "GET, PUT"},
        Route{"POST", "/api/boards", "", 405, "GET"},
        Route{"POST", "/api/boards/greenhouse/outputs/pump/pulse", "", 200, R"("frame":"0C 80")"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/pulse", R"({"for":"50ms"})", 200,
              R"("frame":"0C 20")"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/pulse", "20ms", 200,
              R"("frame":"0C 20")"},
        // A number without a unit, as text or as a JSON number, is neither milliseconds nor
        // seconds.
        Route{"POST", "/api/boards/greenhouse/outputs/fan/pulse", "20", 400,
              "20 has no unit: write 20ms or 20s"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/pulse", R"({"for":500})", 400,
              "500 has no unit: write 500ms or 500s"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/pulse", R"({"for":1.5})", 400,
              "1.5 has no unit: write 1.5s"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/pulse", "", 400,
              "has no pulse duration in the registry"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/pulse", "5ms", 400,
              R"(\"5ms\" is not from 10ms to 24h)"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/pulse", R"({"for":"1s","of":1})", 400,
              R"(is not {\"for\":\"500ms\")"},
        // An output's value as labgrid's rest model reads and writes it: "1" or "0", no more.
        Route{"GET", "/api/boards/greenhouse/outputs/1/value", "", 200, "0"},
        Route{"PUT", "/api/boards/greenhouse/outputs/lamp/value", "1", 200, "1"},
        Route{"PUT", "/api/boards/greenhouse/outputs/lamp/value", "ON", 400,
              "is not 1 (on) or 0 (off)"},
        Route{"POST", "/api/boards/greenhouse/outputs/1/value", "1", 405, "GET, PUT"},
        // Unknown is an error, never a 0.
        Route{"GET", "/api/boards/lab/outputs/dut/value", "", 409,
              "may be on or off: switch all four outputs once"},
        Route{"PUT", "/api/boards/lab/outputs/dut/value", "0", 409, "is unknown"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/cycle", "20ms", 200,
              R"("frame":"0C 00")"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/cycle", R"({"off":"20ms"})", 200,
              R"("frame":"0C 00")"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/cycle", "5", 400,
              "5 has no unit: write 5s"},
        Route{"POST", "/api/boards/greenhouse/outputs/fan/cycle", R"({"for":"1s"})", 400,
              R"(is not {\"off\":\"5s\"})"},
        Route{"GET", "/api/boards/greenhouse/outputs/fan/cycle", "", 405, "POST"},
        Route{"PUT", "/api/boards/greenhouse", "\xFF\xFE", 400, "not valid UTF-8"},
        Route{"PUT", "/api/boards/greenhouse", kHuge, 413, "larger than 1024 bytes"},
        Route{"GET", "/api/openapi.json", "", 200, R"("openapi": "3.0.3")"},
        Route{"GET", "/api/nothing", "", 404, "no such address"},
        Route{"GET", "/nothing", "", 404, "no such address"}));

TEST_F(Served, AFailedLineIs502WithTheSerialMessageAndAFullQueue503) {
  boards_.FailNext("write to /dev/ttyUSB0 timed out; the frame may not have arrived");
  const fake::Answer failed = Ask(port_, "POST", "/api/boards/greenhouse/outputs/1", "ON");
  EXPECT_EQ(failed.status, 502);
  const auto json = nlohmann::json::parse(failed.body);
  EXPECT_EQ(json["detail"], "write to /dev/ttyUSB0 timed out; the frame may not have arrived");
  EXPECT_EQ(json["mayHaveArrived"], true);
  EXPECT_EQ(json["board"]["confirmed"], false);

  // The value of an output whose last frame failed is not known for sure: an error, for a lab
  // tool that ignored the failed switch's answer, never the old value.
  const fake::Answer value = Ask(port_, "GET", "/api/boards/greenhouse/outputs/1/value", "");
  EXPECT_EQ(value.status, 502) << value.body;
  EXPECT_NE(value.body.find("may not be as asked"), std::string::npos) << value.body;

  boards_.SetBusy(true);
  const fake::Answer busy = Ask(port_, "PUT", "/api/boards/greenhouse", "0000");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.head.find("Retry-After:"), std::string::npos);
}

TEST_F(Served, TheEventStreamStartsWithAllBoardsThenFollowsEveryChange) {
  fake::Socket events(port_);
  events.Send("GET /api/events HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n");
  const std::string first = events.Read(5s, "\n\n");
  ASSERT_NE(first.find("text/event-stream"), std::string::npos) << first;
  ASSERT_NE(first.find("event: boards\ndata: {\"boards\":[{\"id\":\"greenhouse\""),
            std::string::npos)
      << first;
  // With the registry's rules, for the page to draw before anyone runs into one.
  EXPECT_NE(
      first.find(
          R"("keep":"on","auto_off":null,"auto_off_at":null}],"interlocks":[[1,2]],"dead_time":"500ms")"),
      std::string::npos)
      << first;

  // A change through the API by another client, and one by another program.
  ASSERT_EQ(Ask(port_, "POST", "/api/boards/greenhouse/outputs/pump", "ON").status, 200);
  const std::string second = events.Read(5s, "0C 80");
  EXPECT_NE(second.find("event: board\ndata: {\"id\":\"greenhouse\""), std::string::npos) << second;
  EXPECT_NE(second.find("\"frame\":\"0C 80\""), std::string::npos) << second;

  boards_.SetElsewhere("lab", {true, true, true, true});
  const std::string third = events.Read(5s, "0C F0");
  EXPECT_NE(third.find("{\"id\":\"lab\""), std::string::npos) << third;
}

TEST_F(Served, ThePageAndItsFilesComeFromTheProgram) {
  const fake::Answer page = Ask(port_, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"logout\" hidden"), std::string::npos);  // no logins
  EXPECT_EQ(Ask(port_, "GET", "/app.js").status, 200);
  EXPECT_EQ(Ask(port_, "GET", "/app.css").status, 200);
  EXPECT_EQ(Ask(port_, "GET", "/login").status, 303);  // nothing to log in to
}

// Sixteen boards that record, per board, the whole-board payloads in the order they were carried
// out. Each change takes a little time, as a line does, so that the boards' requests overlap.
class OrderRecordingBoards : public http::Boards {
 public:
  static constexpr int kBoards = 16;

  std::vector<http::Board> List() override {
    std::vector<http::Board> boards;
    for (int b = 0; b < kBoards; ++b) {
      http::Board board;
      board.id = board.label = Id(b);
      boards.push_back(board);
    }
    for (auto& board : boards) {
      for (int o = 0; o < 4; ++o) board.outputs[o] = http::Output{o + 1, "", "", std::nullopt};
    }
    return boards;
  }
  std::optional<http::View> Current(const std::string&) override { return http::View{}; }
  http::Outcome Apply(const std::string& board, const http::Change& change) override {
    std::this_thread::sleep_for(1ms);
    std::string digits;
    std::array<bool, 4> outputs{};
    for (int o = 0; o < 4; ++o) {
      outputs[o] = change.changes[o] == relay::Change::kOn;
      digits += outputs[o] ? '1' : '0';
    }
    {
      std::lock_guard lock(mutex_);
      carried_[board].push_back(digits);
    }
    http::Outcome outcome;
    outcome.view = http::View{};
    outcome.view->outputs = outputs;
    return outcome;
  }
  void Watch(Listener) override {}

  static std::string Id(int b) { return "b" + std::to_string(b); }
  std::map<std::string, std::vector<std::string>> Carried() {
    std::lock_guard lock(mutex_);
    return carried_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> carried_;
};

// Checks order per board and not across boards: the boards run side by side, so only the sequence
// on one connection is fixed.
TEST(ManyAtOnce, TwoHundredRequestsOverSixteenBoardsAreAllCarriedOutInTheirOrder) {
  OrderRecordingBoards boards;
  http::Config config;
  config.listen = {http::Listen{"127.0.0.1", 0, false}};
  http::Server server(boards, config, http::Limits{}, [](const std::string&) {});
  const int port = server.Ports().at(0);
  constexpr int kRequests = 200;
  // Each board's requests on one connection, written all at once (pipelined): the order they
  // arrive in is the order on the connection. The sixteen connections come from four addresses.
  std::vector<std::vector<std::string>> sent(OrderRecordingBoards::kBoards);
  for (int i = 0; i < kRequests; ++i) {
    // Request 37 goes to board 37 % 16 = 5 with n = 37 / 16 = 2, sent as 0010. As 200 is 12 * 16 +
    // 8, boards 0 to 7 get 13 requests and the rest get 12. No payload repeats on a board, so a
    // lost, doubled or swapped request shows up when the lists are compared.
    const int board = i % OrderRecordingBoards::kBoards;
    const int n = i / OrderRecordingBoards::kBoards;  // 0 to 12: each payload once per board
    std::string digits;
    for (int bit = 3; bit >= 0; --bit) digits += (n >> bit) & 1 ? '1' : '0';
    sent[board].push_back(digits);
  }
  // Sized before the threads start: each writes only its own element, so no lock is needed, and
  // the main thread reads them after the joins.
  std::vector<std::string> answers(OrderRecordingBoards::kBoards);
  std::vector<std::thread> clients;
  for (int b = 0; b < OrderRecordingBoards::kBoards; ++b) {
    clients.emplace_back([&, b] {
      const std::string from = "127.0.0." + std::to_string(20 + b % 4);
      fake::Socket socket(port, from.c_str());
      std::string requests;
      for (std::size_t k = 0; k < sent[b].size(); ++k) {
        // Only the last request asks to close. The server then ends the connection after its final
        // answer, and Read, which is given no text to wait for, returns at that point instead of
        // running its full 30 seconds.
        requests += "PUT /api/boards/" + OrderRecordingBoards::Id(b) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Length: 4\r\n" +
                    (k + 1 == sent[b].size() ? "Connection: close\r\n" : "") + "\r\n" + sent[b][k];
      }
      socket.Send(requests);
      answers[b] = socket.Read(30s);
    });
  }
  for (auto& client : clients) client.join();

  const auto carried = boards.Carried();
  int done = 0;
  for (int b = 0; b < OrderRecordingBoards::kBoards; ++b) {
    const std::string id = OrderRecordingBoards::Id(b);
    const auto found = carried.find(id);
    ASSERT_NE(found, carried.end()) << id << " got nothing";
    EXPECT_EQ(found->second, sent[b]) << id;
    // Counts the 200 status lines in the joined answers; a refused request would leave the count
    // short.
    std::size_t answered = 0;
    for (auto at = answers[b].find("HTTP/1.1 200 "); at != std::string::npos;
         at = answers[b].find("HTTP/1.1 200 ", at + 1)) {
      ++answered;
    }
    EXPECT_EQ(answered, sent[b].size()) << id << ": " << answers[b].substr(0, 300);
    done += static_cast<int>(found->second.size());
  }
  EXPECT_EQ(done, kRequests);
}

}  // namespace
