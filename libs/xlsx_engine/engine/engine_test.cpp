#include "xlsx_engine/engine/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"

namespace xlsx_engine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string request_text(std::string_view id, std::string_view command, std::string_view keys = "",
                         int version = 1) {
  std::string text = "{\"version\":" + std::to_string(version) +
                     ",\"requestId\":" + json(std::string(id)).dump() + ",\"command\":\"" +
                     std::string(command) + "\"";
  if (!keys.empty()) text += "," + std::string(keys);
  return text + "}";
}

std::string cancel_text(std::string_view id, std::string_view target) {
  return request_text(id, "cancel", "\"targetRequestId\":" + json(std::string(target)).dump());
}

std::string close_text(std::string_view id, int version = 1) {
  return request_text(id, "close", R"("sessionId":"s1")", version);
}

std::string call(EngineState& state, std::string_view text) {
  auto reply = xlsx_engine_request(state, text);
  EXPECT_TRUE(reply.has_value());
  return reply.value_or("");
}

json parsed(const std::string& reply) { return json::parse(reply); }

std::string code_of(const std::string& reply) {
  auto j = parsed(reply);
  return j.contains("error") ? j["error"]["code"].get<std::string>() : "";
}

// jq's own sorted compact form of the text.
std::string jq_sorted(const std::string& text) {
  char path[] = "/tmp/xlsxroad-jq-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::string out;
  std::string cmd = std::string("jq -S -c . ") + path;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Keeps the recalculation lock and eviction queue for real, records each
// call as one line ("convert <path> <target>", "recalc <id>", "evict <path>",
// "queue <path>", "drop <path>", "cancel_recalc <id>", "update_external_links <path>", ...),
// converts workbooks, and refuses the other commands themselves.
class RecordingConversionServices final : public ConversionServices {
 public:
  EngineResult<ConversionResult> handle_convert_workbook(const std::string& path,
                                                         const std::string& target_path) override;
  EngineResponse run_recalc_and_respond(const std::string& request_id,
                                        const RecalcCellsCommand& command) override;
  void evict_recalc_cache_for_path(const std::string& path) override;
  void queue_recalc_cache_eviction(const std::string& path) override;
  void cancel_recalc(std::string_view request_id) override;
  EngineResult<nlohmann::json> update_external_links(const std::string& path) override;
  EngineResult<nlohmann::json> read_external_links(const std::string& path) override;
  EngineResult<nlohmann::json> list_external_links(const std::string& path) override;
  EngineResult<nlohmann::json> read_external_link_usage(const std::string& path) override;

  std::vector<std::string> calls() const;
  const RecalcEvictionQueue& eviction_queue() const { return evictions_; }

 private:
  void record(std::string line);

  std::mutex recalc_lock_;
  RecalcEvictionQueue evictions_;
  mutable std::mutex calls_lock_;
  std::vector<std::string> calls_;
};

void RecordingConversionServices::record(std::string line) {
  std::lock_guard lock(calls_lock_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> RecordingConversionServices::calls() const {
  std::lock_guard lock(calls_lock_);
  return calls_;
}

EngineResult<ConversionResult> RecordingConversionServices::handle_convert_workbook(
    const std::string& path, const std::string& target_path) {
  record(fmt::format("convert {} {}", path, target_path));
  return convert_workbook(path, target_path);
}

EngineResponse RecordingConversionServices::run_recalc_and_respond(
    const std::string& request_id, const RecalcCellsCommand& command) {
  record(fmt::format("recalc {}", request_id));
  if (command.path == "out-of-memory") throw std::bad_alloc();
  if (auto refused = check_recalc_limits(command))
    return build_error_response(request_id, *refused);
  std::lock_guard lock(recalc_lock_);
  for (auto& path : evictions_.take_all()) record(fmt::format("drop {}", path));
  return build_error_response(request_id, not_available_yet("recalc_cells"));
}

void RecordingConversionServices::evict_recalc_cache_for_path(const std::string& path) {
  record(fmt::format("evict {}", path));
  std::unique_lock lock(recalc_lock_, std::try_to_lock);
  if (lock.owns_lock()) {
    record(fmt::format("drop {}", path));
  } else {
    queue_recalc_cache_eviction(path);
  }
}

void RecordingConversionServices::queue_recalc_cache_eviction(const std::string& path) {
  record(fmt::format("queue {}", path));
  evictions_.push(path);
}

void RecordingConversionServices::cancel_recalc(std::string_view request_id) {
  record(fmt::format("cancel_recalc {}", request_id));
}

EngineResult<nlohmann::json> RecordingConversionServices::update_external_links(
    const std::string& path) {
  record(fmt::format("update_external_links {}", path));
  return std::unexpected(not_available_yet("update_external_links"));
}

EngineResult<nlohmann::json> RecordingConversionServices::read_external_links(
    const std::string& path) {
  record(fmt::format("read_external_links {}", path));
  return std::unexpected(not_available_yet("read_external_links"));
}

EngineResult<nlohmann::json> RecordingConversionServices::list_external_links(
    const std::string& path) {
  record(fmt::format("list_external_links {}", path));
  return std::unexpected(not_available_yet("list_external_links"));
}

EngineResult<nlohmann::json> RecordingConversionServices::read_external_link_usage(
    const std::string& path) {
  record(fmt::format("read_external_link_usage {}", path));
  return std::unexpected(not_available_yet("read_external_link_usage"));
}

class EngineRoad : public ::testing::Test {
 protected:
  EngineRoad()
      : services_(new RecordingConversionServices),
        state_(std::unique_ptr<ConversionServices>(services_)) {}
  RecordingConversionServices* services_;
  EngineState state_;
};

TEST_F(EngineRoad, MalformedRequestsAreInvalidJsonWithEmptyId) {
  const char* cases[] = {
      "[1]",
      "7",
      "",
      R"({"version":1,"requestId":"a","command":"close","sessionId":"s"}{})",
      R"({"version":300,"requestId":"a","command":"close","sessionId":"s"})",
      R"({"version":"1","requestId":"a","command":"close","sessionId":"s"})",
      R"({"version":1.5,"requestId":"a","command":"close","sessionId":"s"})",
      R"({"version":-1,"requestId":"a","command":"close","sessionId":"s"})",
      R"({"version":1,"version":1,"requestId":"a","command":"close","sessionId":"s"})",
      R"({"version":1,"requestId":"a","requestId":"a","command":"close","sessionId":"s"})",
      R"({"version":1,"requestId":"a","command":"Open","path":"p"})",
      R"({"version":1,"requestId":"a","command":"reopen"})",
      R"({"version":1,"requestId":"a","command":"read_range","sessionId":"s","sheetId":"t","range":[1,2,3]})",
      R"({"version":1,"requestId":"a","command":"read_range","sessionId":"s","sheetId":"t","range":[1,2,3,4,5]})",
      R"({"version":1,"requestId":"a","command":"save_archive","sourcePath":"a","targetPath":"b","replacements":[],"removals":null,"additions":[]})",
      R"({"version":2,"requestId":"a","command":"cancel"})",
  };
  for (const char* text : cases) {
    auto reply = call(state_, text);
    auto j = parsed(reply);
    EXPECT_EQ(j["requestId"], "") << text;
    EXPECT_EQ(j["ok"], false) << text;
    EXPECT_EQ(j["error"]["code"], "invalid_json") << text;
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("Invalid sidecar request: "))
        << reply;
    EXPECT_TRUE(reply.starts_with(
        R"({"version":1,"requestId":"","ok":false,"error":{"code":"invalid_json","message":"Invalid sidecar request: )"))
        << reply;
  }
  // Nothing was admitted or queued.
  EXPECT_TRUE(state_.cancelled.ids.empty());
  EXPECT_EQ(state_.in_flight.id, "");
}

TEST_F(EngineRoad, CancelReplyBytes) {
  EXPECT_EQ(call(state_, cancel_text("c-1", "never-sent")),
            R"({"version":1,"requestId":"c-1","ok":true,"result":{"cancelled":true}})");
  EXPECT_EQ(state_.cancelled.ids, (std::deque<std::string>{"never-sent"}));
}

TEST_F(EngineRoad, ErrorReplyBytesEscapeControlsAndKeepNonAscii) {
  std::string id = "a\x01\x1f\"\\/\n\t\b\f\r\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\x7f";
  auto reply = call(state_, close_text(id, 2));
  EXPECT_EQ(
      reply,
      "{\"version\":1,\"requestId\":\"a\\u0001\\u001f\\\"\\\\/\\n\\t\\b\\f\\r\xc3\xa9\xe6\xbc\xa2"
      "\xf0\x9f\x98\x80\x7f\",\"ok\":false,\"error\":{\"code\":\"unsupported_version\","
      "\"message\":\"Unsupported sidecar protocol version.\"}}");
  // jq reads back exactly the values that were written (jq itself escapes DEL).
  auto from_jq = jq_sorted(reply);
  if (auto at = from_jq.find("\\u007f"); at != std::string::npos) from_jq.replace(at, 6, "\x7f");
  EXPECT_EQ(from_jq, parsed(reply).dump());
}

TEST_F(EngineRoad, ResultKeysInByteOrderAndInvalidUtf8Replaced) {
  state_.commands[command_position<ReadFormulaCellsCommand>].handler =
      [](const RequestCommand&, HandlerContext&) -> EngineResult<json> {
    return json{{"b", 1},
                {"B", 2},
                {"ab", json::array({json{{"z", 1}, {"Z", 0}, {"_", 2.5}}})},
                {"a", "caf\xc3\xa9\x01"},
                {"bad", std::string("x\xff")}};
  };
  auto reply =
      call(state_, request_text("r", "read_formula_cells", R"("sessionId":"s","sheetId":"t")"));
  EXPECT_EQ(reply,
            "{\"version\":1,\"requestId\":\"r\",\"ok\":true,\"result\":{\"B\":2,\"a\":"
            "\"caf\xc3\xa9\\u0001\","
            "\"ab\":[{\"Z\":0,\"_\":2.5,\"z\":1}],\"b\":1,\"bad\":\"x\xef\xbf\xbd\"}}");
  // The result object is already in jq's sorted compact form.
  auto result_text = reply.substr(reply.find("\"result\":") + 9);
  result_text.pop_back();
  EXPECT_EQ(jq_sorted(result_text), result_text);

  state_.commands[command_position<ReadFormulaCellsCommand>].handler =
      [](const RequestCommand&, HandlerContext&) -> EngineResult<json> {
    return std::unexpected(EngineError::workbook("Broken \xff part\x02"));
  };
  EXPECT_EQ(
      call(state_, request_text("r2", "read_formula_cells", R"("sessionId":"s","sheetId":"t")")),
      "{\"version\":1,\"requestId\":\"r2\",\"ok\":false,\"error\":{\"code\":\"workbook_error\","
      "\"message\":\"Broken \xef\xbf\xbd part\\u0002\"}}");
}

// A result its handler wrote goes out as its own buffer between the envelope's head and closing
// brace, never copied; joined, the pieces are the reply text.
TEST_F(EngineRoad, AWrittenResultIsItsOwnPieceOfTheReply) {
  const char* written = nullptr;
  state_.commands[command_position<ReadRowOutlineCommand>].handler =
      [&](const RequestCommand&, HandlerContext& context) -> EngineResult<json> {
    context.result_text = "{\"rows\":\"" + std::string(100000, 'r') + "\"}";
    written = context.result_text->data();
    return json();
  };
  const auto request = request_text("r", "read_row_outline", R"("sessionId":"s","sheetId":"t")");
  auto pieces = xlsx_engine_request_pieces(state_, request);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0], R"({"version":1,"requestId":"r","ok":true,"result":)");
  EXPECT_EQ((*pieces)[1].data(), written);
  EXPECT_EQ((*pieces)[2], "}");
  EXPECT_EQ(pelto::json::join_pieces(std::move(*pieces)), call(state_, request));

  // Past the budget, the refusal is the whole reply: no piece of the result goes out.
  state_.reply_budget = 1000;
  pieces = xlsx_engine_request_pieces(state_, request);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 1u);
  EXPECT_NE(pieces->front().find(R"("code":"limit_exceeded")"), std::string::npos);
  EXPECT_EQ(pieces->front(), call(state_, request));

  state_.commands[command_position<ReadRowOutlineCommand>].handler = nullptr;
  pieces = xlsx_engine_request_pieces(state_, request);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 1u);
  EXPECT_EQ(pieces->front(), call(state_, request));
}

