// Agent and assistant event streams over a real socket against the real
// binary: a client that leaves mid-stream cancels the run before the model is
// asked again, eight open streams do not keep ordinary requests from being
// answered, and a manager chat lands in its session, also when the client
// leaves halfway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "db/connection.hpp"
#include "support/fake_llm_server.hpp"
#include "support/velmo_process.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// One open event stream, read by hand so the test can walk away from it.
class RawStream {
 public:
  RawStream(int port, const std::string& cookie, const std::string& body,
            const std::string& path = "/api/ai/agent/stream") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nCookie: " + cookie + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd_, req.data(), req.size());
  }
  ~RawStream() { close(); }
  // Reads until `marker` has arrived; false when the connection ended first.
  bool read_until(const std::string& marker) {
    char buf[4096];
    while (got_.find(marker) == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
};

class AgentStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = velmo.send("POST", "/api/ai/profiles",
                              R"({"name": "本地", "base_url": ")" + llm.base_url() + R"(", "model": "m", "api_key": "sk-1"})");
    ASSERT_EQ(created.status, 200) << created.body;
    // A run needs an account; the row is enough for a conversation without tools.
    ::setenv("VELMO_DATA_DIR", velmo.data_dir().c_str(), 1);
    db::get_conn().run("INSERT INTO accounts(email, imap_server) VALUES('me@home.example', 'imap.invalid')");
    db::close_all_conns();
    ::unsetenv("VELMO_DATA_DIR");
  }
  static LlmReply endless() {
    LlmReply r = LlmReply::text("开始");
    r.endless = true;
    r.gap = std::chrono::milliseconds(50);
    return r;
  }
  // Waits (without a time assertion) until every run has left "running".
  Json settled_runs(size_t count) {
    for (int i = 0; i < 600; ++i) {
      Json runs = parse_json(velmo.get("/api/ai/agent/runs").body).value()["runs"];
      bool all = runs.size() == count;
      for (const auto& r : runs) all = all && r["status"] != "running";
      if (all) return runs;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return parse_json(velmo.get("/api/ai/agent/runs").body).value()["runs"];
  }
  FakeLlmServer llm;
  VelmoProcess velmo{VelmoProcess::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}}}};
};

TEST_F(AgentStreams, ALeavingClientCancelsTheRunAtOnce) {
  llm.push(endless());
  {
    RawStream s(velmo.port(), velmo.access_cookie(), R"({"question": "讲个长故事"})");
    ASSERT_TRUE(s.read_until("text_delta")) << s.got();
    EXPECT_NE(s.got().find("Content-Type: text/event-stream"), std::string::npos) << s.got();
    EXPECT_NE(s.got().find("X-Accel-Buffering: no"), std::string::npos);
  }
  Json runs = settled_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "cancelled");
  EXPECT_EQ(llm.request_count(), 1u);  // the model was not asked again
}

TEST_F(AgentStreams, EightOpenStreamsLeaveRoomForOrdinaryRequests) {
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < 8; ++i) {
    llm.push(endless());
    streams.push_back(std::make_unique<RawStream>(velmo.port(), velmo.access_cookie(), R"({"question": "并发"})"));
  }
  for (auto& s : streams) ASSERT_TRUE(s->read_until("text_delta")) << s->got();
  // All eight are streaming now; the UI's polling still gets through.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(velmo.get("/api/health").status, 200);
    EXPECT_EQ(velmo.get("/api/ai/agent/runs").status, 200);
  }
  streams.clear();
  Json runs = settled_runs(8);
  for (const auto& r : runs) EXPECT_EQ(r["status"], "cancelled");
}

TEST_F(AgentStreams, AManagerChatIsStoredInItsSessionAlsoWhenTheClientLeaves) {
  long long session = parse_json(velmo.send("POST", "/api/ai/chats", "{}").body).value()["session"]["id"];
  std::string body = R"({"question": "这周怎么样", "session_id": )" + std::to_string(session) + "}";
  llm.push(LlmReply::text("本周有两封要回。"));
  auto whole = velmo.send("POST", "/api/ai/chat-manager/stream", body);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_NE(whole.body.find(R"(data: {"delta":"本周有)"), std::string::npos) << whole.body;
  EXPECT_NE(whole.body.find("data: [DONE]\n\n"), std::string::npos);

  // A model that keeps talking until the client has gone.
  LlmReply talking = LlmReply::sse({"data: " + dump_json(delta_chunk({{"content", "开始"}})) + "\n\n"});
  talking.endless = true;
  talking.gap = std::chrono::milliseconds(50);
  llm.push(talking);
  {
    RawStream s(velmo.port(), velmo.access_cookie(), body, "/api/ai/chat-manager/stream");
    ASSERT_TRUE(s.read_until("无尽")) << s.got();
  }
  // What the user saw before leaving is kept (stored once the stream noticed).
  Json messages;
  for (int i = 0; i < 300; ++i) {
    messages = parse_json(velmo.get("/api/ai/chats/" + std::to_string(session)).body).value()["messages"];
    if (messages.size() >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[1]["content"], "本周有两封要回。");
  EXPECT_EQ(messages[1]["model"], "m");
  EXPECT_EQ(messages[2]["content"], "这周怎么样");
  std::string partial = messages[3]["content"];
  EXPECT_EQ(partial.rfind("开始", 0), 0u) << partial;
  EXPECT_NE(partial.find("无尽"), std::string::npos);
}

}  // namespace
