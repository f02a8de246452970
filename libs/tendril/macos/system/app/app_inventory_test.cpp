#include "tendril/macos/system/app/app_inventory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/app/process_app_list.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace tendril::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Copies of sleep inside application bundles, run as children that die with the test.
class Bundles {
 public:
  Bundles() { fs::permissions(dir_.path(), fs::perms::all); }
  ~Bundles() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string make(const std::string& relative) {
    const fs::path program = dir_ / relative;
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    return program.string();
  }
  // Started as another user (nobody) through setpriv when `other_user` is set.
  pid_t start(const std::string& relative, bool other_user = false) {
    const std::string program = make(relative);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (other_user) {
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                program.c_str(), "600", static_cast<char*>(nullptr));
      } else {
        ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    children_.push_back(pid);
    // Listed once it runs the bundle's program under its own name.
    EXPECT_TRUE(pelto::test::eventually([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
    }));
    return pid;
  }
  fs::path path() const { return dir_.path(); }

 private:
  pelto::test::TempDir dir_;
  std::vector<pid_t> children_;
};

const AppRecord* by_pid(const std::vector<AppRecord>& records, pid_t pid) {
  const AppRecord* found = nullptr;
  int count = 0;
  for (const auto& r : records) {
    if (r.pid == pid) {
      found = &r;
      ++count;
    }
  }
  EXPECT_LE(count, 1) << "pid " << pid << " is listed twice";
  return found;
}

