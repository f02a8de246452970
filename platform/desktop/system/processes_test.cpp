#include "platform/desktop/system/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace pelto::desktop {
namespace {

struct Info {
  int bytes = 0;
  int err = 0;
  std::int32_t pid = 0;
  std::uint64_t seconds = 0, micros = 0;
};

Info bsd_info(ProcessTable& table, int pid, int size = kProcBsdInfoSize) {
  std::array<unsigned char, 200> record{};
  errno = 0;
  Info info;
  info.bytes = table.proc_pidinfo(pid, kProcPidTBSDInfo, 0, record.data(), size);
  info.err = errno;
  std::memcpy(&info.pid, record.data() + kProcBsdInfoPidOffset, sizeof info.pid);
  std::memcpy(&info.seconds, record.data() + kProcBsdInfoStartSecondsOffset, sizeof info.seconds);
  std::memcpy(&info.micros, record.data() + kProcBsdInfoStartMicrosOffset, sizeof info.micros);
  return info;
}

TEST(Processes, TheBsdInfoRecordCarriesThePidAndTheStart) {
  pelto::test::TempDir root;
  root.write("stat", "cpu 1 2 3\nbtime 1700000000\n");
  // Started 250 ticks after boot.
  root.write("42/stat", "42 (x) S 7 42 42 0 -1 0 0 0 0 0 30 12 0 0 20 0 1 0 250 8192000 300\n");
  auto inner = std::make_shared<ProcProcessTable>(root.path());
  const std::uint64_t hz = inner->ticks_per_second();
  const Info live = bsd_info(*inner, 42);
  EXPECT_EQ(live.bytes, 136);
  EXPECT_EQ(live.pid, 42);
  EXPECT_EQ(live.seconds, 1700000000u + 250 / hz);
  EXPECT_EQ(live.micros, 250 % hz * 1'000'000 / hz);
  EXPECT_EQ(bsd_info(*inner, 43).err, ESRCH);
  EXPECT_EQ(bsd_info(*inner, 42, 100).err, ENOMEM);
  std::array<unsigned char, 136> record{};
  EXPECT_EQ(inner->proc_pidinfo(42, 13, 0, record.data(), 136), 0);
  EXPECT_EQ(errno, EINVAL);

  FaultyProcessTable faulty(inner);
  faulty.restart(42, 5);
  EXPECT_EQ(bsd_info(faulty, 42).seconds, live.seconds + 5);
  faulty.truncate(42, 100);
  const Info cut = bsd_info(faulty, 42);
  EXPECT_EQ(cut.bytes, 100);
  EXPECT_EQ(cut.seconds, live.seconds + 5);
  faulty.deny(42);
  EXPECT_EQ(bsd_info(faulty, 42).bytes, 0);
  EXPECT_EQ(bsd_info(faulty, 42).err, EPERM);
  faulty.end(42);
  EXPECT_EQ(bsd_info(faulty, 42).err, ESRCH);
}

// A sleeping child running `program` with these arguments after its own name, as `uid` when
// given (this test runs as root then); it dies with the test.
pid_t sleeper(const std::string& program, std::vector<std::string> args,
              std::optional<uid_t> uid = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(125);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The sysctl answer for a pid's argument record: its bytes, or the errno.
std::pair<std::string, int> procargs(ProcessTable& table, int pid, std::size_t room = 1 << 16) {
  const int name[] = {kCtlKern, kKernProcargs2, pid};
  std::string buffer(room, '\0');
  std::size_t length = buffer.size();
  errno = 0;
  if (table.sysctl(name, 3, buffer.data(), &length) != 0) return {"", errno};
  buffer.resize(length);
  return {buffer, 0};
}

TEST(Processes, TheArgumentRecordIsTheCountThePathPaddedToEightAndTheArguments) {
  EXPECT_EQ(procargs2_record("/bin/x", {"a", "bc"}),
            std::string("\x02\0\0\0/bin/x\0\0a\0bc\0", 17));
  // A path whose NUL ends on a multiple of 8 needs no padding.
  EXPECT_EQ(procargs2_record("/bin/xy", {"a"}), std::string("\x01\0\0\0/bin/xy\0a\0", 14));

  pelto::test::TempDir dir;
  const auto program = dir / "Foo.app/Contents/MacOS/Foo";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file("/bin/sleep", program);
  ProcProcessTable table;
  const pid_t child = sleeper(program.string(), {"600"});
  ASSERT_GT(child, 0);
  // The record appears once the child has run its program.
  std::pair<std::string, int> answer;
  for (int i = 0; i < 2000; ++i) {
    answer = procargs(table, child);
    if (answer.first.find("600") != std::string::npos) break;
    ::usleep(1000);
  }
  EXPECT_EQ(answer.first, procargs2_record(program.string(), {program.string(), "600"}));
  EXPECT_EQ(procargs(table, child, 10).second, ENOMEM);

  const int limit_name[] = {kCtlKern, kKernArgmax};
  std::int32_t limit = 0;
  std::size_t length = sizeof limit;
  ASSERT_EQ(table.sysctl(limit_name, 2, &limit, &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_GT(limit, 4096);

  FaultyProcessTable faulty(std::make_shared<ProcProcessTable>());
  faulty.craft_arguments(child, std::string("\x01\0\0\0/x\0junk", 11));
  EXPECT_EQ(procargs(faulty, child).first, std::string("\x01\0\0\0/x\0junk", 11));
  faulty.deny(child);
  EXPECT_EQ(procargs(faulty, child).second, EINVAL);
  end(child);
  // A process that has gone has no record.
  EXPECT_EQ(procargs(table, child).second, EINVAL);

  if (::geteuid() == 0) {
    // Another user's process keeps its arguments to itself, also from root.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const pid_t other = sleeper("/bin/sleep", {"600"}, pelto::test::kUnprivilegedId);
    for (int i = 0; i < 2000 && procargs(table, other).second == 0; ++i) ::usleep(1000);
    EXPECT_EQ(procargs(table, other).second, EINVAL);
    end(other);
  }
}

// A zombie, a dead process and one the kernel is taking down run nothing any more: a listing
// leaves them out (a closed application's zombie would make its name match twice), while a
// read by pid still finds them.
TEST(Processes, AListingLeavesOutProcessesThatAreEnding) {
  pelto::test::TempDir root;
  root.write("stat", "btime 1700000000\n");
  const auto stat_line = [](int pid, char state, unsigned flags) {
    return std::to_string(pid) + " (Vault) " + state + " 1 " + std::to_string(pid) + " " +
           std::to_string(pid) + " 0 -1 " + std::to_string(flags) +
           " 0 0 0 0 3 1 0 0 20 0 1 0 250 8192000 300\n";
  };
  root.write("42/stat", stat_line(42, 'S', 0x400000));
  root.write("43/stat", stat_line(43, 'Z', 0x400004));
  root.write("44/stat", stat_line(44, 'R', 0x400004));
  root.write("45/stat", stat_line(45, 'X', 0));
  ProcProcessTable fake(root.path());
  auto listed = fake.list(false);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().pid, 42);
  auto zombie = fake.read(43, false);
  ASSERT_TRUE(zombie.has_value() && zombie->has_value());
  EXPECT_TRUE((*zombie)->ending);

  // A real child that has exited and is not collected yet.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ProcProcessTable table;
  EXPECT_TRUE(pelto::test::eventually([&] {
    auto r = table.read(child, false);
    return r && *r && (*r)->state == 'Z';
  }));
  auto all = table.list(false);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(
      std::none_of(all->begin(), all->end(), [&](const auto& r) { return r.pid == child; }));
  EXPECT_TRUE(
      std::any_of(all->begin(), all->end(), [](const auto& r) { return r.pid == ::getpid(); }));
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST(Processes, ThePidListAnswersItsSizeAndFillsABufferToTheBrim) {
  ProcProcessTable table;
  const int probe = table.proc_listpids(kProcAllPids, 0, nullptr, 0);
  ASSERT_GT(probe, 0);
  EXPECT_EQ(probe % 4, 0);
  std::vector<std::int32_t> pids(static_cast<std::size_t>(probe) / 4 + 64);
  const int bytes =
      table.proc_listpids(kProcAllPids, 0, pids.data(), static_cast<int>(pids.size() * 4));
  ASSERT_GT(bytes, 0);
  pids.resize(static_cast<std::size_t>(bytes) / 4);
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  // A buffer with room for one pid comes back full.
  std::int32_t one = 0;
  EXPECT_EQ(table.proc_listpids(kProcAllPids, 0, &one, 4), 4);
  EXPECT_EQ(table.proc_listpids(7, 0, nullptr, 0), -1);

  FaultyProcessTable faulty(std::make_shared<ProcProcessTable>());
  faulty.understate_pid_list(4);
  EXPECT_EQ(faulty.proc_listpids(kProcAllPids, 0, nullptr, 0), 4);
  faulty.end(::getpid());
  std::vector<std::int32_t> rest(pids.size() + 64);
  const int left =
      faulty.proc_listpids(kProcAllPids, 0, rest.data(), static_cast<int>(rest.size() * 4));
  rest.resize(static_cast<std::size_t>(left) / 4);
  EXPECT_EQ(std::find(rest.begin(), rest.end(), ::getpid()), rest.end());
}

TEST(Processes, StatRecordsAreReadWhateverTheNameHolds) {
  pelto::test::TempDir root;
  root.write("stat", "cpu 1 2 3\nbtime 1700000000\n");
  // Field 22 (start) is 250 ticks after boot; the name holds blanks and a parenthesis.
  root.write("42/stat",
             "42 (we(ird) name) S 7 42 42 0 -1 0 0 0 0 0 30 12 0 0 20 0 1 0 250 8192000 300 0 0\n");
  root.write("42/status", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\n");
  root.write("42/cmdline", std::string("prog\0--flag\0\xff\0", 14));
  root.write("43/stat", "43 (short) S 1 2\n");
  ProcProcessTable table(root.path());
  auto r = table.read(42, true);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  const ProcessRecord& p = **r;
  EXPECT_EQ(p.name, "we(ird) name");
  EXPECT_EQ(p.state, 'S');
  EXPECT_EQ(p.ppid, 7);
  EXPECT_EQ(p.uid, 1000u);
  EXPECT_EQ(p.cpu_ticks, 42u);
  EXPECT_EQ(p.virtual_bytes, 8192000u);
  EXPECT_EQ(p.rss_bytes, 300u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  const auto hz = table.ticks_per_second();
  EXPECT_EQ(p.start.seconds, 1700000000 + static_cast<std::int64_t>(250 / hz));
  EXPECT_EQ(p.args, (std::vector<std::string>{"prog", "--flag", "\xEF\xBF\xBD"}));
  EXPECT_EQ(table.read(43, false).error().code, DesktopError::Code::Malformed);
  EXPECT_EQ(table.read(44, false).value(), std::nullopt);
  // A listing leaves out what it cannot read, so one bad record does not hide the rest.
  auto all = table.list(false);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().pid, 42);

  auto faulty =
      std::make_shared<FaultyProcessTable>(std::make_shared<ProcProcessTable>(root.path()));
  faulty->deny(42);
  EXPECT_EQ(faulty->read(42, false).error().code, DesktopError::Code::PermissionDenied);
  EXPECT_TRUE(faulty->list(false)->empty());
}

}  // namespace
}  // namespace pelto::desktop
