#include "tendril/macos/overlay/overlay_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tendril/core/commands/commands.hpp"
#include "tendril/core/session/state_root.hpp"
#include "tendril/macos/overlay/overlay_socket.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/overlay_listener.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace tendril::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPeer =
    std::string(PELTO_SOURCE_DIR) + "/libs/tendril/macos/overlay/overlay_listener_peer.py";
const json kDesk = {
    {"displays", json::array({{{"id", 1}, {"bounds", {0, 0, 1440, 900}}, {"scale", 1}}})},
    {"screens", json::array({{{"number", 1}, {"frame", {0, 0, 1440, 900}}, {"refresh", 60}}})}};

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

CursorOverlayPresent present(std::string session, double x, double y,
                             CursorOverlayPhase phase = CursorOverlayPhase::Travel,
                             std::optional<std::string> agent = std::nullopt) {
  CursorOverlayPresent p{std::move(session), {}, std::move(agent), {}, {}};
  p.instruction.destination = {x, y};
  p.instruction.phase = phase;
  return p;
}

Instant in_ms(std::uint64_t ms) {
  return checked_add(monotonic_now(), Duration::from_ms(ms)).value();
}

// A socket file of this user's: left behind by a process that is gone, so nothing listens at
// it, or, when `listening`, one that takes connections and never accepts them while the
// returned descriptor stays open.
pelto::files::UniqueFd socket_file(const fs::path& path, bool listening = false) {
  pelto::files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const mode_t previous = ::umask(0177);
  const bool bound =
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  EXPECT_TRUE(bound) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
  }
  return {};
}

// This process's children: `pgrep` lists them, less those gone by the end of the listing (the
// shell that ran it).
std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  std::istringstream in(pelto::test::run_command("pgrep -P " + std::to_string(::getpid())).out);
  for (pid_t pid; in >> pid;) out.push_back(pid);
  std::erase_if(out, [](pid_t pid) { return ::kill(pid, 0) != 0; });
  return out;
}

bool accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The library home of the test, with its sessions' manifests.
class OverlayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::permissions(home(), fs::perms::owner_all);
  }

  fs::path home() const { return home_.home.path() / "state"; }
  void manifest(const std::string& session, const json& overlay, bool ended = false) {
    json m{{"id", session}, {"created_at", 1}};
    if (!overlay.is_null()) m["cursor_overlay"] = overlay;
    if (ended) m["ended_at"] = 2;
    ASSERT_TRUE(write_private_file(home() / "sessions" / session / "session.json", m.dump()));
  }
  fs::path socket_of(const std::string& session, std::optional<std::string> agent = {}) {
    return overlay_socket_path(home(), session, agent);
  }

  CommandHome home_;
};

// Against one connection of a listener in Python.
class SendTest : public OverlayClientTest {
 protected:
  void SetUp() override {
    OverlayClientTest::SetUp();
    PELTO_REQUIRE_PEER(fs::exists("/usr/bin/python3"), "python3");
  }
  fs::path start_peer(std::string_view reply, int delay_ms = 0) {
    const fs::path path = socket_of("s1");
    peer_ = std::make_unique<pelto::test::Holder>();
    pelto::test::start_holder(*peer_, {"/usr/bin/python3", "-B", kPeer, path.string(),
                                       std::string(reply), std::to_string(delay_ms)});
    return path;
  }
  // What the peer was sent, once it has read the connection to its end.
  std::string received(const fs::path& path) {
    const fs::path got = path.string() + ".got";
    EXPECT_TRUE(pelto::test::eventually([&] { return fs::exists(got); }));
    return slurp(got);
  }
  std::unique_ptr<pelto::test::Holder> peer_;
};

TEST_F(SendTest, AnyByteAcknowledgesAndAConnectionClosedWithoutOneNamesThePhase) {
  const CursorOverlayControl hide = CursorOverlayHide{"s1", std::nullopt};
  const struct Case {
    CursorOverlayControl control;
    const char* reply;
    const char* failure;  // none when delivered
  } cases[] = {
      {present("s1", 10, 10), "ff", nullptr},
      {hide, "00", nullptr},
      {present("s1", 10, 10), "none", "macOS cursor overlay did not confirm cursor arrival"},
      {present("s1", 10, 10, CursorOverlayPhase::Effect), "none",
       "macOS cursor overlay did not confirm cursor effect"},
      {present("s1", 10, 10, CursorOverlayPhase::Caret), "none",
       "macOS cursor overlay did not acknowledge the control"},
      {hide, "none", "macOS cursor overlay did not acknowledge the control"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " " + encode_cursor_overlay_control(c.control));
    const fs::path path = start_peer(c.reply);
    auto sent = send_overlay_control(path, c.control, in_ms(5000));
    EXPECT_EQ(received(path), encode_cursor_overlay_control(c.control));
    if (!c.failure) {
      ASSERT_TRUE(sent) << sent.error().message;
      EXPECT_TRUE(*sent);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().code, ErrorCode::Internal);
      EXPECT_EQ(sent.error().message, c.failure);
      EXPECT_TRUE(sent.error().cause);
    }
    peer_.reset();
  }
}