TEST_F(EngineRoad, ErrorReplyJsonEscapesEverything) {
  auto text = error_reply_json("co\"de", "line\nbreak \xfe");
  EXPECT_EQ(text,
            "{\"version\":1,\"requestId\":\"\",\"ok\":false,\"error\":{\"code\":\"co\\\"de\","
            "\"message\":\"line\\nbreak \xef\xbf\xbd\"}}");
  EXPECT_TRUE(json::accept(text));
}

TEST_F(EngineRoad, QueueHoldsAtMost256Ids) {
  for (int i = 0; i < 257; ++i) call(state_, cancel_text("c", "id" + std::to_string(i)));
  EXPECT_EQ(state_.cancelled.ids.size(), 256u);
  // id0 was pushed out: its request runs (and meets the stub); id1 is still queued.
  EXPECT_EQ(code_of(call(state_, close_text("id0"))), "invalid_request");
  EXPECT_EQ(code_of(call(state_, close_text("id1"))), "cancelled");
  EXPECT_EQ(state_.cancelled.ids.size(), 255u);
}

TEST_F(EngineRoad, TwoCancelsCancelTwoRequests) {
  call(state_, cancel_text("c1", "dup"));
  call(state_, cancel_text("c2", "dup"));
  EXPECT_EQ(
      call(state_, close_text("dup")),
      R"({"version":1,"requestId":"dup","ok":false,"error":{"code":"cancelled","message":"Request was cancelled by the client."}})");
  EXPECT_EQ(code_of(call(state_, close_text("dup"))), "cancelled");
  EXPECT_EQ(code_of(call(state_, close_text("dup"))), "invalid_request");
}