TEST(AppInventory, BundleExecutablesOfThisUserAreApplicationsNamedAfterTheirBundle) {
  Bundles bundles;
  const pid_t foo = bundles.start("Foo.app/Contents/MacOS/Foo");
  const pid_t nested = bundles.start("opt/Bar.app/Contents/MacOS/Baz.app/Contents/MacOS/x");
  const std::vector<pid_t> helpers = {
      bundles.start("Foo.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper"),
      bundles.start("Foo.app/Contents/PlugIns/Plug.app/Contents/MacOS/Plug"),
      bundles.start("Host.app/Contents/MacOS/Share.appex/Contents/MacOS/Share"),
      bundles.start("Svc.app/Contents/XPCServices/X.app/Contents/MacOS/X"),
      bundles.start("Plain/Contents/MacOS/Plain"),
  };
  const bool root = ::geteuid() == 0;
  const pid_t other = bundles.start("Qux.app/Contents/MacOS/Qux", root);
  auto table = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
  // Without root the face plays the other user's refusal.
  if (!root) table->deny(other);
  const std::string work = bundles.make("Work.app/Contents/MacOS/Work");
  Fixture f(scene_of({{"applications", {{{"name", "Workbench"}, {"executable", work}}}}}), table);
  const pid_t workbench = f.desktop->pid_of("Workbench");

  auto apps = f.adapter.list_apps(deadline_after_ms(20'000).value());
  ASSERT_TRUE(apps) << apps.error().message;
  const AppRecord* listed = by_pid(*apps, foo);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->name, "Foo");
  EXPECT_EQ(listed->bundle_id, std::nullopt);
  EXPECT_EQ(listed->targetable_without_windows, TriFlag::Unknown);
  EXPECT_EQ(listed->process_instance, process_instance_token(*table, foo).value());
  ASSERT_TRUE(by_pid(*apps, nested));
  EXPECT_EQ(by_pid(*apps, nested)->name, "Bar");
  for (pid_t pid : helpers) EXPECT_FALSE(by_pid(*apps, pid)) << pid;
  EXPECT_FALSE(by_pid(*apps, other));
  // In both sources, listed once under the workspace's name.
  const AppRecord* both = by_pid(*apps, workbench);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->name, "Workbench");
  EXPECT_EQ(both->targetable_without_windows, TriFlag::False);

  auto inventory = f.adapter.application_inventory(deadline_after_ms(20'000).value());
  ASSERT_TRUE(inventory) << inventory.error().message;
  EXPECT_TRUE(by_pid(inventory->applications, foo));
  EXPECT_TRUE(inventory->skipped.empty());
}

TEST(AppInventory, TheProcessListReadsArgumentRecordsStrictly) {
  using std::string_literals::operator""s;
  struct Case {
    std::string record;
    std::optional<std::string> first;
  } cases[] = {
      {dt::procargs2_record("/x/Foo", {"/A/Foo.app/Contents/MacOS/Foo", "-v"}),
       "/A/Foo.app/Contents/MacOS/Foo"},
      {"\x01\0\0\0/bin/ab\0a\0"s, "a"},
      {"\x01\0\0\0/bin/a\0x\0"s, std::nullopt},     // not padded with NULs
      {"\x01\0\0\0/bin/a\0\0\0\0"s, std::nullopt},  // an empty first argument
      {"\0\0\0\0/bin/ab\0a\0"s, std::nullopt},      // no arguments
      {"\x01\0\0\0/bin/ab"s, std::nullopt},         // no end to the path
      {"\x01\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    auto first = first_process_argument(c.record);
    EXPECT_EQ(first ? std::optional<std::string>(*first) : std::nullopt, c.first);
  }
  EXPECT_EQ(bundle_application_name("/opt/Bar.app/Contents/MacOS/Baz.app/Contents/MacOS/x"), "Bar");
  EXPECT_EQ(bundle_application_name("Foo.app/Contents/MacOS/Foo"), "Foo");
  EXPECT_EQ(bundle_application_name("/A/.app/Contents/MacOS/x"), std::nullopt);
  EXPECT_EQ(bundle_application_name("/A/Foo.app/Contents/Resources/x"), std::nullopt);

  // A size probe that says too little is made up for by growing the buffer. The bundle's name is
  // this test process's own, since other tests run bundles of their own beside it.
  Bundles bundles;
  const std::string name = "Strict" + std::to_string(::getpid());
  std::string lowered = name;
  std::ranges::transform(lowered, lowered.begin(),
                         [](unsigned char ch) { return std::tolower(ch); });
  const pid_t foo = bundles.start(name + ".app/Contents/MacOS/" + name);
  dt::FaultyProcessTable table(dt::system_process_table());
  table.understate_pid_list(4);
  const Instant until = ax_deadline_from_budget(deadline_after_ms(20'000).value()).value();
  // Read again while the list misses it: under a full suite a read can come before the new
  // process shows in every source; a buffer that never grows never lists it.
  AdapterResult<std::vector<AppRecord>> listed = std::vector<AppRecord>{};
  EXPECT_TRUE(pelto::test::eventually([&] {
    listed = libproc_app_inventory(table, lowered, until);
    return !listed || !listed->empty();
  }));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].pid, foo);
  table.craft_arguments(foo, "\x01\0\0\0/x\0\0\0\0\0\0/"s + name + ".app/Contents/MacOS/\xff\0"s);
  EXPECT_TRUE(libproc_app_inventory(table, lowered, until)->empty());
  table.fail_argument_limit();
  auto failed = libproc_app_inventory(table, std::nullopt, until);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "process app inventory could not read the process list");
  EXPECT_EQ(failed.error().cause, "Could not read the kernel argument size limit");
  EXPECT_EQ(failed.error().details->at("source"), "libproc");
}

AppRecord record(std::string name, std::int32_t pid, std::optional<std::string> token,
                 std::optional<std::string> bundle = std::nullopt) {
  AppRecord r;
  r.name = std::move(name);
  r.pid = pid;
  r.process_instance = std::move(token);
  r.bundle_id = std::move(bundle);
  return r;
}

TEST(AppInventory, TheSourcesMergeByPidAndAgreeOnTheInstance) {
  using Records = AdapterResult<std::vector<AppRecord>>;
  auto merged = merged_app_inventory(
      Records{{record("gamma", 5, "t5"), record("Beta", 9, "t9"), record("alpha", 7, "t7")}},
      Records{{record("Zed", 5, "t5", "com.example.zed"), record("alpha", 3, "t3")}});
  ASSERT_TRUE(merged);
  std::vector<std::pair<std::string, std::int32_t>> order;
  for (const auto& r : *merged) order.emplace_back(r.name, r.pid);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int32_t>>{
                       {"alpha", 3}, {"alpha", 7}, {"Beta", 9}, {"gamma", 5}}));
  // The workspace's name stays; a bundle identifier only it lacked is taken over.
  EXPECT_EQ(merged->back().bundle_id, "com.example.zed");

  auto changed =
      merged_app_inventory(Records{{record("A", 5, "t5")}}, Records{{record("A", 5, "t6")}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().details->at("phase"),
            "process instance changed between inventory sources");
  EXPECT_EQ(changed.error().retry, RetryDisposition::Safe);
  auto untokened = merged_app_inventory(Records{{record("A", 5, std::nullopt)}}, Records{});
  EXPECT_EQ(untokened.error().details->at("phase"), "source omitted the process instance token");

  auto failed = merged_app_inventory(
      Records{}, Records{std::unexpected(adapter_error(ErrorCode::Timeout, "late"))});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "A required macOS app inventory source failed");
  EXPECT_EQ(failed.error().details->at("failures"),
            json::parse(R"([{"source": "libproc", "code": "TIMEOUT", "message": "late"}])"));
}