TEST_F(SendTest, AnEnableIsDoneOnceWritten) {
  const CursorOverlayControl enable = CursorOverlayEnable{"s1", "Agent", std::nullopt, {}, {}};
  const fs::path path = start_peer("none", 3000);
  auto sent = send_overlay_control(path, enable, in_ms(5000));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(received(path), encode_cursor_overlay_control(enable));
}

TEST_F(SendTest, MovesWaitAtMostNineTenthsOfASecondAndTheRestTheWholeDeadline) {
  // The listener answers 1.5 s after it has read the control.
  const struct Case {
    CursorOverlayPhase phase;
    bool delivered;
  } cases[] = {{CursorOverlayPhase::Travel, false},
               {CursorOverlayPhase::Drag, false},
               {CursorOverlayPhase::Caret, true},
               {CursorOverlayPhase::Effect, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(cursor_overlay_phase_name(c.phase)));
    const fs::path path = start_peer("01", 1500);
    auto sent = send_overlay_control(path, present("s1", 10, 10, c.phase), in_ms(6000));
    EXPECT_EQ(sent.has_value(), c.delivered) << (sent ? "" : sent.error().message);
    peer_.reset();
  }
}

TEST_F(SendTest, AnOversizedControlIsRefusedAfterConnectingWithNothingWritten) {
  CursorOverlayPresent big = present("s1", 10, 10);
  big.instruction.label = "";
  const std::size_t base = encode_cursor_overlay_control(big).size();
  big.instruction.label = std::string(kOverlayControlLimit + 1 - base, 'a');
  ASSERT_EQ(encode_cursor_overlay_control(big).size(), kOverlayControlLimit + 1);
  const fs::path path = start_peer("01");
  auto sent = send_overlay_control(path, big, in_ms(5000));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(sent.error().message, "Cursor overlay instruction exceeds the transport limit");
  EXPECT_EQ(received(path), "");
}

TEST_F(OverlayClientTest, NoListenerIsNotDeliveredAndAPassedDeadlineSendsNothing) {
  const fs::path path = socket_of("s1");
  auto missing = send_overlay_control(path, present("s1", 1, 1), in_ms(1000));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  socket_file(path);
  auto stale = send_overlay_control(path, present("s1", 1, 1), in_ms(1000));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);

  OverlayListener listener("s1");
  auto late = send_overlay_control(listener.path(), present("s1", 1, 1), monotonic_now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Cursor overlay control deadline elapsed");
  EXPECT_TRUE(listener.controls().empty());
}