TEST_F(EngineRoad, QueuedVersionTwoRequestIsCancelledAndLeavesQueue) {
  call(state_, cancel_text("c", "v2"));
  EXPECT_EQ(code_of(call(state_, close_text("v2", 2))), "cancelled");
  EXPECT_TRUE(state_.cancelled.ids.empty());
  EXPECT_EQ(code_of(call(state_, close_text("v2", 2))), "unsupported_version");
  // cancel and recalc_cells of another version take the locked road too.
  EXPECT_EQ(code_of(call(state_, request_text("x", "cancel", R"("targetRequestId":"y")", 2))),
            "unsupported_version");
  EXPECT_EQ(code_of(call(state_, request_text("x", "recalc_cells", R"("path":"p")", 0))),
            "unsupported_version");
  EXPECT_TRUE(state_.cancelled.ids.empty());
  // Only the version-1 cancel went to the recalculations, which may be running that id.
  EXPECT_EQ(services_->calls(), std::vector<std::string>{"cancel_recalc v2"});
}

TEST_F(EngineRoad, StubsAndServicesAnswerNotAvailable) {
  auto reply = call(state_, request_text("o", "open", R"("path":"/tmp/a.xlsx")"));
  EXPECT_EQ(
      reply,
      R"({"version":1,"requestId":"o","ok":false,"error":{"code":"invalid_request","message":"The open command is not available yet."}})");
  // Conversion is real: a missing source is a workbook it cannot read.
  EXPECT_EQ(code_of(call(state_, request_text("c", "convert_workbook",
                                              R"("path":"a.xls","targetPath":"a.xlsx")"))),
            "workbook_error");
  EXPECT_EQ(code_of(call(state_, request_text("l", "list_external_links", R"("path":"a.xlsx")"))),
            "invalid_request");
  EXPECT_EQ(code_of(call(state_, request_text("r", "recalc_cells", R"("path":"a.xlsx")"))),
            "invalid_request");
  EXPECT_EQ(
      services_->calls(),
      (std::vector<std::string>{"convert a.xls a.xlsx", "list_external_links a.xlsx", "recalc r"}));
}

