#include "platform/webview/devtools_client.hpp"

#include <gtest/gtest.h>

namespace pelto::webview {
namespace {

// What the client makes of each message: members of an unexpected type make a message one it
// does not use, or fall back to the protocol's defaults, and never throw on its thread.
TEST(DevToolsMessages, AnswersEventsAndTheRest) {
  using Kind = DevToolsMessage::Kind;
  auto answer = read_devtools_message(R"({"id":4,"result":{"frameId":"F"},"sessionId":"S"})");
  EXPECT_EQ(answer.kind, Kind::answer);
  EXPECT_EQ(answer.id, 4u);
  ASSERT_TRUE(answer.answer);
  EXPECT_EQ((*answer.answer)["frameId"], "F");
  EXPECT_EQ(answer.session, "S");
  for (const char* unnamed : {R"({"id":5,"error":{"message":7}})",
                              R"({"id":5,"error":{"message":""}})", R"({"id":5,"error":"x"})"}) {
    auto failed = read_devtools_message(unnamed);
    EXPECT_EQ(failed.kind, Kind::answer) << unnamed;
    ASSERT_FALSE(failed.answer) << unnamed;
    EXPECT_EQ(failed.answer.error().message, "error") << unnamed;
  }
  // Only a torn-down context is told apart, since a call then goes to the next document; the
  // browser's text is kept whole either way.
  struct Failure {
    const char* message;
    framework::AppErrorKind kind;
  };
  for (auto [message, kind] :
       {Failure{"Cannot find context with specified id", framework::AppErrorKind::ContextGone},
        Failure{"Cannot find context", framework::AppErrorKind::ContextGone},
        Failure{"Execution context was destroyed.", framework::AppErrorKind::Failed},
        Failure{"No frame for given id found", framework::AppErrorKind::Failed}}) {
    auto failed = read_devtools_message(Json{{"id", 8}, {"error", {{"message", message}}}}.dump());
    ASSERT_FALSE(failed.answer) << message;
    EXPECT_EQ(failed.answer.error().kind, kind) << message;
    EXPECT_EQ(failed.answer.error().message, message);
  }
  auto bare = read_devtools_message(R"({"id":6})");
  ASSERT_TRUE(bare.answer);
  EXPECT_EQ(*bare.answer, Json::object());
  auto event = read_devtools_message(R"({"method":"Page.loadEventFired","sessionId":3})");
  EXPECT_EQ(event.kind, Kind::event);
  EXPECT_EQ(event.method, "Page.loadEventFired");
  EXPECT_EQ(event.session, "");
  EXPECT_EQ(event.params, Json::object());
  for (const char* ignored : {R"({"method":7})", R"({"id":-1})", "[]", "not json", "{}"}) {
    EXPECT_EQ(read_devtools_message(ignored).kind, Kind::ignored) << ignored;
  }
}

}  // namespace
}  // namespace pelto::webview