TEST(AppInventory, CapturesRepeatUntilTwoAgree) {
  Fixture f(
      scene_of({{"applications", {{{"name", "Mail"}}}}, {"launchable", {{{"name", "Late"}}}}}));
  const Platform p{*f.desktop, *dt::system_process_table()};
  const Instant until = ax_deadline_from_budget(deadline_after_ms(20'000).value()).value();
  // The workspace's source alone, so that no other process on this machine churns the counts.
  int calls = 0;
  std::function<void()> between;
  const auto capture = [&]() -> AdapterResult<InventoryCapture> {
    auto ws = list_workspace_applications(p, std::nullopt, std::nullopt, until);
    if (++calls == 1 && between) between();
    if (!ws) return std::unexpected(ws.error());
    return InventoryCapture{std::move(ws->records), std::move(ws->skipped)};
  };
  auto steady = stable_app_inventory(p.processes, until, true, capture);
  ASSERT_TRUE(steady) << steady.error().message;
  EXPECT_EQ(steady->attempts, 2u);
  EXPECT_EQ(steady->churn_events, 0u);

  // An application started between two captures is one churn event.
  calls = 0;
  between = [&] { f.desktop->open_application("/Applications/Late.app", {}, [](auto, auto) {}); };
  auto churned = stable_app_inventory(p.processes, until, true, capture);
  ASSERT_TRUE(churned) << churned.error().message;
  EXPECT_TRUE(by_pid(churned->capture.records, f.desktop->pid_of("Late")));
  EXPECT_EQ(churned->attempts, 3u);
  EXPECT_EQ(churned->churn_events, 1u);

  // A retried failure discards the capture before it: three good captures in all.
  calls = 0;
  between = nullptr;
  auto retried =
      stable_app_inventory(p.processes, until, true, [&]() -> AdapterResult<InventoryCapture> {
        if (calls == 1) {
          ++calls;
          return std::unexpected(
              merged_app_inventory({{record("A", 5, "t5")}}, {{record("A", 5, "t6")}}).error());
        }
        return capture();
      });
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(retried->attempts, 4u);
  EXPECT_EQ(retried->churn_events, 0u);

  // The whole list over the real process list confirms itself too.
  auto whole =
      stable_app_inventory(p.processes, until, true, [&] { return list_apps_capture(p, until); });
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_TRUE(by_pid(whole->capture.records, f.desktop->pid_of("Mail")));
}

TEST(AppInventory, ALastingSkippedRecordKeepsTheListUnstable) {
  Fixture f(
      scene_of({{"applications",
                 {{{"name", "Mail"}},
                  {{"name", "Blank"}, {"localized_name", " "}, {"executable_url", nullptr}}}}}));
  auto apps = f.adapter.list_apps(deadline_after_ms(300).value());
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().code, ErrorCode::Timeout);
  EXPECT_EQ(apps.error().message,
            "macOS application inventory did not stabilize before the deadline");
  const json& details = *apps.error().details;
  EXPECT_EQ(details.at("kind"), "application_inventory_unstable");
  EXPECT_EQ(details.at("last_failure"), "AppKit application inventory skipped records");
  EXPECT_EQ(details.at("last_failure_details").at("skipped")[0].at("pid"),
            f.desktop->pid_of("Blank"));
  EXPECT_GE(details.at("attempts").get<int>(), 1);

  auto inventory = f.adapter.application_inventory(deadline_after_ms(20'000).value());
  ASSERT_TRUE(inventory) << inventory.error().message;
  ASSERT_EQ(inventory->skipped.size(), 1u);
  EXPECT_EQ(inventory->skipped[0].at("field"), "application_name");
  EXPECT_TRUE(by_pid(inventory->applications, f.desktop->pid_of("Mail")));
  // A search that finds something passes over the records.
  auto mail = f.adapter.find_applications("Mail", std::nullopt, deadline_after_ms(20'000).value());
  ASSERT_TRUE(mail) << mail.error().message;
  EXPECT_EQ(mail->size(), 1u);
}

TEST(AppInventory, ApplicationsAreFoundByNameAndBundleIdentifier) {
  Fixture f(scene_of({{"applications",
                       {{{"name", "Safari"}, {"bundle_id", "com.apple.Safari"}},
                        {{"name", "gamma"}},
                        {{"name", "Beta"}, {"regular", false}},
                        {{"name", "alpha"}}}}}));
  const Deadline d = deadline_after_ms(20'000).value();
  auto safari = f.adapter.find_applications("Safari", "com.apple.safari", d);
  ASSERT_TRUE(safari) << safari.error().message;
  ASSERT_EQ(safari->size(), 1u);
  EXPECT_EQ((*safari)[0].pid, f.desktop->pid_of("Safari"));
  EXPECT_EQ((*safari)[0].bundle_id, "com.apple.Safari");
  auto other = f.adapter.find_applications("Safari", "com.example.other", d);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  auto by_bundle = f.adapter.find_applications("com.apple.Safari", std::nullopt, d);
  ASSERT_TRUE(by_bundle);
  ASSERT_EQ(by_bundle->size(), 1u);
  EXPECT_EQ((*by_bundle)[0].name, "Safari");

  auto apps = f.adapter.list_apps(d);
  ASSERT_TRUE(apps) << apps.error().message;
  std::vector<std::string> names;
  for (const auto& r : *apps) {
    if (r.name == "alpha" || r.name == "Beta" || r.name == "gamma") names.push_back(r.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(by_pid(*apps, f.desktop->pid_of("Beta"))->targetable_without_windows, TriFlag::True);
}

TEST(AppInventory, AnApplicationWhoseIdentityIsHiddenIsLeftOutButFailsASearch) {
  auto table = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
  Fixture f(scene_of({{"applications", {{{"name", "Mail"}}, {{"name", "Notes"}}}}}), table);
  table->deny(f.desktop->pid_of("Mail"));
  const Deadline d = deadline_after_ms(20'000).value();
  auto apps = f.adapter.list_apps(d);
  ASSERT_TRUE(apps) << apps.error().message;
  EXPECT_FALSE(by_pid(*apps, f.desktop->pid_of("Mail")));
  EXPECT_TRUE(by_pid(*apps, f.desktop->pid_of("Notes")));
  auto mail = f.adapter.find_applications("Mail", std::nullopt, d);
  ASSERT_FALSE(mail);
  EXPECT_EQ(mail.error().code, ErrorCode::PermDenied);
}

}  // namespace
}  // namespace tendril::macos