TEST_F(EngineRoad, SaveArchiveQueuesEvictionBeforeItRuns) {
  std::vector<std::string> seen_by_handler;
  state_.commands[command_position<SaveArchiveCommand>].handler =
      [&](const RequestCommand&, HandlerContext&) -> EngineResult<json> {
    seen_by_handler = services_->eviction_queue().snapshot();
    return std::unexpected(EngineError::io("disk full"));
  };
  auto reply = call(
      state_,
      request_text(
          "s", "save_archive",
          R"("sourcePath":"a.xlsx","targetPath":"b.xlsx","replacements":[],"removals":[],"additions":[])"));
  EXPECT_EQ(code_of(reply), "io_error");
  EXPECT_EQ(seen_by_handler, (std::vector<std::string>{"b.xlsx"}));
  // The next recalculation drops the queued model.
  call(state_, request_text("r", "recalc_cells", R"("path":"b.xlsx")"));
  EXPECT_EQ(services_->calls(),
            (std::vector<std::string>{"queue b.xlsx", "recalc r", "drop b.xlsx"}));
}

TEST_F(EngineRoad, CloseEvictsTheSessionsModelBeforeItRuns) {
  auto session = std::make_unique<WorkbookSession>();
  session->id = "s1";
  session->source_path = "a.xlsx";
  state_.sessions.sessions.emplace("s1", std::move(session));
  state_.sessions.order.push_back("s1");
  std::vector<std::string> seen_by_handler;
  state_.commands[command_position<CloseCommand>].handler =
      [&](const RequestCommand&, HandlerContext&) -> EngineResult<json> {
    seen_by_handler = services_->calls();
    return json::object();
  };
  EXPECT_EQ(code_of(call(state_, close_text("c"))), "");
  // No recalculation holds its lock: the model is dropped at once.
  EXPECT_EQ(seen_by_handler, (std::vector<std::string>{"evict a.xlsx", "drop a.xlsx"}));
  // A session the engine does not hold names no model.
  EXPECT_EQ(code_of(call(state_, request_text("d", "close", R"("sessionId":"s2")"))), "");
  EXPECT_EQ(services_->calls().size(), 2u);
}