TEST_F(OverlayClientTest, AClosedGateTouchesNoSocket) {
  OverlayListener listener("s1");
  const struct Case {
    const char* what;
    json overlay;
    bool ended;
  } cases[] = {{"ended", {{"enabled", true}}, true},
               {"no cursor_overlay", nullptr, false},
               {"disabled", {{"enabled", false}}, false},
               {"several agents, none named", {{"enabled", true}, {"multi_agent", true}}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manifest("s1", c.overlay, c.ended);
    auto shown = control_cursor_overlay(present("s1", 5, 5));
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_TRUE(*shown);
    EXPECT_TRUE(control_cursor_overlay(CursorOverlayEnable{"s1", "Agent", std::nullopt, {}, {}}));
  }
  EXPECT_EQ(listener.connections(), 0u);

  // With its agent named, a session of several agents reaches that agent's overlay.
  OverlayListener agent("s1", "a1", {{"enabled", true}, {"multi_agent", true}});
  ASSERT_TRUE(control_cursor_overlay(present("s1", 5, 5, CursorOverlayPhase::Travel, "a1")));
  EXPECT_EQ(agent.controls().size(), 1u);
  EXPECT_EQ(listener.connections(), 0u);
}

class StartLockTest : public OverlayClientTest {
 protected:
  // util-linux flock holds the start lock until the test ends.
  void hold_start_lock() {
    PELTO_REQUIRE_PEER(fs::exists("/usr/bin/flock"), "util-linux flock");
    const fs::path lock = home() / ".cursor-overlay-start.lock";
    ::close(::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    pelto::test::start_holder(holder_.emplace(), {"/usr/bin/flock", "-x", lock.string(), "-c",
                                                  "echo ready; exec sleep 120"});
  }
  std::optional<pelto::test::Holder> holder_;
};

TEST_F(StartLockTest, AnEnableNobodyServesWaitsForTheStartLockAndStartsNothing) {
  manifest("s1", {{"enabled", true}});
  const CursorOverlayControl enable = CursorOverlayEnable{"s1", "Agent", std::nullopt, {}, {}};
  hold_start_lock();
  // Bounded by the caller's ambient deadline.
  auto blocked = with_ambient_deadline(deadline_after_ms(300).value(),
                                       [&] { return control_cursor_overlay(enable); });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::Timeout);
  ASSERT_TRUE(blocked.error().details);
  EXPECT_EQ(blocked.error().details->at("purpose"), "cursor overlay startup lock");

  // Hide and show with an agent need no process, so they never wait for the lock.
  auto hidden = control_cursor_overlay(CursorOverlayHide{"s1", "a1"});
  ASSERT_TRUE(hidden) << hidden.error().message;
  EXPECT_TRUE(control_cursor_overlay(CursorOverlayShow{"s1", "a1"}));

  holder_.reset();
  auto enabled = control_cursor_overlay(enable);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_TRUE(*enabled);
  // This program is not the library's, so it starts no overlay process.
  EXPECT_TRUE(child_pids().empty());
  EXPECT_FALSE(fs::exists(socket_of("s1")));
}

// Overlay processes started by the library's program, `tendril cursor-control`, over a desktop
// scene of the test's own. The test process takes in the orphans those calls leave, so it is
// the one that reaps each overlay process once it ends.
class SpawnTest : public OverlayClientTest {
 protected:
  void SetUp() override {
    OverlayClientTest::SetUp();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    scene("desk", kDesk);
  }
  fs::path scene(const std::string& name, const json& doc) {
    return dir_.write(name + ".json", doc.dump());
  }

  struct Run {
    int status;
    std::string out;
  };
  // `tendril cursor-control` with the control on standard input, over the scene `name`.
  Run cursor_control(const CursorOverlayControl& control, const std::string& name = "desk") {
    return cursor_control(encode_cursor_overlay_control(control), name);
  }
  Run cursor_control(const std::string& input, const std::string& name = "desk") {
    const fs::path file = dir_.write("control.json", input);
    auto ran = pelto::test::run_command(
        "cd / && PELTO_DESKTOP_SCENE='" + (dir_ / (name + ".json")).string() + "' '" +
        TENDRIL_PROGRAM + "' cursor-control < '" + file.string() + "' 2>&1");
    return {ran.status, ran.out};
  }

  std::vector<json> frames(const std::string& name = "desk") const {
    std::vector<json> out;
    std::ifstream in(dir_ / (name + ".overlay.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto frame = json::parse(line, nullptr, false);
      if (frame.is_discarded()) break;
      out.push_back(std::move(frame));
    }
    return out;
  }
  // The points the pointer was put on in run `n`.
  std::vector<json> run_tips(int n, const std::string& name = "desk") const {
    std::vector<json> tips;
    for (const auto& f : frames(name))
      if (f["run"].is_object() && f["run"]["n"] == n) tips.push_back(f["pointer"]["tip"]);
    return tips;
  }

  // This process's children: the overlay processes the calls left behind.
  static std::vector<pid_t> children() { return child_pids(); }
  // The tips of run `n` once a frame after it shows that it has ended.
  std::vector<json> finished_run(int n, const std::string& name = "desk") const {
    std::vector<json> tips;
    EXPECT_TRUE(pelto::test::eventually([&] {
      tips.clear();
      bool ended = false;
      for (const auto& f : frames(name)) {
        if (f["run"].is_object() && f["run"]["n"] == n) {
          tips.push_back(f["pointer"]["tip"]);
        } else if (!tips.empty() && f["run"].is_null()) {
          ended = true;
        }
      }
      return ended;
    })) << "run "
        << n;
    return tips;
  }
  static int exit_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static bool no_children_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
  }
  void TearDown() override {
    for (pid_t pid : children()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  pelto::test::TempDir dir_;
};

TEST_F(SpawnTest, APresentStartsOneOverlayProcessAndTheNextPresentGoesToIt) {
  manifest("s1", {{"enabled", true}});
  const Run first = cursor_control(present("s1", 400, 300));
  ASSERT_EQ(first.status, 0) << first.out;
  const auto started = children();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(is_owned_overlay_socket(socket_of("s1")));
  EXPECT_EQ(finished_run(1).back(), json::array({400, 300}));

  const Run second = cursor_control(present("s1", 700, 500));
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(run_tips(2).front(), json::array({400, 300}));
  EXPECT_EQ(run_tips(2).back(), json::array({700, 500}));
  EXPECT_EQ(children(), started);

  const Run off = cursor_control(CursorOverlayDisable{"s1"});
  ASSERT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(exit_status(started[0]), 0);
  EXPECT_FALSE(fs::exists(socket_of("s1")));
}

TEST_F(SpawnTest, AStaleSocketFileIsReplacedByANewProcess) {
  manifest("s1", {{"enabled", true}});
  socket_file(socket_of("s1"));
  const Run shown = cursor_control(present("s1", 400, 300));
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(children().size(), 1u);
  EXPECT_TRUE(accepts(socket_of("s1")));
}

TEST_F(SpawnTest, AProcessThatCannotDrawItsFirstPresentIsReapedAsNotReady) {
  manifest("s1", {{"enabled", true}});
  scene("nowhere", {{"displays", json::array()}, {"screens", json::array()}});
  const Run shown = cursor_control(present("s1", 400, 300), "nowhere");
  EXPECT_NE(shown.status, 0);
  EXPECT_NE(shown.out.find("INTERNAL: macOS cursor overlay did not become ready"),
            std::string::npos)
      << shown.out;
  EXPECT_FALSE(fs::exists(socket_of("s1")));
  // Nothing was left for this process to take in.
  EXPECT_TRUE(no_children_left());
}

TEST_F(SpawnTest, AnOversizedFirstControlIsRefusedBeforeAnythingStarts) {
  manifest("s1", {{"enabled", true}});
  CursorOverlayPresent big = present("s1", 10, 10);
  big.instruction.label = std::string(kOverlayControlLimit, 'a');
  const Run shown = cursor_control(big);
  EXPECT_NE(shown.status, 0);
  EXPECT_NE(shown.out.find("INVALID_ARGS: Cursor overlay instruction exceeds the transport limit"),
            std::string::npos)
      << shown.out;
  EXPECT_TRUE(no_children_left());
  // Where the program may start nothing, the size never matters.
  auto here = control_cursor_overlay(big);
  ASSERT_TRUE(here) << here.error().message;
}

TEST_F(SpawnTest, BroadcastsReachEveryAgentsProcessAndDisableEndsThemAll) {
  manifest("s1", {{"enabled", true}, {"multi_agent", true}});
  std::map<std::string, pid_t> pids;
  for (const std::string agent : {"a1", "a2"}) {
    scene(agent, kDesk);
    const auto before = children();
    const Run shown =
        cursor_control(present("s1", 300, 300, CursorOverlayPhase::Travel, agent), agent);
    ASSERT_EQ(shown.status, 0) << shown.out;
    for (pid_t pid : children())
      if (std::find(before.begin(), before.end(), pid) == before.end()) pids[agent] = pid;
    ASSERT_TRUE(pids.count(agent)) << agent;
  }
  auto hidden = control_cursor_overlay(CursorOverlayHide{"s1", std::nullopt});
  ASSERT_TRUE(hidden) << hidden.error().message;
  for (const std::string agent : {"a1", "a2"}) {
    EXPECT_TRUE(pelto::test::eventually([&] {
      const auto log = frames(agent);
      if (log.empty()) return false;
      for (const auto& w : log.back()["windows"])
        if (w["name"] == "pointer") return !w["visible"].get<bool>();
      return false;
    })) << agent;
  }

  auto off = control_cursor_overlay(CursorOverlayDisable{"s1"});
  ASSERT_TRUE(off) << off.error().message;
  for (const auto& [agent, pid] : pids) {
    EXPECT_FALSE(fs::exists(socket_of("s1", agent))) << agent;
    EXPECT_EQ(exit_status(pid), 0) << agent;
    EXPECT_EQ(pelto::test::run_command("ps -o stat= -p " + std::to_string(pid)).out, "");
  }
  // With nothing left to stop, a disable has nothing to do.
  auto again = control_cursor_overlay(CursorOverlayDisable{"s1"});
  ASSERT_TRUE(again) << again.error().message;
}

TEST_F(OverlayClientTest, AnOverlayThatNeverAnswersTimesTheBroadcastOut) {
  // The agent's socket sorts before the session's; it takes the control and never answers.
  const auto silent = socket_file(socket_of("s1", "a1"), /*listening=*/true);
  OverlayListener session("s1");
  auto off = control_cursor_overlay(CursorOverlayDisable{"s1"});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "Timed out stopping macOS cursor overlays");
  EXPECT_EQ(session.connections(), 0u);
}

TEST(OverlayBroadcast, AnUnlistableRuntimeDirectoryIsReportedOverALaterSendError) {
  // As root the directory's mode would not stop the listing.
  const int status = pelto::test::run_unprivileged([] {
    char base[] = "/tmp/overlay-home-XXXXXX";
    if (!::mkdtemp(base)) return 10;
    // Long enough that agent sockets go to the runtime directory, while the session's stays.
    const fs::path home = fs::path(base) / std::string(30, 'h');
    if (::mkdir(home.c_str(), 0700) != 0) return 11;
    ::setenv("TENDRIL_HOME", home.c_str(), 1);
    const fs::path runtime = user_runtime_dir();
    ::mkdir(runtime.c_str(), 0700);
    if (::chmod(runtime.c_str(), 0300) != 0) return 12;
    // The session's own socket takes the disable and never answers it.
    const fs::path session = overlay_socket_path(home, "s1", std::nullopt);
    if (session.parent_path() != home ||
        overlay_socket_path(home, "s1", "agent").parent_path() != runtime)
      return 17;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, session.c_str(), sizeof address.sun_path - 1);
    ::umask(0177);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0)
      return 13;
    auto off = control_cursor_overlay(CursorOverlayDisable{"s1"});
    ::chmod(runtime.c_str(), 0700);
    ::close(fd);
    fs::remove_all(base);
    if (off) return 14;
    if (off.error().message !=
        "Cursor overlay socket directory could not be fully listed; teardown was not confirmed")
      return 15;
    return off.error().cause && off.error().cause->find(runtime.string()) != std::string::npos ? 0
                                                                                               : 16;
  });
  EXPECT_EQ(status, 0);
}

