#include "platform/desktop/processes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tests/support/temp_dir.hpp"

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

}  // namespace
}  // namespace pelto::desktop