TEST_F(EngineRoad, RecalcLimitsAreCheckedBeforeTheRun) {
  std::string edits = "[";
  for (int i = 0; i < 10001; ++i) edits += std::string(i ? "," : "") + R"(["S",0,0,"1"])";
  edits += "]";
  auto reply = call(state_, request_text("r", "recalc_cells", R"("path":"p","edits":)" + edits));
  EXPECT_EQ(parsed(reply)["error"]["message"], "Too many recalc edits (limit 10000).");
  reply = call(
      state_,
      request_text(
          "r", "recalc_cells",
          R"("path":"p","reads":[{"sheet":"S","range":[0,199,0,99]},{"sheet":"S","range":[5,0,5,0]}])"));
  EXPECT_EQ(parsed(reply)["error"]["message"], "Recalc read exceeds 20000 cells.");
  reply = call(
      state_,
      request_text("r", "recalc_cells",
                   R"("path":"p","reads":[{"sheet":"S","range":[0,18446744073709551615,0,0]}])"));
  EXPECT_EQ(parsed(reply)["error"]["message"], "Recalc read exceeds 20000 cells.");
}

TEST_F(EngineRoad, OnlyOpenAndFindCellsGetTheCancelFlag) {
  std::vector<bool> got_flag(18, false);
  for (std::size_t i : {0u, 1u, 5u}) {
    state_.commands[i].handler = [&, i](const RequestCommand&,
                                        HandlerContext& ctx) -> EngineResult<json> {
      got_flag[i] = static_cast<bool>(ctx.cancel);
      return json::object();
    };
  }
  call(state_, request_text("a", "open", R"("path":"p")"));
  call(state_,
       request_text("b", "read_range", R"("sessionId":"s","sheetId":"t","range":[0,0,0,0])"));
  call(state_, request_text("c", "find_cells", R"("sessionId":"s","query":"q")"));
  EXPECT_TRUE(got_flag[0]);
  EXPECT_FALSE(got_flag[1]);
  EXPECT_TRUE(got_flag[5]);
}

TEST_F(EngineRoad, CancelReachesABlockedRequestWithoutTheLock) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  state_.commands[command_position<OpenCommand>].handler =
      [&](const RequestCommand&, HandlerContext& ctx) -> EngineResult<json> {
    entered.set_value();
    released.wait();
    if (ctx.cancel->load(std::memory_order_acquire))
      return std::unexpected(EngineError::cancelled());
    return json{{"done", true}};
  };
  auto open = std::async(std::launch::async, [&] {
    return call(state_, request_text("long", "open", R"("path":"p")"));
  });
  entered.get_future().wait();

  // A request that queues behind the open and is cancelled while it waits.
  auto waiting = std::async(std::launch::async, [&] { return call(state_, close_text("behind")); });

  auto cancel =
      std::async(std::launch::async, [&] { return call(state_, cancel_text("c", "long")); });
  auto recalc = std::async(std::launch::async, [&] {
    return call(state_, request_text("rc", "recalc_cells", R"("path":"p")"));
  });
  auto cancel_behind =
      std::async(std::launch::async, [&] { return call(state_, cancel_text("c2", "behind")); });
  bool quick = cancel.wait_for(5s) == std::future_status::ready &&
               recalc.wait_for(5s) == std::future_status::ready &&
               cancel_behind.wait_for(5s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(quick) << "cancel or recalc_cells waited for the engine lock";
  EXPECT_EQ(code_of(cancel.get()), "");
  EXPECT_EQ(parsed(recalc.get())["requestId"], "rc");
  cancel_behind.get();

  EXPECT_EQ(
      open.get(),
      R"({"version":1,"requestId":"long","ok":false,"error":{"code":"cancelled","message":"Request was cancelled by the client."}})");
  EXPECT_EQ(code_of(waiting.get()), "cancelled");
  // The running request's id stays queued, so reusing it is cancelled too.
  EXPECT_EQ(code_of(call(state_, request_text("long", "open", R"("path":"p")"))), "cancelled");
}