// A click by reference in a session whose overlay process `tendril cursor-control` started:
// the engine presents the pointer's travel to the point it verified, then the click's effect.
TEST_F(SpawnTest, AClickByReferenceIsPresentedByTheSessionsOverlayProcess) {
  pelto::test::ScopedEnv scene_variable(std::string(dt::kSceneVariable),
                                        (dir_ / "live.json").string());
  const fs::path written = dir_.write("live.json", read_fixture("notes_form.json"));
  auto desktop = dt::SimulatedDesktop::load(written);
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->publish_to(*dt::live_scene_file());
  Fixture f(*desktop);
  manifest("s1", {{"enabled", true}});
  const Run enabled =
      cursor_control(CursorOverlayEnable{"s1", "Agent", std::nullopt, {}, {}}, "live");
  ASSERT_EQ(enabled.status, 0) << enabled.out;
  ASSERT_FALSE(finished_run(1, "live").empty());

  const LeasedAdapter adapter(f, home_.runtime());
  CommandContext context;
  context.session_id = "s1";
  context.cursor.enabled = true;
  context.cursor.session_id = "s1";
  auto shot = take_snapshot(adapter, SnapshotRequest{SnapshotOptions{}, {"Notes", {}}}, context);
  ASSERT_TRUE(shot) << shot.error().message;
  std::string ref;
  std::function<void(const SnapshotNode&)> find = [&](const SnapshotNode& n) {
    if (n.name == "OK" && n.ref_id) ref = *n.ref_id;
    for (const SnapshotNode& child : n.children) find(child);
  };
  find(shot->tree);
  ASSERT_FALSE(ref.empty());
  RefActionRequest click;
  click.action.kind = ActionKind::Click;
  auto clicked = execute_by_ref(adapter, ActByRefRequest{{5'000, ref}, click}, context);
  ASSERT_TRUE(clicked) << clicked.error().message;

  const auto travel = finished_run(2, "live");
  ASSERT_FALSE(travel.empty());
  json effect;
  for (const auto& frame : frames("live"))
    if (frame["run"].is_object() && frame["run"]["n"] == 3) effect = frame;
  ASSERT_TRUE(effect.is_object());
  EXPECT_EQ(effect["run"]["flags"], 0x40);
  EXPECT_EQ(effect["run"]["points"], 2);  // the point, then the click
  const double x = effect["pointer"]["tip"][0], y = effect["pointer"]["tip"][1];
  EXPECT_TRUE(x >= 120 && x <= 200 && y >= 300 && y <= 324) << effect["pointer"]["tip"];
  // A travel that ends in a click stops drawing where the click begins, a step short of it.
  EXPECT_LT(std::hypot(travel.back()[0].get<double>() - x, travel.back()[1].get<double>() - y),
            12.0)
      << travel.back();
}

}  // namespace
}  // namespace tendril::macos