TEST_F(EngineRoad, ThrowingHandlerIsEnginePanicAndTheEngineGoesOn) {
  state_.commands[command_position<ReadRowOutlineCommand>].handler =
      [](const RequestCommand&, HandlerContext&) -> EngineResult<json> {
    throw std::runtime_error("boom");
  };
  auto outline = request_text("p", "read_row_outline", R"("sessionId":"s","sheetId":"t")");
  EXPECT_EQ(
      call(state_, outline),
      R"({"version":1,"requestId":"","ok":false,"error":{"code":"engine_panic","message":"The workbook engine failed on this request."}})");
  EXPECT_EQ(code_of(call(state_, close_text("next"))), "invalid_request");
  EXPECT_FALSE(state_.poisoned);
}

TEST_F(EngineRoad, MemoryRunningOutIsALimitUnderTheRequestIdAndTheEngineGoesOn) {
  state_.commands[command_position<ReadRowOutlineCommand>].handler =
      [](const RequestCommand&, HandlerContext&) -> EngineResult<json> { throw std::bad_alloc(); };
  const std::string limit =
      R"(,"ok":false,"error":{"code":"limit_exceeded","message":"The workbook engine ran out of memory on this request."}})";
  EXPECT_EQ(call(state_, request_text("p", "read_row_outline", R"("sessionId":"s","sheetId":"t")")),
            R"({"version":1,"requestId":"p")" + limit);
  EXPECT_EQ(call(state_, request_text("r", "recalc_cells", R"("path":"out-of-memory")")),
            R"({"version":1,"requestId":"r")" + limit);
  EXPECT_EQ(code_of(call(state_, close_text("next"))), "invalid_request");
  EXPECT_FALSE(state_.poisoned);
}

TEST_F(EngineRoad, ResultPastTheReplyBudgetIsALimitUnderTheRequestId) {
  state_.reply_budget = 1000;
  std::size_t size = 0;
  bool as_text = false;
  state_.commands[command_position<ReadRowOutlineCommand>].handler =
      [&](const RequestCommand&, HandlerContext& context) -> EngineResult<json> {
    EXPECT_EQ(context.reply_budget, 1000u);
    if (as_text) context.result_text = "\"" + std::string(size, 'x') + "\"";
    return json(std::string(size, 'x'));
  };
  const auto outline = request_text("p", "read_row_outline", R"("sessionId":"s","sheetId":"t")");
  for (const bool text : {false, true}) {
    as_text = text;
    size = 990;
    EXPECT_EQ(parsed(call(state_, outline))["result"], std::string(size, 'x')) << text;
    size = 1000;
    EXPECT_EQ(
        call(state_, outline),
        R"({"version":1,"requestId":"p","ok":false,"error":{"code":"limit_exceeded","message":"The reply would exceed the engine's reply budget of 1000 bytes."}})")
        << text;
  }
  EXPECT_FALSE(state_.poisoned);
}

TEST_F(EngineRoad, FaultOutsideTheGuardedRunPoisonsTheEngine) {
  state_.after_admission = [](const Request& r) {
    if (r.request_id == "fatal") throw std::runtime_error("bookkeeping failed");
  };
  EXPECT_EQ(code_of(call(state_, close_text("fatal"))), "engine_panic");
  EXPECT_TRUE(state_.poisoned);
  for (const auto& text : {close_text("a"), close_text("b", 2)}) {
    EXPECT_EQ(
        call(state_, text),
        R"({"version":1,"requestId":"","ok":false,"error":{"code":"engine_poisoned","message":"The workbook engine hit an unrecoverable error and must be restarted."}})");
  }
  // The lock-free commands keep working.
  EXPECT_EQ(code_of(call(state_, cancel_text("c", "x"))), "");
  EXPECT_EQ(parsed(call(state_, request_text("r", "recalc_cells", R"("path":"p")")))["requestId"],
            "r");
}

}  // namespace
}  // namespace xlsx_engine
